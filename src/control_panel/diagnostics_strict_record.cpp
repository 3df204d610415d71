/*
 * Reads one JSON line into a flat list of nodes and writes the redacted form from that list. write
 * first runs scan, which checks the whole grammar and fills tape_ in text order, and then redact,
 * which starts at node 0. For each member name rule_for picks a rule and apply_rule carries it
 * out, going back to redact for nested values. Nodes hold offsets into s_ or an index into pool_,
 * so the caller's text must stay alive until write returns. The buffers are members reused from
 * line to line, so one object handles one call at a time.
 */
#include "control_panel/diagnostics_strict_record.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "control_panel/diagnostics_strict_vocabulary.h"
#include "control_panel/diagnostics_text.h"
#include "core/json_text.h"
#include "core/text.h"

namespace sortwell::diagnostics::strict {

namespace {

// Thrown by the reading half and caught in write alone. Reading ends before the first byte is
// written, so a refused line leaves the output as it was.
struct Refused {};

// Objects with more members than this find repeated names through a hash table.
constexpr std::size_t SMALL_OBJECT = 32;

bool digit(char c) { return c >= '0' && c <= '9'; }

// FNV-1a over the bytes. The hash only speeds up the search for a repeated name: members_of
// compares the names too, so two names with the same hash stay separate.
std::uint64_t hash_of(std::string_view s)
{
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

void spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

void quoted(std::string& out, std::string_view text)
{
    // Only texts of the vocabulary are written, none of which needs an escape.
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

constexpr std::string_view REDACTED_VALUE = "\"[redacted]\"";

}  // namespace

// --- reading ----------------------------------------------------------------------------------

void RecordWriter::scan(std::string_view line)
{
    s_ = line;
    i_ = 0;
    tape_.clear();
    // Only the count is reset. The strings stay in pool_ and scan_string clears each one when it
    // takes it again, so their memory is reused.
    pool_used_ = 0;
    // The library skips a byte-order mark at the very start.
    if (s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0) i_ = 3;
    skip_space();
    // The outermost value has depth 1, so exactly MAX_DEPTH nested containers are still accepted.
    scan_value(1);
    skip_space();
    if (i_ == s_.size()) return;
    // The library takes a NUL byte for the end of its input; the depth check made before parsing
    // saw the rest of the line too.
    if (s_[i_] != '\0' || nested_deeper_than(s_.substr(i_), MAX_DEPTH)) throw Refused{};
}

void RecordWriter::skip_space()
{
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

// The first byte decides the kind of value. The end of the text and any unexpected byte fall to
// scan_number, which refuses them because it finds no digit.
void RecordWriter::scan_value(int depth)
{
    switch (peek()) {
    case '{': scan_container(depth, true); break;
    case '[': scan_container(depth, false); break;
    case '"': scan_string(); break;
    case 't': scan_literal("true", Node::True); break;
    case 'f': scan_literal("false", Node::False); break;
    case 'n': scan_literal("null", Node::Null); break;
    default: scan_number(); break;
    }
}

void RecordWriter::scan_container(int depth, bool object)
{
    if (depth > MAX_DEPTH) throw Refused{};
    // The container's node goes on the tape before its contents, and its end and next are filled
    // in afterwards. It is kept as an index because pushing the inner nodes may move the storage.
    // For [1,[2]] the tape is Array, Number, Array, Number with next values 4, 2, 4, 4.
    const std::size_t at = tape_.size();
    tape_.push_back({object ? Node::Object : Node::Array, false, static_cast<std::uint32_t>(i_), 0, 0});
    const char close = object ? '}' : ']';
    ++i_;
    skip_space();
    if (peek() == close) {
        ++i_;
    } else {
        for (;;) {
            if (object) {
                if (peek() != '"') throw Refused{};
                scan_string();
                skip_space();
                if (peek() != ':') throw Refused{};
                ++i_;
                skip_space();
            }
            scan_value(depth + 1);
            skip_space();
            const char c = peek();
            // peek returns '\0' at the end of the text as well, so the end is tested before i_
            // moves on. i_ thus never passes s_.size(), which the unsigned subtractions elsewhere
            // rely on.
            if (i_ >= s_.size()) throw Refused{};
            ++i_;
            if (c == close) break;
            if (c != ',') throw Refused{};
            // The loop goes round only after a comma, so another entry must follow. [1,] is
            // refused when scan_number meets the bracket, and {"a":1,} when the test for a quote
            // fails.
            skip_space();
        }
    }
    tape_[at].end = static_cast<std::uint32_t>(i_);
    tape_[at].next = static_cast<std::uint32_t>(tape_.size());
}

// Starts on the opening quote and ends just after the closing one. A string without escapes is not
// copied: its node only marks the range in s_.
void RecordWriter::scan_string()
{
    const std::size_t start = ++i_;
    std::size_t run = start;  // the text not yet copied when there are escapes
    std::string* decoded = nullptr;
    const std::size_t n = s_.size();
    for (;;) {
        // Eight bytes are skipped at a time while needs_care reports nothing. Skipped bytes get no
        // other check, so it has to report quotes, backslashes, control bytes and bytes from 0x80
        // up, which the code below handles singly. memcpy allows the read at any alignment.
        while (n - i_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s_.data() + i_, 8);
            if (needs_care(w)) break;
            i_ += 8;
        }
        if (i_ >= n) throw Refused{};
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') break;
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(s_, i_);
            if (len == 0) throw Refused{};
            i_ += len;
            continue;
        }
        if (c < 0x20) throw Refused{};
        if (c != '\\') {
            ++i_;
            continue;
        }
        if (!decoded) {
            // Taking a pool string by growing the deque leaves references to the earlier strings
            // valid.
            if (pool_used_ == pool_.size()) pool_.emplace_back();
            decoded = &pool_[pool_used_++];
            decoded->clear();
        }
        // Copies the plain text since the last escape, then decodes the escape and restarts the
        // run after it. For a\tb this appends a, then a tab, and the b is appended after the loop.
        decoded->append(s_.data() + run, i_ - run);
        ++i_;
        scan_escape(*decoded);
        run = i_;
    }
    Node node{Node::String, decoded != nullptr, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i_), 0};
    if (decoded) {
        decoded->append(s_.data() + run, i_ - run);
        // In a decoded string begin becomes the index in pool_ and no longer a place in the text;
        // text_of tells the two apart by the flag.
        node.begin = static_cast<std::uint32_t>(pool_used_ - 1);
    }
    ++i_;
    node.next = static_cast<std::uint32_t>(tape_.size() + 1);
    tape_.push_back(node);
}

// Called with i_ just after the backslash. Appends the decoded bytes and leaves i_ after the whole
// escape, including both halves of a surrogate pair.
void RecordWriter::scan_escape(std::string& decoded)
{
    const char c = peek();
    if (i_ >= s_.size()) throw Refused{};
    ++i_;
    switch (c) {
    case '"': decoded.push_back('"'); return;
    case '\\': decoded.push_back('\\'); return;
    case '/': decoded.push_back('/'); return;
    case 'b': decoded.push_back('\b'); return;
    case 'f': decoded.push_back('\f'); return;
    case 'n': decoded.push_back('\n'); return;
    case 'r': decoded.push_back('\r'); return;
    case 't': decoded.push_back('\t'); return;
    case 'u': break;
    default: throw Refused{};
    }
    int code = hex4();
    // A low surrogate cannot come first, and a negative code means that four hex digits were not
    // found.
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) throw Refused{};
    if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') throw Refused{};
        i_ += 2;
        const int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) throw Refused{};
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(decoded, code);
}

