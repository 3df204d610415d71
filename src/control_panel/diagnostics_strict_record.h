#pragma once
// The strict redaction of one routing log record straight from its text. The routing log can
// hold a million records, and parsing each into a document, redacting that and writing the result
// cost several times what compressing it does. Here the text is read once into a flat list of
// its values (each with its place in the text and where the values inside it end), and the
// redaction walks that list and writes as it goes.
//
// The result is byte for byte that of redact_json on the parsed line written with two-space
// indentation, and the same lines are refused: the JSON library's grammar with its edges (a
// byte-order mark skipped, a NUL byte ending the input, a number too large for a double refused),
// and a member name given twice counts once, at its first place with its last value.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace sortwell::diagnostics::strict {

struct KeyRule;

class RecordWriter {
public:
    // Appends the redaction of `line`, every line of it after the first indented by `indent` more
    // spaces. False, with nothing appended, when the line is not one JSON value or nests deeper
    // than MAX_DEPTH.
    bool write(std::string_view line, std::size_t indent, std::string& out);

private:
    struct Node {
        enum Type : std::uint8_t { Object, Array, String, Number, True, False, Null };
        Type type;
        bool flag;           // String: decoded into pool_[begin]; Number: an integer that fits 64 bits
        std::uint32_t begin; // String: the first byte after the quote; Number: the first byte
        std::uint32_t end;   // String: the closing quote; Number: after the last byte
        std::uint32_t next;  // the node after this value and everything inside it
    };
    struct Member {
        std::string_view name;
        std::uint64_t hash;
        std::uint32_t value;
    };
    struct Slot {
        const KeyRule* rule;
        std::uint32_t value;
    };

    // Reading: fills tape_; throws on text the library would refuse.
    void scan(std::string_view line);
    void scan_value(int depth);
    void scan_container(int depth, bool object);
    void scan_string();
    void scan_escape(std::string& decoded);
    int hex4();
    void scan_literal(std::string_view word, Node::Type type);
    void scan_number();
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip_space();

    // Writing.
    std::string_view text_of(std::uint32_t node) const;
    // The members of the object at `node`, a repeated name once (first place, last value).
    std::vector<Member>& members_of(std::uint32_t node, std::size_t level);
    void redact(std::uint32_t node, std::size_t indent, std::size_t level, std::string& out);
    void redact_object(std::uint32_t node, std::size_t indent, std::size_t level, std::string& out);
    void apply_rule(const KeyRule& rule, std::uint32_t node, std::size_t indent, std::size_t level, std::string& out);

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Node> tape_;
    std::deque<std::string> pool_;  // decoded strings that had escapes; stable while the line is written
    std::size_t pool_used_ = 0;
    std::deque<std::vector<Member>> members_;  // per nesting level, kept between lines
    std::deque<std::vector<Slot>> slots_;
};

}  // namespace sortwell::diagnostics::strict
