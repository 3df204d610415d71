/*
 * Packs support files from a data folder into a zip in one of two forms. The strict form walks a
 * fixed list and records an outcome for each name in a manifest; the lenient form takes a shorter
 * list plus the files found under logs, and throws at a path it cannot examine. File contents go
 * through the chosen form's own file_entry, and write_archive commits the ZipWriter once the
 * entries are in. export_to_exports_dir finds an unused name first and then calls write_archive.
 */
#include "control_panel/diagnostics_export.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "control_panel/diagnostics_files.h"
#include "control_panel/diagnostics_lenient.h"
#include "control_panel/diagnostics_strict.h"
#include "control_panel/diagnostics_text.h"
#include "control_panel/vendor.h"
#include "control_panel/zip_writer.h"
#include "core/clock.h"
#include "core/json_util.h"
#include "core/platform.h"

namespace sortwell::diagnostics {

namespace fs = std::filesystem;

namespace {

// The files the strict archive considers, in manifest order.
constexpr std::array<std::string_view, 9> STRICT_FILES = {
    "config.json",  "runtime_status.json", "state.json",          "state.dry_run.json", "router.pid",
    "logs/router.pid", "logs/sortwell.log.jsonl", "logs/supervisor.log", "logs/router_errors.log"};

// The top-level files the lenient archive takes, besides everything below "logs".
constexpr std::array<std::string_view, 5> LENIENT_FILES = {"config.json", "runtime_status.json", "state.json",
                                                           "state.dry_run.json", "router.pid"};

std::string strict_readme()
{
    return "Sortwell Windows support diagnostics\n"
           "Only recognized support fields are retained. Raw logs, free text, customer identifiers and unknown "
           "fields are omitted.\n"
           "Token caches, backups and unlisted files are excluded.\n";
}

std::string lenient_readme()
{
    return "Sortwell safe diagnostics export\n"
           "\n"
           "This ZIP has been prepared for support.\n"
           "Email addresses, subjects, message IDs, tokens and secrets are redacted where possible.\n"
           "\n"
           "If requested, please send this ZIP to " +
           std::string(vendor::SUPPORT_EMAIL) + ".\n";
}

void write_strict(const fs::path& data_dir, ZipWriter& zip)
{
    zip.add("README.txt", text_entry(strict_readme()));
    ojson manifest = ojson::array();
    for (std::string_view file : STRICT_FILES) {
        const fs::path relative{std::string(file)};
        ojson record = ojson::object();
        record["file"] = std::string(file);
        const PathInfo info = examine(data_dir / relative);
        // Checking the immediate parent covers the whole list, as no entry lies deeper than one
        // folder. If logs is a link, logs/router.pid is excluded even when the file itself is
        // regular.
        const bool parent_link =
            relative.has_parent_path() && examine(data_dir / relative.parent_path()).kind == PathInfo::Kind::Link;
        if (parent_link || info.kind == PathInfo::Kind::Link) {
            record["status"] = "excluded_link";
        } else if (info.kind == PathInfo::Kind::Error) {
            // The failure is noted and the loop goes on, whereas the lenient form throws for the
            // same condition.
            record["status"] = "unreadable";
        } else if (info.kind == PathInfo::Kind::Regular) {
            record["status"] = "sanitized";
            record["size_bytes"] = info.size;
            record["modified_ts"] = info.mtime;
            zip.add(std::string(file) + ".sanitized.json", strict::file_entry(data_dir, relative));
        } else {
            record["status"] = "absent";
        }
        manifest.push_back(std::move(record));
    }
    // Added last because the loop above fills the manifest while it adds the files.
    zip.add("manifest.json", text_entry(manifest.dump(2, ' ', true) + "\n"));
}

[[noreturn]] void unreadable(const fs::path& path, const std::error_code& ec)
{
    throw std::runtime_error(path.string() + ": " + ec.message());
}

// Every regular file below data_dir/logs, sub-folders included, as paths relative to data_dir;
// links (to files or folders), FIFOs and other special files are passed over.
std::vector<fs::path> log_files(const fs::path& data_dir)
{
    std::vector<fs::path> files;
    const PathInfo logs = examine(data_dir / "logs");
    if (logs.kind == PathInfo::Kind::Error) unreadable(data_dir / "logs", logs.error);
    // A missing logs folder, or a link or plain file in its place, gives an empty list and not an
    // error.
    if (logs.kind != PathInfo::Kind::Directory) return files;
    std::vector<fs::path> folders{fs::path("logs")};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        std::vector<std::string> names;
        try {
            names = list_folder(data_dir, folder);
        } catch (const std::system_error& e) {
            unreadable(data_dir / folder, e.code());
        }
        // Collected separately so they can be pushed in reverse: for sub-folders a and b the stack
        // receives b, then a, so back() yields a next and its whole tree is listed before b.
        std::vector<fs::path> sub;
        for (const auto& name : names) {
            const fs::path relative = folder / name;
            // Lock files hold nothing for support, wherever they are.
            if (ends_with_ci(name, ".lock")) continue;
            const PathInfo info = examine(data_dir / relative);
            if (info.kind == PathInfo::Kind::Regular) files.push_back(relative);
            else if (info.kind == PathInfo::Kind::Directory) sub.push_back(relative);
            else if (info.kind == PathInfo::Kind::Error) unreadable(data_dir / relative, info.error);
        }
        // Depth first, in name order.
        folders.insert(folders.end(), sub.rbegin(), sub.rend());
    }
    return files;
}

void write_lenient(const fs::path& data_dir, ZipWriter& zip)
{
    zip.add("README.txt", text_entry(lenient_readme()));
    for (std::string_view file : LENIENT_FILES) {
        const fs::path relative{std::string(file)};
        const PathInfo info = examine(data_dir / relative);
        if (info.kind == PathInfo::Kind::Error) unreadable(data_dir / relative, info.error);
        // A link is not followed: it could lead anywhere, the token cache included.
        if (info.kind == PathInfo::Kind::Regular) zip.add(std::string(file), lenient::file_entry(data_dir, relative));
    }
    // generic_string gives forward slashes on Windows too, which is the separator zip entry names
    // use.
    for (const fs::path& relative : log_files(data_dir))
        zip.add(relative.generic_string(), lenient::file_entry(data_dir, relative));
}

std::tm to_tm(const LocalDateTime& t)
{
    // std::tm counts years from 1900 and months from 0, so March 2025 becomes 125 and 2. The
    // weekday, day of year and daylight saving fields stay zero; the archive name's format does
    // not use them.
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return tm;
}

}  // namespace

