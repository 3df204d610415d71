#include "engine/send_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/rand.h>

#include "core/paths.h"
#include "core/platform.h"
#include "engine/batch.h"

namespace fs = std::filesystem;

namespace sortwell::engine::send_journal {
namespace {

constexpr std::string_view SUFFIX = ".json";

bool valid_key(std::string_view key)
{
    return key.size() == 32 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path file_of(const std::string& key) { return paths::pending_sends_dir() / (key + std::string(SUFFIX)); }

bool is_record(const ojson& doc)
{
    if (!doc.is_object()) return false;
    const ojson* id = member(doc, "message_id");
    const ojson* step = member(doc, "step");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return false;
    if (!step || !step->is_string()) return false;
    const std::string& s = step->get_ref<const std::string&>();
    return s == STEP_DECIDED || s == STEP_DRAFT || s == STEP_SENT || s == STEP_DONE;
}

}  // namespace

std::string new_key()
{
    // The creation time first, so that records sort in the order their decisions were made
    // (their state changes are re-applied in that order); random bytes keep keys apart.
    static std::uint64_t last = 0;
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    last = std::max(now, last + 1);
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(last >> (56 - 8 * i));
    if (RAND_bytes(bytes + 8, 8) != 1) throw std::runtime_error("Could not make a send record key");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void write(const std::string& key, const ojson& record)
{
    ensure_data_dir();
    std::error_code ec;
    fs::create_directories(paths::pending_sends_dir(), ec);
    replace_file_atomically(file_of(key), record.dump(-1, ' ', false, ojson::error_handler_t::replace), ".",
                            ".tmp");
}

void remove(const std::string& key)
{
    std::error_code ec;
    fs::remove(file_of(key), ec);
}

std::vector<Entry> load_all()
{
    std::vector<Entry> out;
    std::error_code ec;
    const fs::path dir = paths::pending_sends_dir();
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir, ec)) {
        const fs::path& p = item.path();
        const std::string name = p.filename().string();
        // Left-over temporary files of an interrupted write.
        if (name.starts_with(".")) {
            fs::remove(p, ec);
            continue;
        }
        files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        std::string key = p.stem().string();
        std::ifstream in(p, std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        ojson doc = parse_json_or_discarded<ojson>(buf.str());
        if (p.extension() != SUFFIX || !valid_key(key) || doc.is_discarded() || !is_record(doc)) {
            console_line("⚠️ Unreadable routed-send record dropped: " + p.filename().string());
            fs::remove(p, ec);
            continue;
        }
        out.push_back(Entry{std::move(key), std::move(doc)});
    }
    return out;
}

}  // namespace sortwell::engine::send_journal
