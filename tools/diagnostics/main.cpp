// sortwell-diagnostics: writes the support archive for the data directory (SORTWELL_DATA_DIR, or
// the platform's folder) as the account page does, and prints its path.
//
//   sortwell-diagnostics [--strict|--lenient] [--out FILE]
//
// Without --out the archive goes to the data directory's "exports" folder under a name from the
// current local time. Exit status 1 with one "error: " line when the archive cannot be written,
// 2 for bad usage.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "control_panel/diagnostics_export.h"
#include "core/paths.h"

namespace {

constexpr const char* USAGE = "usage: sortwell-diagnostics [--strict|--lenient] [--out FILE]";

int usage(const std::string& problem)
{
    std::fprintf(stderr, "error: %s\n%s\n", problem.c_str(), USAGE);
    return 2;
}

// One line, whatever the message holds.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    using sortwell::diagnostics::Variant;
    Variant variant = sortwell::diagnostics::default_variant();
    std::optional<std::filesystem::path> out;
    bool variant_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--strict" || arg == "--lenient") {
            if (variant_given) return usage("choose one of --strict and --lenient");
            variant_given = true;
            variant = arg == "--strict" ? Variant::Strict : Variant::Lenient;
        } else if (arg == "--out") {
            if (out || i + 1 >= argc || std::string(argv[i + 1]).empty()) return usage("--out needs one file name");
            out = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s\n", USAGE);
            return 0;
        } else {
            return usage("unknown argument " + arg);
        }
    }
    try {
        const std::filesystem::path data_dir = sortwell::data_dir();
        std::filesystem::path written;
        if (out) {
            written = std::filesystem::absolute(*out);
            sortwell::diagnostics::write_archive(data_dir, written, variant);
        } else {
            written = sortwell::diagnostics::export_to_exports_dir(data_dir, variant);
        }
        std::printf("%s\n", written.string().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: diagnostics export failed: %s\n", one_line(e.what()).c_str());
        return 1;
    }
}
