#include "core/state_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sortwell {

namespace {

// --- parsing ------------------------------------------------------------------------------

// Builds the document like the library's own DOM parser, except that object members are
// appended at the end (constant time for keys that arrive in sorted order, as ours do) and
// strings are moved out of the lexer instead of copied.
class AppendingDomBuilder final : public nlohmann::json_sax<json> {
public:
    explicit AppendingDomBuilder(json& root) : root_(root) {}

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool v) override { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
    bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) override
    {
        stack_.push_back(put(json::value_t::object));
        return true;
    }
    bool key(string_t& k) override
    {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override
    {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        stack_.push_back(put(json::value_t::array));
        return true;
    }
    bool end_array() override
    {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    template <class V>
    json* put(V&& v)
    {
        if (stack_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& arr = *parent.get_ptr<json::array_t*>();
            arr.emplace_back(std::forward<V>(v));
            return &arr.back();
        }
        auto& obj = *parent.get_ptr<json::object_t*>();
        auto it = obj.emplace_hint(obj.end(), std::move(key_), nullptr);
        it->second = json(std::forward<V>(v));  // a repeated key: the last value wins
        return &it->second;
    }

    json& root_;
    std::vector<json*> stack_;
    std::string key_;
};

// --- writing ------------------------------------------------------------------------------

void indent(std::string& out, unsigned n)
{
    out.append(n, ' ');
}

// Length of the valid UTF-8 sequence at s[i] (the rules of the library's own decoder: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(k);
        return k < s.size() && b >= lo && b <= hi;
    };
    unsigned c = byte(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// Whether any of the eight bytes in `w` is a control character, '"', '\\' or not ASCII. It may
// say yes for a plain byte next to such a byte, never no when one is there.
bool needs_care(std::uint64_t w)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t low = (w - ones * 0x20) & ~w;
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((low | is_quote | is_backslash | w) & highs) != 0;
}

void write_string(std::string& out, std::string_view s)
{
    const std::size_t start = out.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the pending stretch of bytes that need no escape
    for (std::size_t i = 0; i < s.size();) {
        // Keys and values are mostly plain ASCII: pass over them eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (needs_care(w)) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // Not UTF-8: let the library write its replacement characters exactly as it does.
                out.resize(start);
                out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
                return;
            }
            i += n;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
        }
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void write_value(std::string& out, const json& v, unsigned current);

void write_member(std::string& out, std::string_view key, const json& value, unsigned at)
{
    indent(out, at);
    write_string(out, key);
    out += ": ";
    write_value(out, value, at);
}

void write_value(std::string& out, const json& v, unsigned current)
{
    switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        std::array<char, 24> buf{};
        auto res = v.is_number_unsigned() ? std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::uint64_t>())
                                          : std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::int64_t>());
        out.append(buf.data(), res.ptr);
        return;
    }
    case json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
            out += "null";
            return;
        }
        // The library's own shortest round-trip form, so files look the same either way.
        std::array<char, 64> buf{};
        char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
        out.append(buf.data(), end);
        return;
    }
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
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
    default: out += v.dump(); return;  // binary and discarded values never come from JSON text
    }
}

}  // namespace

std::optional<json> parse_state_json(std::string_view text)
{
    json doc;
    AppendingDomBuilder builder(doc);
    try {
        if (!json::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
