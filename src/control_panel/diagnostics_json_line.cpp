/*
 * Checks one JSON text and writes it out masked in the same pass, without building a tree of it.
 * LineWriter is a recursive descent parser: value() and container() call each other and append to
 * out_ as they go, while LineRules decides what becomes of names and strings. NotJson and TooDeep
 * leave the recursion as exceptions, upon which redact_json_line() cuts the output back to its old
 * length. All nesting levels share the working buffers, so their contents must be used before the
 * recursion goes on, except for the name slots, which are kept per depth.
 */
#include "control_panel/diagnostics_json_line.h"

#include <cstring>
#include <vector>

#include "control_panel/diagnostics_member_names.h"
#include "core/json_util.h"
#include "core/per_thread.h"

namespace sortwell::diagnostics {

namespace {

struct NotJson {};
struct TooDeep {};

// Where one member name of the object being written lies in the output: from its opening quote
// to after its closing one.
struct NameSlot {
    // Offsets rather than pointers, because the output may move in memory as it grows.
    std::size_t begin;
    std::size_t end;
    bool masked;
};

// Working buffers, kept from one line to the next: a log has a million lines.
struct Buffers {
    std::string scratch;
    std::string name;
    // An outer object still needs its slots while an inner one fills its own, hence one list for
    // each depth.
    std::vector<std::vector<NameSlot>> names;  // per nesting depth
};

class LineWriter {
public:
    LineWriter(std::string_view text, const LineRules& rules, int max_depth, std::string& out, Buffers& buffers)
        : s_(text), rules_(rules), max_depth_(max_depth), out_(out), scratch_(buffers.scratch), name_(buffers.name),
          names_(buffers.names)
    {
    }

    void run()
    {
        skip_ws();
        // The outermost value has depth 1: with a limit of 1, [1] passes and [[1]] throws TooDeep.
        value(1, true);
        skip_ws();
        // Anything left after the value, as in {"a":1} x, makes the whole line not JSON.
        if (i_ != s_.size()) throw NotJson{};
    }

private:
    void skip_ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    char peek() const
    {
        if (i_ >= s_.size()) throw NotJson{};
        return s_[i_];
    }

    void expect(char c)
    {
        if (peek() != c) throw NotJson{};
        ++i_;
    }

    // `emit` false: checked but not written (the value of a sensitive member). `keep_names`: an
    // object's member names are written as they are.
    void value(int depth, bool emit, bool keep_names = false)
    {
        switch (peek()) {
        case '{': container(depth, emit, true, keep_names); break;
        // An array does not pass keep_names on: the names in objects inside it are masked even if
        // the array's own member keeps names.
        case '[': container(depth, emit, false, false); break;
        case '"': {
            std::string decoded;
            const std::string_view raw = string_token(decoded);
            // The test is on data(), not on empty(): the string "" gives a view of length 0 that
            // is not null, while null means that the text is in `decoded`.
            if (emit) write_string(raw.data() ? raw : std::string_view(decoded), true);
            break;
        }
        case 't': literal("true", emit); break;
        case 'f': literal("false", emit); break;
        case 'n': literal("null", emit); break;
        default: number(emit); break;
        }
    }