// Reads exactly four hex digits and moves i_ past them, or returns -1. The position after a
// failure does not matter, since scan_escape refuses the line.
int RecordWriter::hex4()
{
    if (s_.size() - i_ < 4) return -1;
    int code = 0;
    for (int k = 0; k < 4; ++k) {
        const char h = s_[i_++];
        int v;
        if (h >= '0' && h <= '9') v = h - '0';
        else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
        else return -1;
        code = code * 16 + v;
    }
    return code;
}

// Only the word itself is compared. In truex the x is left over and refused by the caller, which
// expects a comma, a closing bracket or the end.
void RecordWriter::scan_literal(std::string_view word, Node::Type type)
{
    if (s_.substr(i_, word.size()) != word) throw Refused{};
    tape_.push_back({type, false, static_cast<std::uint32_t>(i_), static_cast<std::uint32_t>(i_ + word.size()),
                     static_cast<std::uint32_t>(tape_.size() + 1)});
    i_ += word.size();
}

// The library's number grammar and types: an integer without fraction or exponent is unsigned
// without a sign and signed with one, and a double when it does not fit 64 bits; a double too
// large is refused, one too small is zero.
void RecordWriter::scan_number()
{
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (i_ >= s_.size() || !digit(s_[i_])) throw Refused{};
    const std::size_t int_start = i_;
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller refuses the
    // 1 that follows.
    if (s_[i_] == '0') ++i_;
    else
        while (i_ < s_.size() && digit(s_[i_])) ++i_;
    const std::size_t int_end = i_;
    bool integral = true;
    if (peek() == '.') {
        ++i_;
        if (i_ >= s_.size() || !digit(s_[i_])) throw Refused{};
        while (i_ < s_.size() && digit(s_[i_])) ++i_;
        integral = false;
    }
    const std::size_t mantissa_end = i_;
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        if (i_ >= s_.size() || !digit(s_[i_])) throw Refused{};
        while (i_ < s_.size() && digit(s_[i_])) ++i_;
        integral = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    bool fits = false;
    // The parse only finds out whether the integer fits; the value is read again from the text if
    // a rule needs it. 18446744073709551615 fits, while one more overflows and is tried as a
    // double below.
    if (integral) {
        if (negative) {
            std::int64_t v = 0;
            fits = std::from_chars(first, last, v).ec == std::errc{};
        } else {
            std::uint64_t v = 0;
            fits = std::from_chars(first, last, v).ec == std::errc{};
        }
    }
    if (!fits) {
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Huge or tiny: from the place of the first significant digit and the exponent.
            std::int64_t lead = 0;
            // lead is the power of ten of the first significant digit. 123 has three integer
            // digits, so lead is 2. In 0.001 the skipping stops at the 1, three places after
            // int_end, so lead is -3.
            if (s_[int_start] != '0') {
                lead = static_cast<std::int64_t>(int_end - int_start) - 1;
            } else {
                std::size_t q = int_end + 1;
                while (q < mantissa_end && s_[q] == '0') ++q;
                lead = -static_cast<std::int64_t>(q - int_end);
            }
            std::int64_t exponent = 0;
            std::size_t q = mantissa_end;
            if (q < i_) {
                ++q;
                const bool minus = s_[q] == '-';
                if (s_[q] == '+' || s_[q] == '-') ++q;
                // The cap keeps a very long exponent from overflowing: 2^58 * 10 + 9 still fits a
                // signed 64-bit integer.
                for (; q < i_; ++q) exponent = std::min<std::int64_t>(exponent * 10 + (s_[q] - '0'), std::int64_t{1} << 58);
                if (minus) exponent = -exponent;
            }
            // from_chars reports too large and too small with the same error, and the sign of the
            // sum separates them. 1e400 gives 0 + 400 and is refused; 0.001e-400 gives -3 - 400
            // and is kept as a number.
            if (lead + exponent >= 0) throw Refused{};
        } else if (r.ec != std::errc{}) {
            throw Refused{};
        }
    }
    tape_.push_back({Node::Number, fits, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i_),
                     static_cast<std::uint32_t>(tape_.size() + 1)});
}

