/*
 * Turns the block reads of SourceFile into lines, or into one string of bounded size, the same way
 * on every system. LineReader keeps unconsumed bytes in one buffer with pos_ at the first of them;
 * next() looks there for a line end and calls fill() while there is none. As fill() shifts the
 * buffer, a returned view ends with the next call. reset() must rewind the file and drop the
 * buffered state together, or old bytes would mix with new ones.
 */
#include "control_panel/diagnostics_files.h"

#include <cstring>

namespace sortwell::diagnostics {

namespace {
constexpr std::size_t BLOCK = 1 << 20;
}

LineReader::LineReader(SourceFile& file, std::size_t max_line) : file_(file), max_line_(max_line) {}

bool LineReader::fill()
{
    if (eof_) return false;
    // Keep only what is not consumed yet, then append one block.
    buffer_.erase(0, pos_);
    pos_ = 0;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + BLOCK);
    const std::size_t got = file_.read(buffer_.data() + old, BLOCK);
    buffer_.resize(old + got);
    if (got == 0) eof_ = true;
    return got > 0;
}

LineReader::Kind LineReader::next(std::string& line, bool& had_newline)
{
    std::string_view view;
    const Kind kind = next(view, had_newline);
    if (kind == Kind::Line) line.assign(view);
    return kind;
}

LineReader::Kind LineReader::next(std::string_view& line, bool& had_newline)
{
    bool too_long = false;
    std::size_t search_from = pos_;
    for (;;) {
        const char* nl = static_cast<const char*>(
            std::memchr(buffer_.data() + search_from, '\n', buffer_.size() - search_from));
        if (nl) {
            const std::size_t end = static_cast<std::size_t>(nl - buffer_.data());
            had_newline = true;
            // A line of exactly max_line_ bytes still passes. too_long remembers a line whose
            // start was already dropped, so its short remainder is not taken for a line.
            const bool skip = too_long || end - pos_ > max_line_;
            if (!skip) line = std::string_view(buffer_).substr(pos_, end - pos_);
            pos_ = end + 1;
            return skip ? Kind::TooLong : Kind::Line;
        }
        // No line end yet: a line past the limit is dropped as it is read.
        if (buffer_.size() - pos_ > max_line_) {
            too_long = true;
            buffer_.clear();
            pos_ = 0;
        }
        // fill() moves the pending bytes to the front, so their count and not the old offset tells
        // where to go on: with 10 bytes searched, the search resumes at offset 10.
        const std::size_t searched = buffer_.size() - pos_;
        if (!fill()) {
            had_newline = false;
            if (too_long) return Kind::TooLong;
            if (pos_ >= buffer_.size()) return Kind::End;
            line = std::string_view(buffer_).substr(pos_);
            pos_ = buffer_.size();
            return Kind::Line;
        }
        search_from = pos_ + searched;
    }
}

void LineReader::reset()
{
    file_.rewind();
    buffer_.clear();
    pos_ = 0;
    eof_ = false;
}

bool read_whole(SourceFile& file, std::size_t limit, std::string& out)
{
    out.clear();
    char block[65536];
    for (;;) {
        const std::size_t got = file.read(block, sizeof block);
        if (got == 0) return true;
        // Tested before appending, so out never grows past limit; a file of exactly limit bytes
        // succeeds.
        if (out.size() + got > limit) return false;
        out.append(block, got);
    }
}

}  // namespace sortwell::diagnostics