    void container(int depth, bool emit, bool object, bool keep_names)
    {
        // Checked for values that are not written as well, so the recursion stays bounded for them
        // too.
        if (depth > max_depth_) throw TooDeep{};
        const char close = object ? '}' : ']';
        ++i_;
        if (emit) out_.push_back(object ? '{' : '[');
        skip_ws();
        if (peek() == close) {
            ++i_;
            if (emit) out_.push_back(close);
            return;
        }
        const bool mask_names = emit && object && !keep_names;
        if (mask_names) {
            // The resize may move the inner lists, and a nested object can cause one during
            // value(). So the list is looked up by depth at each use and no reference is held
            // across the loop.
            if (names_.size() <= static_cast<std::size_t>(depth)) names_.resize(static_cast<std::size_t>(depth) + 1);
            names_[static_cast<std::size_t>(depth)].clear();
        }
        bool any_masked = false;
        for (bool first = true;; first = false) {
            if (emit && !first) out_.append(", ");
            skip_ws();
            bool member_emit = emit;
            bool blank = false;
            bool keep_inner_names = false;
            if (object) {
                if (peek() != '"') throw NotJson{};
                // Must live until the end of the round, as `key` may view it.
                std::string decoded;
                std::string_view key = string_token(decoded);
                if (!key.data()) key = decoded;
                if (emit) {
                    const std::size_t at = out_.size();
                    if (mask_names) {
                        // An inner object overwrites name_, so the name is written to the output
                        // here, before value() descends.
                        name_.clear();
                        rules_.redact_name(key, name_);
                        const bool masked = name_ != key;
                        write_escaped(masked ? std::string_view(name_) : key);
                        names_[static_cast<std::size_t>(depth)].push_back({at, out_.size(), masked});
                        any_masked = any_masked || masked;
                    } else {
                        write_escaped(key);
                    }
                    out_.append(": ");
                }
                skip_ws();
                expect(':');
                skip_ws();
                // Decided on the name as it stands in the input, not on its masked form.
                blank = rules_.sensitive_key(key);
                // A sensitive value is still parsed, so a malformed one rejects the line. It
                // writes nothing, and one fixed string takes its place whatever its type: a
                // sensitive "k": {"a": 1} becomes "k": "[redacted]".
                member_emit = emit && !blank;
                keep_inner_names = rules_.keeps_member_names && rules_.keeps_member_names(key);
            }
            value(depth + 1, member_emit, keep_inner_names);
            if (emit && blank) out_.append("\"[redacted]\"");
            skip_ws();
            const char c = peek();
            ++i_;
            if (c == close) break;
            // A trailing comma gets past this point but fails in the next round: "]" starts no
            // value and "}" is not the quote of a name.
            if (c != ',') throw NotJson{};
        }
        if (emit) out_.push_back(close);
        // Inner objects have been numbered by now. That changed only text behind the slots
        // recorded before them, and later slots were taken afterwards, so the offsets of this
        // object are still right.
        if (any_masked) number_equal_names(names_[static_cast<std::size_t>(depth)]);
    }

    // Masked names that came out equal to another name of the object are numbered. The names
    // are compared in their escaped form, which is one-to-one with the text. Only the object's
    // own text, at the end of out_, is rewritten.
    void number_equal_names(const std::vector<NameSlot>& slots)
    {
        std::vector<MaskedName> names;
        names.reserve(slots.size());
        // Takes off the two quotes: a slot from 10 to 15 holds the 3 bytes starting at 11.
        for (const auto& s : slots) names.push_back({out_.substr(s.begin + 1, s.end - s.begin - 2), s.masked});
        const std::vector<std::string> unique = unique_member_names(names);
        bool same = true;
        for (std::size_t k = 0; k < names.size() && same; ++k) same = unique[k] == names[k].text;
        // Usually no two names clash, and the output can stay as it is.
        if (same) return;
        std::string rebuilt;
        rebuilt.reserve(out_.size() - slots.front().begin + 16 * slots.size());
        std::size_t from = slots.front().begin;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            // Copies the stretch between two names unchanged, then puts the new name in quotes.
            // out_ itself is not touched until the loop is over, because the slots refer to its
            // old layout.
            rebuilt.append(out_, from, slots[k].begin - from);
            rebuilt.push_back('"');
            rebuilt.append(unique[k]);
            rebuilt.push_back('"');
            from = slots[k].end;
        }
        rebuilt.append(out_, from, std::string::npos);
        out_.replace(slots.front().begin, std::string::npos, rebuilt);
    }

