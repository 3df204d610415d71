#include "engine/send_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/append_file.h"
#include "core/crypto.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "engine/batch.h"

namespace fs = std::filesystem;

namespace sortwell::engine::send_journal {
namespace {

bool valid_key(std::string_view key)
{
    return key.size() == 32 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_record(const ojson& doc)
{
    const ojson* id = member(doc, "message_id");
    const ojson* step = member(doc, "step");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return false;
    if (!step || !step->is_string()) return false;
    const std::string& s = step->get_ref<const std::string&>();
    return s == STEP_DECIDED || s == STEP_DRAFT || s == STEP_DONE;
}

// {"key":"…", then the change's members: the key first, without copying the change.
std::string line_of(const std::string& key, const ojson& change)
{
    std::string line = "{\"key\":\"" + key + "\"";
    if (change.is_object())
        for (const auto& [name, value] : change.items()) {
            line.push_back(',');
            append_json_string(line, name);
            line.push_back(':');
            append_compact_json(line, value);
        }
    line += "}\n";
    return line;
}

// The journal kept open between appends: a record costs four appends, and an open and a close
// each time would cost more than the writes. Closed whenever the file is replaced or removed,
// and by close() at the end of every batch, so nothing else ever meets it open.
std::optional<AppendFile>& open_file()
{
    static std::optional<AppendFile> file;
    return file;
}

// Lines from write_later(), written ahead of the next line.
std::string& later_lines()
{
    static std::string lines;
    return lines;
}

// Takes the lines left for later: once handed to a write, they are never tried again, as part of
// them may have reached the file.
std::string take_later_lines()
{
    return std::exchange(later_lines(), std::string());
}

// The records' file of the current data directory, kept open; `fresh` when it was not open yet
// (the first write of a batch, or the data directory changed).
AppendFile& journal_file(bool& fresh)
{
    std::optional<AppendFile>& file = open_file();
    fs::path path = paths::pending_sends();
    // Compared as text: a path's own comparison goes part by part, at every write.
    fresh = !file || file->path().native() != path.native();
    if (fresh) file.emplace(std::move(path));
    return *file;
}

// The file's records in the order they were begun, changes applied; broken lines are noted.
// `damaged` tells whether a line was broken or cut short (the file must then be rewritten, or
// the next append would be glued to the broken tail).
std::vector<Entry> read_records(bool report, bool& damaged)
{
    damaged = false;
    std::vector<Entry> out;
    std::ifstream in(paths::pending_sends(), std::ios::binary);
    if (!in) return out;
    std::map<std::string, std::size_t> index;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The last line without its line break was cut short: its step never completed.
        if (in.eof()) {
            damaged = true;
            break;
        }
        const ojson change = parse_json_or_discarded<ojson>(line);
        const ojson* key = change.is_object() ? member(change, "key") : nullptr;
        if (!key || !key->is_string() || !valid_key(key->get_ref<const std::string&>())) {
            if (report) console_line("⚠️ Unreadable routed-send record dropped: line " + std::to_string(number));
            damaged = true;
            continue;
        }
        const std::string& k = key->get_ref<const std::string&>();
        auto [at, fresh] = index.try_emplace(k, out.size());
        if (fresh) out.push_back(Entry{k, ojson::object()});
        ojson& record = out[at->second].record;
        for (auto it = change.begin(); it != change.end(); ++it) {
            if (it.key() == "key") continue;
            if (it->is_null()) record.erase(it.key());
            else record[it.key()] = *it;
        }
    }
    return out;
}

void rewrite(const std::vector<Entry>& kept)
{
    close();
    const fs::path file = paths::pending_sends();
    if (kept.empty()) {
        // Gone even if the removal is lost in a power cut: finished records are finished again
        // harmlessly.
        std::error_code ec;
        fs::remove(file, ec);
        return;
    }
    std::string text;
    for (const auto& e : kept) text += line_of(e.key, e.record);
    // Flushed: these records may stand for copies that left.
    replace_file_atomically(file, text, ".pending_sends.", ".tmp", true);
}

}  // namespace

std::string new_key()
{
    // The creation time first, so that keys made later sort later; then random bytes drawn once
    // per process, which keep the keys of two processes apart (within one, the time part never
    // repeats).
    static std::uint64_t last = 0;
    static const std::uint64_t process_part = [] {
        unsigned char bytes[8];
        try {
            crypto::random_bytes(bytes, sizeof bytes);
        } catch (const crypto::CryptoError&) {
            throw std::runtime_error("Could not make a send record key");
        }
        std::uint64_t v = 0;
        for (unsigned char b : bytes) v = (v << 8) | b;
        return v;
    }();
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    last = std::max(now, last + 1);
    // Each part as 16 hex digits, the most significant first.
    std::string out;
    out.reserve(32);
    for (std::uint64_t part : {last, process_part})
        for (int shift = 56; shift >= 0; shift -= 8) append_hex(out, static_cast<unsigned char>(part >> shift));
    return out;
}

void write(const std::string& key, const ojson& change, bool flush)
{
    bool fresh = false;
    AppendFile& file = journal_file(fresh);
    std::error_code ec;
    if (fresh && !fs::exists(file.path(), ec)) {
        ensure_data_dir();
        // The file's entry in its folder goes to disk as it is made, so that a later flush()
        // by another run need only flush the file.
        flush = true;
    }
    std::string lines = take_later_lines();
    lines += line_of(key, change);
    file.append(lines, flush);
}

void write_later(const std::string& key, const ojson& change)
{
    later_lines() += line_of(key, change);
}

void flush()
{
    bool fresh = false;
    journal_file(fresh).append(take_later_lines(), true);
}

void close() noexcept
{
    const std::string lines = take_later_lines();
    if (!lines.empty()) {
        try {
            bool fresh = false;
            journal_file(fresh).append(lines);
        } catch (...) {
            // Lines a later run can do without (write_later).
        }
    }
    open_file().reset();
}

std::vector<Entry> load_all()
{
    close();
    bool dropped = false;
    std::vector<Entry> all = read_records(true, dropped);
    std::vector<Entry> out;
    for (auto& e : all) {
        if (is_record(e.record)) {
            out.push_back(std::move(e));
            continue;
        }
        console_line("⚠️ Unreadable routed-send record dropped: " + e.key);
        dropped = true;
    }
    if (dropped) rewrite(out);
    return out;
}

// The key a line begins with, as write() puts it there; "" when the line has another form.
std::string_view leading_key(std::string_view line)
{
    constexpr std::string_view head = "{\"key\":\"";
    if (!line.starts_with(head) || line.size() < head.size() + 33 || line[head.size() + 32] != '"') return {};
    std::string_view key = line.substr(head.size(), 32);
    return valid_key(key) ? key : std::string_view();
}

void remove(const std::vector<std::string>& keys)
{
    if (keys.empty()) return;
    close();
    const std::unordered_set<std::string> gone(keys.begin(), keys.end());
    // Usually every record in the file is finished: then it goes without being parsed.
    bool all_gone = true;
    {
        std::ifstream in(paths::pending_sends(), std::ios::binary);
        if (!in) return;
        std::string line;
        while (all_gone && std::getline(in, line)) {
            const std::string_view key = leading_key(line);
            all_gone = !key.empty() && gone.count(std::string(key)) && !in.eof();
        }
    }
    // Removed once the reading stream is closed: Windows keeps an open file from being deleted.
    if (all_gone) {
        rewrite({});
        return;
    }
    std::vector<Entry> kept;
    bool damaged = false;
    for (auto& e : read_records(false, damaged))
        if (!gone.count(e.key)) kept.push_back(std::move(e));
    rewrite(kept);
}

}  // namespace sortwell::engine::send_journal