// --- writing ----------------------------------------------------------------------------------

std::string_view RecordWriter::text_of(std::uint32_t node) const
{
    const Node& n = tape_[node];
    if (n.flag) return pool_[n.begin];
    return s_.substr(n.begin, n.end - n.begin);
}

// The returned list belongs to its level and is overwritten by the next call for that level.
// Callers therefore pass level + 1 when they go deeper, and the deque keeps their reference valid
// while levels are added.
std::vector<RecordWriter::Member>& RecordWriter::members_of(std::uint32_t node, std::size_t level)
{
    while (members_.size() <= level) members_.emplace_back();
    std::vector<Member>& members = members_[level];
    members.clear();
    const std::uint32_t end = tape_[node].next;
    std::unordered_map<std::string_view, std::size_t> index;  // only for large objects
    // A name is a String node and takes one place, so its value is at k + 1 and the next name is
    // where that value's next points.
    for (std::uint32_t k = node + 1; k < end; k = tape_[k + 1].next) {
        const std::string_view name = text_of(k);
        const std::uint64_t h = hash_of(name);
        std::size_t found = members.size();
        if (members.size() < SMALL_OBJECT) {
            for (std::size_t m = 0; m < members.size(); ++m)
                if (members[m].hash == h && members[m].name == name) {
                    found = m;
                    break;
                }
        } else {
            // The table is filled from the list when the first name after SMALL_OBJECT distinct
            // ones arrives, and then kept in step with it.
            if (index.empty())
                for (std::size_t m = 0; m < members.size(); ++m) index.emplace(members[m].name, m);
            const auto it = index.find(name);
            if (it != index.end()) found = it->second;
            else index.emplace(name, members.size());
        }
        // {"a":1,"b":2,"a":3} gives a with the node of 3, followed by b.
        if (found < members.size()) members[found].value = k + 1;
        else members.push_back({name, h, k + 1});
    }
    return members;
}