    // The raw bytes of a string without escapes, or a null view with the decoded text in
    // `decoded` when it has any.
    std::string_view string_token(std::string& decoded)
    {
        const std::size_t start = ++i_;
        bool escaped = false;
        for (;;) {
            if (i_ >= s_.size()) throw NotJson{};
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') break;
            if (c < 0x20) throw NotJson{};
            if (c == '\\') {
                escaped = true;
                // Steps over the escaped character too, so that \" does not end the string. This
                // may land past the end of the text, which the check at the top of the loop
                // catches.
                i_ += 2;
                continue;
            }
            ++i_;
        }
        const std::size_t end = i_++;
        if (!escaped) return s_.substr(start, end - start);
        // Rare: let the full parser decode (and check) the escapes.
        const std::string_view token = s_.substr(start - 1, end - start + 2);
        // The token includes its quotes, so it is a complete JSON text: for "a\n" start is 1, end
        // is 4, and bytes 0 to 4 are parsed. With exceptions switched off a bad escape gives a
        // discarded value, which is not a string.
        const ojson parsed = ojson::parse(token.begin(), token.end(), nullptr, false);
        if (!parsed.is_string()) throw NotJson{};
        decoded = parsed.get<std::string>();
        return {};
    }

    void write_string(std::string_view text, bool redact)
    {
        if (!redact) {
            write_escaped(text);
            return;
        }
        scratch_.clear();
        rules_.redact_text(text, scratch_);
        write_escaped(scratch_);
    }

    // As the JSON writer escapes with non-ASCII kept: quote, backslash and control characters.
    void write_escaped(std::string_view text)
    {
        out_.push_back('"');
        std::size_t from = 0;
        for (std::size_t k = 0; k < text.size(); ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            // Plain bytes are only passed over here and copied later as one run beginning at
            // `from`. Seen as unsigned, bytes from 0x80 up count as plain, which keeps UTF-8 text
            // intact.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.substr(from, k - from));
            from = k + 1;
            switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            default: {
                static constexpr char HEX[] = "0123456789abcdef";
                const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                out_.append(u, sizeof u);
            }
            }
        }
        out_.append(text.substr(from));
        out_.push_back('"');
    }

    void literal(std::string_view word, bool emit)
    {
        // Near the end of the text substr gives a shorter piece, which then differs from the word.
        if (s_.substr(i_, word.size()) != word) throw NotJson{};
        i_ += word.size();
        if (emit) out_.append(word);
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    void number(bool emit)
    {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !digit(s_[i_])) throw NotJson{};
        // JSON allows no leading zeros: of 012 only the 0 is taken, and the caller then finds a 1
        // where a comma, a closing bracket or the end must be.
        if (s_[i_] == '0') ++i_;
        else
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size() || !digit(s_[i_])) throw NotJson{};
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !digit(s_[i_])) throw NotJson{};
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        // Copied as text and never converted, so long integers and forms such as 1.10 keep every
        // digit.
        if (emit) out_.append(s_.substr(start, i_ - start));
    }

    std::string_view s_;
    const LineRules& rules_;
    int max_depth_;
    std::string& out_;
    std::size_t i_ = 0;
    std::string& scratch_;
    std::string& name_;
    std::vector<std::vector<NameSlot>>& names_;
};

}  // namespace

LineOutcome redact_json_line(std::string_view line, const LineRules& rules, int max_depth, std::string& out)
{
    // `out` may already hold earlier output; a failure restores exactly this length, so no
    // half-written line stays behind.
    const std::size_t mark = out.size();
    try {
        static PerThread<Buffers> buffers;
        // What an earlier line left in the buffers, even one that ended in an exception, does not
        // matter, as each is cleared before it is filled.
        LineWriter(line, rules, max_depth, out, buffers.get()).run();
        return LineOutcome::Written;
    } catch (const NotJson&) {
        out.resize(mark);
        return LineOutcome::NotJson;
    } catch (const TooDeep&) {
        out.resize(mark);
        return LineOutcome::TooDeep;
    }
}

}  // namespace sortwell::diagnostics
