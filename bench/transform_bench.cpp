// Converting a Graph message whose HTML body is large (a newsletter, a pasted report) or hostile
// (thousands of "<" with no ">"): both must stay linear in the body size.

#include <benchmark/benchmark.h>

#include <string>

#include "core/config_view.h"
#include "graph/html_text.h"
#include "graph/transform.h"

using namespace sortwell;
using namespace sortwell::graph;

namespace {

// Rows are added while the text is shorter than `size`, so for the sizes used here the body ends
// up longer than asked by less than one row plus the closing tags.
std::string html_body(size_t size)
{
    // Attributes, an entity, a tab and runs of blanks take turns, so the conversion meets more
    // than plain text.
    static const char* rows[] = {
        "<tr><td class=\"item\">Order line 4711, quantity 12 &amp; unit price 4.50 EUR</td></tr>\n",
        "<p style=\"margin:0\">Thank you for your message about the delivery schedule.</p>\n",
        "<div>\t<a href=\"https://example.com/track?id=8812\">Track   your parcel</a>  </div>\n",
    };
    std::string html = "<html><body><table>\n";
    for (size_t i = 0; html.size() < size; ++i) html += rows[i % std::size(rows)];
    return html + "</table></body></html>";
}

ojson message_with(std::string body)
{
    return ojson{{"id", "AAMk1"},
                 {"subject", "Report"},
                 {"from", {{"emailAddress", {{"address", "cust@example.com"}}}}},
                 {"body", {{"contentType", "html"}, {"content", std::move(body)}}}};
}

void BM_ReadGraphMessageHtml(benchmark::State& state)
{
    // Built before the loop, so only the conversion is timed.
    const ojson message = message_with(html_body(static_cast<size_t>(state.range(0))));
    const ExtractionView no_extraction;
    for (auto _ : state) benchmark::DoNotOptimize(read_graph_message(message, no_extraction));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The sizes are 102.4 times apart: linear work takes about 102 times as long on the larger body,
// quadratic work about 10,000 times.
BENCHMARK(BM_ReadGraphMessageHtml)->Arg(20 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_HtmlToTextUnclosedTags(benchmark::State& state)
{
    // Searching for ">" to the end of the text from each "<" would take about n²/2 steps, some 2.2
    // million million for 2 MiB.
    const std::string hostile(static_cast<size_t>(state.range(0)), '<');
    for (auto _ : state) benchmark::DoNotOptimize(html_to_text(hostile));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HtmlToTextUnclosedTags)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
