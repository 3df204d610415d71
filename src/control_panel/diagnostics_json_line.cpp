#include "control_panel/diagnostics_json_line.h"

#include <cstring>

#include "core/json_util.h"

namespace sortwell::diagnostics {

namespace {

struct NotJson {};
struct TooDeep {};

class LineWriter {
public:
    LineWriter(std::string_view text, const LineRules& rules, int max_depth, std::string& out)
        : s_(text), rules_(rules), max_depth_(max_depth), out_(out)
    {
    }

    void run()
    {
        skip_ws();
        value(1, true);
        skip_ws();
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

    // `emit` false: checked but not written (the value of a sensitive member).
    void value(int depth, bool emit)
    {
        switch (peek()) {
        case '{': container(depth, emit, true); break;
        case '[': container(depth, emit, false); break;
        case '"': {
            std::string decoded;
            const std::string_view raw = string_token(decoded);
            if (emit) write_string(raw.data() ? raw : std::string_view(decoded), true);
            break;
        }
        case 't': literal("true", emit); break;
        case 'f': literal("false", emit); break;
        case 'n': literal("null", emit); break;
        default: number(emit); break;
        }
    }

    void container(int depth, bool emit, bool object)
    {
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
        for (bool first = true;; first = false) {
            if (emit && !first) out_.append(", ");
            skip_ws();
            bool member_emit = emit;
            bool blank = false;
            if (object) {
                if (peek() != '"') throw NotJson{};
                std::string decoded;
                std::string_view key = string_token(decoded);
                if (!key.data()) key = decoded;
                if (emit) {
                    write_escaped(key);
                    out_.append(": ");
                }
                skip_ws();
                expect(':');
                skip_ws();
                blank = rules_.sensitive_key(key);
                member_emit = emit && !blank;
            }
            value(depth + 1, member_emit);
            if (emit && blank) out_.append("\"[redacted]\"");
            skip_ws();
            const char c = peek();
            ++i_;
            if (c == close) break;
            if (c != ',') throw NotJson{};
        }
        if (emit) out_.push_back(close);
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
                i_ += 2;
                continue;
            }
            ++i_;
        }
        const std::size_t end = i_++;
        if (!escaped) return s_.substr(start, end - start);
        // Rare: let the full parser decode (and check) the escapes.
        const std::string_view token = s_.substr(start - 1, end - start + 2);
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
        if (emit) out_.append(s_.substr(start, i_ - start));
    }

    std::string_view s_;
    const LineRules& rules_;
    int max_depth_;
    std::string& out_;
    std::size_t i_ = 0;
    std::string scratch_;
};

}  // namespace

LineOutcome redact_json_line(std::string_view line, const LineRules& rules, int max_depth, std::string& out)
{
    const std::size_t mark = out.size();
    try {
        LineWriter(line, rules, max_depth, out).run();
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