bool RecordWriter::write(std::string_view line, std::size_t indent, std::string& out)
{
    try {
        scan(line);
    } catch (const Refused&) {
        return false;
    }
    // A successful scan has pushed at least one node, and node 0 is the outermost value.
    redact(0, indent, 0, out);
    return true;
}

// Any value: arrays and objects are walked, everything else is redacted.
void RecordWriter::redact(std::uint32_t node, std::size_t indent, std::size_t level, std::string& out)
{
    const Node& n = tape_[node];
    if (n.type == Node::Object) {
        redact_object(node, indent, level, out);
        return;
    }
    if (n.type != Node::Array) {
        out.append(REDACTED_VALUE);
        return;
    }
    const std::uint32_t end = n.next;
    // A container whose next is the node right after it has nothing inside.
    if (node + 1 == end) {
        out.append("[]");
        return;
    }
    out.append("[\n");
    // Following next steps over everything nested in an element, so the loop visits direct
    // elements only.
    for (std::uint32_t k = node + 1; k < end; k = tape_[k].next) {
        if (k != node + 1) out.append(",\n");
        spaces(out, indent + 2);
        redact(k, indent + 2, level + 1, out);
    }
    out.push_back('\n');
    spaces(out, indent);
    out.push_back(']');
}

void RecordWriter::redact_object(std::uint32_t node, std::size_t indent, std::size_t level, std::string& out)
{
    const std::vector<Member>& members = members_of(node, level);
    while (slots_.size() <= level) slots_.emplace_back();
    std::vector<Slot>& slots = slots_[level];
    slots.clear();
    // Counts names without a rule, after repeated names have been merged.
    // {"messageId":1,"message_id":2,"foo":3} gives one message_id field and "omitted_fields": 1;
    // the count is written, but not the name foo.
    std::int64_t omitted = 0;
    for (const Member& m : members) {
        const KeyRule* rule = rule_for(m.name);
        if (!rule) {
            ++omitted;
            continue;
        }
        // Two names with one canonical form: the first place, the later value.
        auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.rule == rule; });
        if (it != slots.end()) it->value = m.value;
        else slots.push_back({rule, m.value});
    }
    if (slots.empty() && omitted == 0) {
        out.append("{}");
        return;
    }
    out.append("{\n");
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (k > 0) out.append(",\n");
        spaces(out, indent + 2);
        // The canonical spelling is written instead of the name from the line, so no text of the
        // input gets out through a key.
        quoted(out, slots[k].rule->canonical);
        out.append(": ");
        apply_rule(*slots[k].rule, slots[k].value, indent + 2, level + 1, out);
    }
    if (omitted > 0) {
        if (!slots.empty()) out.append(",\n");
        spaces(out, indent + 2);
        out.append("\"omitted_fields\": ").append(std::to_string(omitted));
    }
    out.push_back('\n');
    spaces(out, indent);
    out.push_back('}');
}

