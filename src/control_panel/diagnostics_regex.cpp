/*
 * Wraps compiled PCRE2 patterns for searching and replacing in byte strings. A pattern is compiled
 * once and then only read; each search borrows the calling thread's match data, and replacing is a
 * loop of searches. The matches handed out are views into the searched text, so that text must
 * outlive them and stay unchanged.
 */
#include "control_panel/diagnostics_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "core/per_thread.h"

namespace sortwell::diagnostics {

namespace {

// Generous for the short patterns used here, small enough that a pathological input gives up
// quickly.
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;
constexpr uint32_t HEAP_LIMIT_KIB = 20'000;

// Match data and JIT stack per thread, shared by every pattern.
struct MatchResources {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;
    MatchResources()
    {
        context = pcre2_match_context_create(nullptr);
        // Room for eight offset pairs: the whole match and groups 1 to 7, of which Match exposes
        // the first four.
        data = pcre2_match_data_create(8, nullptr);
        if (!context || !data) throw std::bad_alloc();
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_depth_limit(context, DEPTH_LIMIT);
        pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
        // A missing JIT stack is not an error: matching then runs without a stack of its own
        // assigned.
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~MatchResources()
    {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    MatchResources(const MatchResources&) = delete;
    MatchResources& operator=(const MatchResources&) = delete;
};

MatchResources& resources()
{
    static PerThread<MatchResources> r;
    return r.get();
}

}  // namespace

Pattern::Pattern(std::string_view pattern, bool caseless)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          caseless ? PCRE2_CASELESS : 0, &error, &offset, nullptr);
    if (!code_) throw std::logic_error("diagnostics pattern does not compile: " + std::string(pattern));
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves if JIT is absent
}

Pattern::~Pattern() { pcre2_code_free(code_); }

Pattern::Result Pattern::search(std::string_view text, std::size_t offset, Match& m) const
{
    MatchResources& r = resources();
    // The whole text is passed with an offset, not a substring, so that \b and ^ still see the
    // byte before the offset.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, r.data, r.context);
    if (rc == PCRE2_ERROR_NOMATCH) return Result::NotFound;
    // Any error other than "no match" is reported as Limit, so callers fail closed on it too.
    if (rc < 0) return Result::Limit;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(r.data);
    const int pairs = static_cast<int>(pcre2_get_ovector_count(r.data));
    m = Match{};
    m.whole = text.substr(ov[0], ov[1] - ov[0]);
    for (int g = 1; g < pairs && g <= 4; ++g) {
        // rc is one more than the highest group that was set; pairs from there on hold nothing
        // usable, and those groups stay empty.
        if (ov[2 * g] == PCRE2_UNSET || g >= rc) continue;
        m.groups[g - 1] = text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    return Result::Found;
}

bool Pattern::replace_all(std::string_view text, std::string& out,
                          const std::function<void(const Match&, std::string&)>& replace) const
{
    std::size_t offset = 0;
    std::size_t copied = 0;
    Match m;
    while (offset <= text.size()) {
        const Result r = search(text, offset, m);
        if (r == Result::Limit) return false;
        if (r == Result::NotFound) break;
        const std::size_t begin = static_cast<std::size_t>(m.whole.data() - text.data());
        const std::size_t end = begin + m.whole.size();
        out.append(text.substr(copied, begin - copied));
        replace(m, out);
        copied = end;
        // `copied` stays at `end`, so the byte stepped over after an empty match is still copied
        // later. At the end of the text the offset passes size() and the loop stops.
        offset = end > begin ? end : end + 1;  // an empty match moves on by one byte
    }
    out.append(text.substr(copied));
    return true;
}

}  // namespace sortwell::diagnostics
