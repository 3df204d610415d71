#include "core/state_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "core/json_text.h"
#include "core/text.h"

namespace sortwell {

namespace {

// --- parsing ------------------------------------------------------------------------------

// Reads a document exactly as json::parse does (same value types, same text accepted), but
// passes over plain text in strings eight bytes at a time, builds every string once, and
// appends object members at the end (constant time for keys that arrive in sorted order, as
// ours do). Nesting is kept on an explicit stack, so no input can exhaust the call stack.
class StateReader {
public:
    explicit StateReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& root)
    {
        // The library skips a UTF-8 byte-order mark at the very start.
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        skip_space();
        if (!read_value(root)) return false;
        while (!stack_.empty()) {
            const Frame top = stack_.back();
            const char close = top.object ? '}' : ']';
            skip_space();
            if (opened_) {
                opened_ = false;
                if (peek() == close) {
                    ++p_;
                    stack_.pop_back();
                    continue;
                }
            } else if (peek() == ',') {
                ++p_;
                skip_space();
            } else if (peek() == close) {
                ++p_;
                stack_.pop_back();
                continue;
            } else {
                return false;
            }
            json* slot;
            if (top.object) {
                std::string_view key;
                if (peek() != '"' || !read_string(key)) return false;
                // A repeated key takes the later value, as in the library.
                slot = &top.object->emplace_hint(top.object->end(), std::piecewise_construct,
                                                 std::forward_as_tuple(key.data(), key.size()), std::forward_as_tuple())
                            ->second;
                skip_space();
                if (peek() != ':') return false;
                ++p_;
                skip_space();
            } else {
                slot = &top.array->emplace_back();
            }
            if (!read_value(*slot)) return false;
        }
        skip_space();
        // The library takes a NUL byte for the end of its input, whatever follows it.
        return peek() == '\0';
    }

private:
    struct Frame {
        json::object_t* object;
        json::array_t* array;
    };

    // The byte at the read position; NUL at the end (which the library treats the same way).
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

    void skip_space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Reads the value at the read position into `slot`; an object or array is opened and
    // pushed, its contents follow in read().
    bool read_value(json& slot)
    {
        switch (peek()) {
        case '{':
            // Deeper than any real state: refused like invalid JSON, so nothing recursive
            // (writing, copying) ever meets it.
            if (stack_.size() >= MAX_JSON_DEPTH) return false;
            ++p_;
            slot = json::value_t::object;
            stack_.push_back({slot.get_ptr<json::object_t*>(), nullptr});
            opened_ = true;
            return true;
        case '[':
            if (stack_.size() >= MAX_JSON_DEPTH) return false;
            ++p_;
            slot = json::value_t::array;
            stack_.push_back({nullptr, slot.get_ptr<json::array_t*>()});
            opened_ = true;
            return true;
        case '"': {
            std::string_view s;
            if (!read_string(s)) return false;
            slot = json::value_t::string;
            slot.get_ref<std::string&>().assign(s.data(), s.size());
            return true;
        }
        case 't': return literal("true", slot, true);
        case 'f': return literal("false", slot, false);
        case 'n': return literal("null", slot, nullptr);
        default: return number(slot);
        }
    }

    template <class V>
    bool literal(std::string_view word, json& slot, V v)
    {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        slot = v;
        return true;
    }

    // The library's number grammar and types: an integer without fraction or exponent is
    // unsigned when it has no sign, signed when it has one ("-0" too), and a double when it
    // does not fit; a double that overflows is an error, one that underflows is zero.
    bool number(json& slot)
    {
        const char* start = p_;
        const bool negative = peek() == '-';
        if (negative) ++p_;
        if (!digit()) return false;
        const char* int_start = p_;
        if (*p_ == '0') ++p_;
        else
            while (digit()) ++p_;
        const char* int_end = p_;
        bool integral = true;
        if (peek() == '.') {
            ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
            integral = false;
        }
        const char* mantissa_end = p_;
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
            integral = false;
        }
        if (integral) {
            if (negative) {
                std::int64_t i = 0;
                if (std::from_chars(start, p_, i).ec == std::errc{}) {
                    slot = i;
                    return true;
                }
            } else {
                std::uint64_t u = 0;
                if (std::from_chars(start, p_, u).ec == std::errc{}) {
                    slot = u;
                    return true;
                }
            }
        }
        double d = 0;
        const auto res = std::from_chars(start, p_, d);
        if (res.ec == std::errc::result_out_of_range) {
            if (!below_one(int_start, int_end, mantissa_end)) return false;
            d = negative ? -0.0 : 0.0;
        } else if (res.ec != std::errc{}) {
            return false;
        }
        slot = d;
        return true;
    }