Variant default_variant() { return current_platform() == Platform::Windows ? Variant::Strict : Variant::Lenient; }

std::string archive_name(const std::tm& local_time)
{
    char stamp[64];
    // strftime returns the length without the terminator, 19 for a four-digit year, which fits the
    // buffer.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local_time);
    return "Sortwell_Support_Diagnostics_SAFE_" + std::string(stamp, n) + ".zip";
}

void write_archive(const fs::path& data_dir, const fs::path& zip_path, Variant variant)
{
    ZipWriter zip(zip_path);
    if (variant == Variant::Strict) write_strict(data_dir, zip);
    else write_lenient(data_dir, zip);
    // An exception while adding entries skips this call, so an incomplete archive is not
    // committed.
    zip.commit();
}

fs::path export_to_exports_dir(const fs::path& data_dir, Variant variant)
{
    const fs::path folder = data_dir / "exports";
    try {
        make_private_dirs(folder);
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(folder.string() + ": " + e.code().message());
    }
    const std::string name = archive_name(to_tm(current_clock().local_now()));
    // Cuts the four characters of ".zip" so a number can go before the extension: when the plain
    // name is taken, " (2).zip" is tried, then " (3).zip".
    const std::string stem = name.substr(0, name.size() - 4);
    fs::path target = folder / name;
    // symlink_status examines the name itself, so a link whose target is missing also counts as
    // taken; fs::exists on the path would follow it and report the name as free.
    for (int n = 2; fs::exists(fs::symlink_status(target)); ++n)
        target = folder / (stem + " (" + std::to_string(n) + ").zip");
    write_archive(data_dir, target, variant);
    return target;
}

}  // namespace sortwell::diagnostics
