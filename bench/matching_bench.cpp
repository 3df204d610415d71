// Keyword matching and customer-address extraction on message bodies of ordinary and extreme
// size: one message against 40 rules of five keywords each, none of which matches, so every
// keyword is searched through the whole text.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/config_view.h"
#include "core/matching.h"
#include "core/message_json.h"

using namespace sortwell;

namespace {

std::string html_body(size_t size)
{
    static const char* rows[] = {
        "<tr><td class=\"item\">Order line 4711, quantity 12 &amp; unit price 4.50 EUR</td></tr>\n",
        "<p style=\"margin:0;font-family:Calibri,sans-serif\">Thank you for your message about the "
        "delivery schedule. Our team will get back to you shortly.</p>\n",
        "<div><a href=\"https://example.com/track?id=8812&amp;ref=mail\">Track your parcel</a></div>\n",
        "<td>Kind regards / Mit freundlichen Gr&uuml;&szlig;en, the customer service team</td>\n",
    };
    std::string html = "<html><head><style>p{color:#333}</style></head><body><table>\n";
    for (size_t i = 0; html.size() < size; ++i) html += rows[i % std::size(rows)];
    html += "</table><p>Sent from the web form. Reply to jo.bloggs@customer-mail.example</p></body></html>";
    return html;
}

// 200 distinct two-word phrases, none of them in the body. No digits: those would make the
// search look faster than it is on real keywords.
ojson keyword_lists()
{
    static const char* first[] = {"overdue", "urgent", "final", "annual", "disputed",
                                  "missing", "late", "second", "legal", "formal"};
    static const char* second[] = {"invoice", "refund", "chargeback", "VAT return", "Rückruf",
                                   "complaint", "warranty claim", "cancellation", "payroll", "R&D",
                                   "sales and marketing", "notice", "subpoena", "GDPR request",
                                   "data breach", "insurance", "tender", "purchase order", "credit note",
                                   "remittance"};
    ojson lists = ojson::array();
    for (int rule = 0; rule < 40; ++rule) {
        ojson list = ojson::array();
        for (int k = 0; k < 5; ++k) {
            int i = rule * 5 + k;
            list.push_back(std::string(first[i / 20]) + " " + second[i % 20]);
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

InboxMessage html_message(size_t size)
{
    return engine_message_from_json({{"subject", "RE: Your enquiry about delivery"},
                                     {"bodyPreview", "Thank you for your message about the delivery schedule."},
                                     {"from", {{"emailAddress", {{"address", "forms@site.example"}}}}},
                                     {"body", {{"contentType", "html"}, {"content", html_body(size)}}}});
}

// The engine's work per message: normalise the full text once, then try every rule's list.
void BM_KeywordRulesOnFullText(benchmark::State& state)
{
    const InboxMessage message = html_message(static_cast<size_t>(state.range(0)));
    const ojson lists = keyword_lists();
    for (auto _ : state) {
        auto text = PreparedText::from_normalised(full_text(message));
        int matched = 0;
        for (const auto& list : lists) matched += !matched_keyword(text, list).empty();
        if (matched != 0) state.SkipWithError("a keyword matched");
        benchmark::DoNotOptimize(matched);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KeywordRulesOnFullText)->Arg(2 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

// The 40 lists alone, against a text prepared beforehand.
void BM_KeywordRulesPrepared(benchmark::State& state)
{
    const auto text = PreparedText::from_normalised(full_text(html_message(static_cast<size_t>(state.range(0)))));
    const ojson lists = keyword_lists();
    for (auto _ : state) {
        int matched = 0;
        for (const auto& list : lists) matched += !matched_keyword(text, list).empty();
        if (matched != 0) state.SkipWithError("a keyword matched");
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_KeywordRulesPrepared)->Arg(2 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

// Extraction that has to read the whole 2 MB body to find the address at its end.
void BM_ExtractCustomerAddress(benchmark::State& state)
{
    const InboxMessage message = html_message(2 * 1024 * 1024);
    ojson config = {{"extract_sticky", {{"enabled", true}, {"only_if_sender_contains", {"forms@site.example"}}}}};
    if (state.range(0) == 1) {
        // A configured pattern goes through the regex engine.
        config["extract_sticky"]["regex"] = "(?:" + std::string(DEFAULT_ADDRESS_PATTERN) + ")";
    }
    const ExtractionView extraction = extraction_view(config);
    for (auto _ : state) {
        auto address = customer_address(message, extraction);
        if (address != "jo.bloggs@customer-mail.example") state.SkipWithError("wrong address");
        benchmark::DoNotOptimize(address);
    }
    state.SetLabel(state.range(0) == 1 ? "configured regex" : "built-in pattern");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 1024 * 1024);
}
BENCHMARK(BM_ExtractCustomerAddress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