    // For a number out of the range of a double: whether it is tiny (rounds to zero) rather
    // than huge, from the place of its first significant digit and its exponent.
    bool below_one(const char* int_start, const char* int_end, const char* mantissa_end) const
    {
        std::int64_t lead = 0;  // decimal exponent of the first significant digit
        if (*int_start != '0') {
            lead = int_end - int_start - 1;
        } else {
            const char* q = int_end + 1;  // the fraction (the value is not zero, so there is one)
            while (q < mantissa_end && *q == '0') ++q;
            lead = -(q - int_end);
        }
        std::int64_t exponent = 0;
        const char* q = mantissa_end;
        if (q < p_) {
            ++q;
            const bool minus = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            for (; q < p_; ++q) exponent = std::min<std::int64_t>(exponent * 10 + (*q - '0'), std::int64_t{1} << 58);
            if (minus) exponent = -exponent;
        }
        return lead + exponent < 0;
    }

    // Reads the string that starts at the read position (a quote) into `out`, which views
    // either the input or, when the string has escapes, the decoded copy.
    bool read_string(std::string_view& out)
    {
        const char* s = ++p_;
        const char* run = s;  // start of the text not yet copied when there are escapes
        bool escaped = false;
        for (;;) {
            while (end_ - s >= 8) {
                std::uint64_t w;
                std::memcpy(&w, s, 8);
                if (needs_care(w)) break;
                s += 8;
            }
            if (s >= end_) return false;
            const auto c = static_cast<unsigned char>(*s);
            if (c == '"') break;
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(std::string_view(s, static_cast<std::size_t>(end_ - s)), 0);
                if (n == 0) return false;
                s += n;
                continue;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++s;
                continue;
            }
            if (!escaped) scratch_.clear();
            escaped = true;
            scratch_.append(run, s);
            p_ = s + 1;
            if (!escape()) return false;
            s = run = p_;
        }
        if (escaped) {
            scratch_.append(run, s);
            out = scratch_;
        } else {
            out = std::string_view(run, static_cast<std::size_t>(s - run));
        }
        p_ = s + 1;
        return true;
    }

    // Decodes the escape after a backslash onto scratch_.
    bool escape()
    {
        const char c = peek();
        ++p_;
        switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': break;
        default: return false;
        }
        int code = hex4();
        if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(scratch_, code);
        return true;
    }

    // The four hex digits at the read position, or -1.
    int hex4()
    {
        if (end_ - p_ < 4) return -1;
        int code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = *p_++;
            int v;
            if (h >= '0' && h <= '9') v = h - '0';
            else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
            else return -1;
            code = code * 16 + v;
        }
        return code;
    }

    const char* p_;
    const char* end_;
    std::vector<Frame> stack_;
    bool opened_ = false;  // an object or array was just opened
    std::string scratch_;  // decoded text of a string with escapes
};

// --- writing ------------------------------------------------------------------------------

void indent(std::string& out, unsigned n)
{
    out.append(n, ' ');
}

void write_value(std::string& out, const json& v, unsigned current);

void write_member(std::string& out, std::string_view key, const json& value, unsigned at)
{
    indent(out, at);
    append_json_string(out, key);
    out += ": ";
    write_value(out, value, at);
}

void write_value(std::string& out, const json& v, unsigned current)
{
    if (append_json_scalar(out, v)) return;
    switch (v.type()) {
    case json::value_t::object: {
        const auto& obj = v.get_ref<const json::object_t&>();
        if (obj.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : obj) {
            if (!first) out += ",\n";
            first = false;
            write_member(out, key, value, current + 2);
        }
        out.push_back('\n');
        indent(out, current);
        out.push_back('}');
        return;
    }
    case json::value_t::array: {
        const auto& arr = v.get_ref<const json::array_t&>();
        if (arr.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& item : arr) {
            if (!first) out += ",\n";
            first = false;
            indent(out, current + 2);
            write_value(out, item, current + 2);
        }
        out.push_back('\n');
        indent(out, current);
        out.push_back(']');
        return;
    }
    default: return;
    }
}

}  // namespace

std::optional<json> parse_state_json(std::string_view text)
{
    json doc;
    if (!StateReader(text).read(doc)) return std::nullopt;
    return doc;
}

void dump_state_json(std::string& out, const json& doc)
{
    write_value(out, doc, 0);
}

void dump_state_json(std::string& out, const json& doc, const std::vector<std::pair<std::string, json>>& overrides)
{
    if (overrides.empty()) {
        write_value(out, doc, 0);
        return;
    }
    if (!doc.is_object()) {
        json copy = doc;  // small or wrong anyway; behaves as assigning the members would
        for (const auto& [k, v] : overrides) copy[k] = v;
        write_value(out, copy, 0);
        return;
    }
    // The top level in sorted order with the overrides merged in; nothing below it is copied.
    const auto& obj = doc.get_ref<const json::object_t&>();
    std::vector<std::pair<std::string_view, const json*>> members;
    members.reserve(obj.size() + overrides.size());
    for (const auto& [k, v] : obj) members.emplace_back(k, &v);
    for (const auto& [k, v] : overrides) {
        auto it = std::lower_bound(members.begin(), members.end(), std::string_view(k),
                                   [](const auto& m, std::string_view key) { return m.first < key; });
        if (it != members.end() && it->first == k) it->second = &v;
        else members.insert(it, {k, &v});
    }
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ",\n";
        write_member(out, members[i].first, *members[i].second, 2);
    }
    out += "\n}";
}

}  // namespace sortwell