// A case that accepts the value writes it and returns. A break means the value has the wrong type
// or is not allowed, and leads to the redacted text at the end.
void RecordWriter::apply_rule(const KeyRule& rule, std::uint32_t node, std::size_t indent, std::size_t level,
                              std::string& out)
{
    const Node& n = tape_[node];
    switch (rule.rule) {
    case Rule::Sensitive: out.append(REDACTED_VALUE); return;
    case Rule::Number: {
        // The flag is set only for integers that fit 64 bits, so fractions and exponents are
        // redacted, and the from_chars calls below cannot fail.
        if (n.type != Node::Number || !n.flag) break;
        const char* first = s_.data() + n.begin;
        const char* last = s_.data() + n.end;
        // The sign selects the same type that scan_number tested with. The number is written
        // afresh from its value, so -0 comes out as 0.
        if (*first == '-') {
            std::int64_t v = 0;
            std::from_chars(first, last, v);
            if (v < -NUMBER_BOUND) break;
            out.append(std::to_string(v));
        } else {
            std::uint64_t v = 0;
            std::from_chars(first, last, v);
            if (v > static_cast<std::uint64_t>(NUMBER_BOUND)) break;
            out.append(std::to_string(v));
        }
        return;
    }
    case Rule::Boolean:
        if (n.type == Node::True) out.append("true");
        else if (n.type == Node::False) out.append("false");
        else break;
        return;
    case Rule::Enumerated:
        if (n.type != Node::String || !enumerated_allows(rule, text_of(node))) break;
        quoted(out, text_of(node));
        return;
    case Rule::Reason: {
        if (n.type != Node::String) break;
        const auto category = reason_category(text_of(node));
        if (!category) break;
        quoted(out, *category);
        return;
    }
    case Rule::Code:
        if (n.type != Node::String || !is_graph_code(text_of(node))) break;
        quoted(out, text_of(node));
        return;
    case Rule::Error: {
        // A value that is not a string also gives an object, with details_omitted as its category.
        // The text itself is never copied, only the status number.
        const auto status = n.type == Node::String ? graph_error_status(text_of(node)) : std::nullopt;
        out.append("{\n");
        spaces(out, indent + 2);
        if (status) {
            out.append("\"category\": \"graph_error\",\n");
            spaces(out, indent + 2);
            out.append("\"http_status\": ").append(std::to_string(*status));
        } else {
            out.append("\"category\": \"details_omitted\"");
        }
        out.push_back('\n');
        spaces(out, indent);
        out.push_back('}');
        return;
    }
    case Rule::Map: {
        // An array is still walked by redact, and a plain value is redacted.
        if (n.type != Node::Object) {
            redact(node, indent, level, out);
            return;
        }
        // The customer's names are dropped; the entries are numbered in order.
        const std::vector<Member>& members = members_of(node, level);
        if (members.empty()) {
            out.append("{}");
            return;
        }
        out.append("{\n");
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (k > 0) out.append(",\n");
            spaces(out, indent + 2);
            out.append("\"entry_").append(std::to_string(k + 1)).append("\": ");
            // The value goes to redact and not to apply_rule, as its name is dropped and selects
            // no rule.
            redact(members[k].value, indent + 2, level + 1, out);
        }
        out.push_back('\n');
        spaces(out, indent);
        out.push_back('}');
        return;
    }
    case Rule::Container: redact(node, indent, level, out); return;
    case Rule::Days: {
        if (n.type != Node::Array) break;
        bool any = false;
        // Entries that are not recognised days are left out without a count. The opening bracket
        // is written with the first accepted day, so a list without one becomes [].
        for (std::uint32_t k = node + 1; k < n.next; k = tape_[k].next) {
            if (tape_[k].type != Node::String || !is_day(text_of(k))) continue;
            out.append(any ? ",\n" : "[\n");
            any = true;
            spaces(out, indent + 2);
            quoted(out, text_of(k));
        }
        if (!any) {
            out.append("[]");
            return;
        }
        out.push_back('\n');
        spaces(out, indent);
        out.push_back(']');
        return;
    }
    case Rule::ClockTime:
        if (n.type != Node::String || !is_clock_time(text_of(node))) break;
        quoted(out, text_of(node));
        return;
    }
    out.append(REDACTED_VALUE);
}

}  // namespace sortwell::diagnostics::strict
