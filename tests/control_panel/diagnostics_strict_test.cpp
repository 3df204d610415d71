/*
 * Checks the strict redaction, which keeps a value when its key is known and the value passes that
 * key's rule, and otherwise masks it, summarises it or counts it as omitted. The tests go from
 * parsed documents (redact_json) through error texts and single log lines to whole files
 * (safe_file_text), whose results are JSON whatever the input was. The last test compares two
 * routes for log records: RecordWriter, working from the raw line, and record_through_document,
 * which parses, redacts and indents. A rule changed in one route must be changed in the other.
 */
#include "control_panel/diagnostics_strict.h"

#include <optional>

#include <gtest/gtest.h>

#include "control_panel/diagnostics_strict_record.h"
#include "control_panel/diagnostics_text.h"

#include "support/temp_dir.h"

using sortwell::ojson;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

namespace sortwell::diagnostics::strict {
namespace {

// Throws on malformed text, so a typing error in a row ends the test instead of comparing a wrong
// value.
ojson j(const char* text) { return ojson::parse(text); }

// A known key keeps its place in the output, with its value kept, masked or summarised. Unknown
// keys vanish and are counted in omitted_fields at the end, so customer, notes and ts give ts and
// a count of 2. In maps keyed by people or addresses the keys are replaced by entry_1, entry_2 and
// so on, in input order.
TEST(DiagnosticsStrictTest, KeyRules)
{
    struct Row {
        const char* name;
        const char* in;
        const char* out;
    };
    // Numbers are kept up to 1000000000000 in either direction, and one more is masked. The row
    // with 18446744073709551615 guards the unsigned case: converted to a signed 64-bit integer it
    // would be -1 and pass the bound. Reasons are cut at the first colon or bar, so
    // FILTER:Newsletters leaves FILTER, and a category that is not accepted is masked. Clock times
    // need two-digit hours, so 9:00 is refused as 24:00 is. Unaccepted days are dropped from their
    // list without a count.
    const Row rows[] = {
        {"people map: names dropped, known fields kept, unknown counted",
         R"({"people": {"Amy Pond": {"name": "Amy Pond", "active": true, ".": 1}}})",
         R"({"people": {"entry_1": {"name": "[redacted]", "active": true, "omitted_fields": 1}}})"},
        {"map entries numbered in order",
         R"({"sticky": {"a@x.com": {"ts": 5}, "b@x.com": {"ts": 6}}})",
         R"({"sticky": {"entry_1": {"ts": 5}, "entry_2": {"ts": 6}}})"},
        {"map key holding a list is redacted like a container", R"({"rotate_registry": ["abc", {"ptr": 2}]})",
         R"({"rotate_registry": ["[redacted]", {"ptr": 2}]})"},
        {"number bounds", R"({"ts": true, "ptr": 1.5, "pid": 1000000000001, "passes": -5, "state_revision": 1000000000000})",
         R"({"ts": "[redacted]", "ptr": "[redacted]", "pid": "[redacted]", "passes": -5, "state_revision": 1000000000000})"},
        {"negative bound and big unsigned", R"({"ptr_before": -1000000000001, "ptr_after": 18446744073709551615})",
         R"({"ptr_before": "[redacted]", "ptr_after": "[redacted]"})"},
        {"booleans", R"({"dry_run": false, "enabled": "true", "active": 1})",
         R"({"dry_run": false, "enabled": "[redacted]", "active": "[redacted]"})"},
        {"enumerations", R"({"engine_state": "running", "mode": "paused", "type": "subject", "availability": 3, "cc_off_behaviour": "hold"})",
         R"({"engine_state": "running", "mode": "[redacted]", "type": "subject", "availability": "[redacted]", "cc_off_behaviour": "hold"})"},
        {"reasons keep the category only",
         R"({"reason": "FILTER:Newsletters", "matched_rule": "STICKY_THREAD|STICKY_SKIPPED_INACTIVE", "original_reason": "STAFF_REPLY_COPY"})",
         R"({"reason": "FILTER", "matched_rule": "STICKY_THREAD", "original_reason": "[redacted]"})"},
        {"graph codes", R"({"code": "ErrorAccessDenied", "details": {"code": "Something else"}})",
         R"({"code": "ErrorAccessDenied", "details": {"code": "[redacted]"}})"},
        {"days", R"({"days": ["mon", "funday", 3, "sun"]})", R"({"days": ["mon", "sun"]})"},
        {"days not a list", R"({"days": "mon"})", R"({"days": "[redacted]"})"},
        {"clock times", R"({"start": "9:00", "end": "23:59"})", R"({"start": "[redacted]", "end": "23:59"})"},
        {"clock time out of range", R"({"start": "24:00", "end": "12:60"})", R"({"start": "[redacted]", "end": "[redacted]"})"},
        {"keys are normalised to the canonical form",
         R"({"lastCheckedTs": 7, "Dry-Run": true, "clientId": "0f8fad5b-d9cb-469f-a165-70867728950e"})",
         R"({"last_checked_ts": 7, "dry_run": true, "client_id": "[redacted]"})"},
        {"sensitive keys whatever the value", R"({"subject": {"x": 1}, "refresh_token": ["a"], "name": null})",
         R"({"subject": "[redacted]", "refresh_token": "[redacted]", "name": "[redacted]"})"},
        {"containers recurse, text in them does not survive",
         R"({"azure": "tenant text", "decision": {"assignee": "Amy", "reason": "RR", "note": "x"}})",
         R"({"azure": "[redacted]", "decision": {"assignee": "[redacted]", "reason": "RR", "omitted_fields": 1}})"},
        {"error keys become summaries", R"({"last_error": "Graph sendMail error: 403 Forbidden", "message": 5})",
         R"({"last_error": {"category": "graph_error", "http_status": 403}, "message": {"category": "details_omitted"}})"},
        {"unknown keys counted only", R"({"customer": "x", "notes": [1], "ts": 3})", R"({"ts": 3, "omitted_fields": 2})"},
        {"top-level array and scalars", R"([{"ts": 1}, "text", 5, null])", R"([{"ts": 1}, "[redacted]", "[redacted]", "[redacted]"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing the dumps checks the order of the members as well as their values.
        EXPECT_EQ(redact_json(j(row.in)).dump(), j(row.out).dump());
    }
}

TEST(DiagnosticsStrictTest, ValuesNestedBeyondTheLimitAreRedactedWithoutRecursion)
{
    ojson deep = ojson::object();
    ojson* at = &deep;
    // Each step adds one member to the innermost object and moves on to the new value. The pointer
    // stays valid because the parent gets no further member, which could move its contents.
    for (int i = 0; i < 500; ++i) at = &((*at)["nested"] = ojson::object());
    (*at)["subject"] = "secret";
    const std::string out = redact_json(deep).dump();
    EXPECT_EQ(out.find("secret"), std::string::npos);
    // Output without the secret could also be empty or hold just a count, so the mask must be
    // there too.
    EXPECT_NE(out.find("[redacted]"), std::string::npos);
}

TEST(DiagnosticsStrictTest, ErrorSummary)
{
    struct Row {
        ojson value;
        int status;  // 0: details omitted
    };
    // A status is kept when the text starts with an accepted Graph operation and a three-digit
    // number from 100 to 599: 099, 600 and 4031 all fail. Text after the number is dropped. The
    // Engine issue prefix is accepted with the warning sign in front and refused without it, and
    // an operation outside the accepted ones, such as upload, gives no status even with a valid
    // number. Values that are not strings count as details omitted.
    const Row rows[] = {
        {"\xE2\x9A\xA0\xEF\xB8\x8F Engine issue: Graph sendMail error: 403 Forbidden", 403},
        {"Graph error: 429", 429},
        {"Graph patch subject error: 404\t{\"error\": {}}", 404},
        {"Graph mark-as-read error: 500 a@b.com", 500},
        {"Graph attachments error: 100", 100},
        {"Graph move error: 600 too high", 0},
        {"Graph error: 099", 0},
        {"Graph error: 4031", 0},
        {"Graph upload error: 403", 0},
        {"Engine issue: Graph error: 403", 0},
        {"Allocated folder not found for team@example.com", 0},
        {403, 0},
        {nullptr, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.dump());
        const ojson expected = row.status ? ojson{{"category", "graph_error"}, {"http_status", row.status}}
                                          : ojson{{"category", "details_omitted"}};
        EXPECT_EQ(error_summary(row.value), expected);
    }
}

TEST(DiagnosticsStrictTest, SupervisorAndConsoleLines)
{
    struct Row {
        const char* line;
        const char* event;  // nullptr: omitted
    };
    // The whole line has to fit: a timestamp with a four-digit year, an accepted event, then
    // optional pid and state fields. Those fields are checked but not returned, so pid=12a or
    // state=paused refuses the line although neither would show in the result.
    const Row supervisor[] = {
        {"2026-03-02 09:15:00 | START requested", "START requested"},
        {"2026-03-02 09:15:01 | START ok | pid=4242 | state=running", "START ok"},
        {"2026-03-02 09:15:01 | STOP ok | pid=None", "STOP ok"},
        {"2026-03-02 09:15:01 | STOP attempted but process still alive | state=error", "STOP attempted but process still alive"},
        {"2026-03-02 09:15:01 | RESTART requested | state=crashed", "RESTART requested"},
        {"2026-03-02 09:15:01 | START ok | pid=12a", nullptr},
        {"2026-03-02 09:15:01 | START ok | state=paused", nullptr},
        {"2026-03-02 09:15:01 | START ok by amy@example.com", nullptr},
        {"26-03-02 09:15:01 | START ok", nullptr},
        {"", nullptr},
    };
    for (const auto& row : supervisor) {
        SCOPED_TRACE(row.line);
        auto e = supervisor_event(row.line);
        if (!row.event) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e);
        // The timestamp "2026-03-02 09:15:00" takes the first 19 characters. The parentheses
        // around the object keep the commas in its braces from splitting the macro's arguments.
        EXPECT_EQ(*e, (ojson{{"timestamp", std::string(row.line).substr(0, 19)}, {"event", row.event}}));
    }

    // Console lines are matched in full, so a single blank after "No new emails." is enough to
    // refuse the line.
    const Row console[] = {
        {"Auth success", "Auth success"},
        {"LOGIN REQUIRED", "LOGIN REQUIRED"},
        {"No new emails.", "No new emails."},
        {"Sortwell engine stopped.", "Sortwell engine stopped."},
        {"Enter code: ABCD1234", nullptr},
        {"Subject: Invoice 42", nullptr},
        {"No new emails. ", nullptr},
    };
    for (const auto& row : console) {
        SCOPED_TRACE(row.line);
        auto e = console_event(row.line);
        if (!row.event) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, (ojson{{"event", row.event}}));
    }
    // A Graph error on the console gives the same summary as error_summary, not an event, and the
    // text after the status is lost.
    auto graph = console_event("\xE2\x9A\xA0\xEF\xB8\x8F Engine issue: Graph forward error: 401 token expired");
    ASSERT_TRUE(graph);
    EXPECT_EQ(*graph, (ojson{{"category", "graph_error"}, {"http_status", 401}}));
}

TEST(DiagnosticsStrictTest, SafeFileText)
{
    // The two notices differ in meaning: this one stands for a file that is missing, does not
    // parse or is not UTF-8, the next for content that was read but is not accepted.
    const std::string omitted = "{\n  \"content\": \"[omitted: unreadable or malformed]\"\n}\n";
    const std::string redacted = "{\n  \"content\": \"[redacted]\"\n}\n";
    std::string deep_line(100000, '[');
    struct Row {
        const char* name;
        const char* file;
        std::string content;
        std::string expected;
    };
    // In a .jsonl file a line that does not parse, is empty or is nested too deeply adds one to
    // omitted_records, and the other lines survive. A byte that is not UTF-8 refuses the whole
    // file, even though the line before it is good. The newline at the end of the last line does
    // not start another record, so "not json" with its newline counts as 1. A pid must be digits
    // alone, and 11 of them are too many.
    const Row rows[] = {
        {"pid with newline", "router.pid", "4242\n", "{\n  \"pid\": 4242\n}\n"},
        {"pid with letters", "router.pid", "42ab\n", redacted},
        {"pid too long", "router.pid", "12345678901\n", redacted},
        {"jsonl: one record, an empty line omitted", "logs/sortwell.log.jsonl", "{\"ts\": 5, \"subject\": \"Hi\"}\n\n",
         "{\n  \"records\": [\n    {\n      \"ts\": 5,\n      \"subject\": \"[redacted]\"\n    }\n  ],\n  \"omitted_records\": 1\n}\n"},
        {"jsonl: nothing parses", "logs/sortwell.log.jsonl", "not json\n", "{\n  \"records\": [],\n  \"omitted_records\": 1\n}\n"},
        {"jsonl: a line nested too deeply is counted", "logs/sortwell.log.jsonl", deep_line + "\n{\"ts\": 1}\n",
         "{\n  \"records\": [\n    {\n      \"ts\": 1\n    }\n  ],\n  \"omitted_records\": 1\n}\n"},
        {"jsonl: bytes that are not UTF-8", "logs/sortwell.log.jsonl", "{\"ts\": 1}\n\"\xff\"\n", omitted},
        {"json that does not parse", "config.json", "{\"ts\": ", omitted},
        {"json nested too deeply", "state.json", deep_line, omitted},
        {"json", "runtime_status.json", "{\"engine_state\": \"running\", \"auth_code\": \"ABCD\"}",
         "{\n  \"engine_state\": \"running\",\n  \"auth_code\": \"[redacted]\"\n}\n"},
        {"supervisor log", "logs/supervisor.log", "2026-03-02 09:15:00 | START ok | pid=7\nrubbish\n",
         "{\n  \"events\": [\n    {\n      \"timestamp\": \"2026-03-02 09:15:00\",\n      \"event\": \"START ok\"\n    }\n  "
         "],\n  \"omitted_lines\": 1\n}\n"},
        {"console log", "logs/router_errors.log", "Enter code: ABCD\nAuth success\n",
         "{\n  \"events\": [\n    {\n      \"event\": \"Auth success\"\n    }\n  ],\n  \"omitted_lines\": 1\n}\n"},
        {"any other file", "logs/other.txt", "anything", redacted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "logs");
        write_file(dir.path() / row.file, row.content);
        EXPECT_EQ(safe_file_text(dir.path(), row.file), row.expected);
    }
    TempDir dir;
    EXPECT_EQ(safe_file_text(dir.path(), "config.json"), omitted) << "a missing file";
}

// What a routing log record gives through the parsed document: redact_json written with two-space
// indentation, shifted as a member of the records list; nullopt for a line that is refused.
std::optional<std::string> record_through_document(std::string_view line)
{
    ojson doc;
    // Text nested too deeply is refused here just as malformed text is, so both come back as
    // nullopt.
    if (parse_bounded(line, doc) != ParseOutcome::Parsed) return std::nullopt;
    std::string out;
    for (char c : indented_json(redact_json(doc))) {
        out.push_back(c);
        // A record sits in a list inside an object, at two blanks a level, hence four. Newlines
        // inside JSON strings are escaped, so each raw one is layout. For {"ts": 1} the member
        // moves from 2 to 6 blanks and the closing brace from 0 to 4; the first line gets no
        // shift.
        if (c == '\n') out.append("    ");
    }
    return out;
}

// The log's records are written straight from their text; they must come out exactly as the
// document path writes them, and the same lines must be refused.
TEST(DiagnosticsStrictTest, LogRecordsMatchTheDocumentRedaction)
{
    std::string many = "{";
    // Repeated names in bulk: k0 to k9 come twice among 40 members, leaving 30 distinct names to
    // count as omitted. In sticky, 40 entries share 35 addresses, and a repeat overwrites the
    // value at its first place, so entry_1 ends with ts 35 instead of 0. ts and TS then meet in
    // one canonical name.
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 30) + "\": " + std::to_string(i) + ", ";
    many += "\"ts\": 1, \"TS\": 2, \"sticky\": {";
    for (int i = 0; i < 40; ++i)
        many += (i ? ", \"" : "\"") + std::to_string(i % 35) + "@x.co\": {\"ts\": " + std::to_string(i) + "}";
    many += "}}";
    // One level apart, to sit on either side of the nesting limit. The test asks that both routes
    // agree on each, so it does not fix the limit itself.
    const std::string deepest_allowed = std::string(200, '[') + std::string(200, ']');
    const std::string one_too_deep = std::string(201, '[') + std::string(201, ']');
    // Strings with a NUL inside are built with an explicit length, since a plain literal would end
    // there: 9 characters of JSON, the NUL and 8 more make 18. Adjust the length when editing such
    // a line. Among the numbers, 1e400 overflows a double and is refused by the library, while
    // 1e-400 underflows to zero and is accepted, so the writer has to judge the magnitude and not
    // just the spelling.
    const std::string lines[] = {
        // A routing entry as the engine writes it, and a manual one.
        R"({"ts": 1700000000, "message_id": "AAMkAGI2", "conversationId": "AAQk", "from": {"emailAddress": {"name": "Jo", "address": "jo@x.co"}}, "display_sender": "Jo <jo@x.co>", "original_sender": "jo@x.co", "extracted_sender": "", "subject": "Boiler", "summary": "Assigned to Amy", "matched_rule": "STICKY_THREAD|STICKY_SKIPPED_INACTIVE", "special_rule": "", "special_keyword": "", "return_to_rotation": false, "returned_by": "", "returned_by_email": "", "original_assignee": "", "original_reason": "STAFF_REPLY_COPY", "rotate_token": "3f2a", "assignee": "Amy", "forward_to": "amy@firm.co", "action_warnings": ["Graph move error: 503"], "dry_run": true, "ptr_before": 0, "ptr_after": null})",
        R"({"ts": 1700000001, "ui_action": true, "action": "skip", "dry_run": false, "ptr_before": 1, "ptr_after": 2, "next_before": "amy", "next_after": "ben"})",
        // A name given twice counts once, at its first place with its last value; two names with
        // one canonical form share the first one's place.
        R"({"ts": 1, "note": 1, "ts": 2, "note": 2, "lastError": "x", "last_error": "Graph error: 404", "Reason": "RR", "reason": "FILTER:x", "Reason": "STICKY"})",
        R"({"sticky": {"a@b.co": {"ts": 1, "assignee": "x"}, "c": 5, "a@b.co": {"ts": 2}}, "people": [], "rotate_registry": {}, "direct_copy_registry": "x"})",
        many,
        // Escapes, in names and in kept values.
        R"({"t\u0073": 5, "engine_state": "\u0072unning", "days": ["mon", "t\u0075e", 3, "xyz"], "start": "09:30", "end": "9:30", "code": "ErrorAccessDenied", "subject": "\ud83d\ude00 \"q\" \\ \/", "mode": "t\u00e9st"})",
        R"({"days": ["fri", "sun"], "master_control": {"enabled": true, "days": [], "start": "23:59", "end": "00:00"}, "code": 5, "type": "filter", "availability": "Off"})",
        // Numbers and their types.
        R"({"ts": -0, "ptr": 1.0, "pid": 1e2, "passes": 18446744073709551615, "ptr_before": -9223372036854775808, "ptr_after": 99999999999999999999, "state_revision": 1E-400, "sleep_seconds": -1000000000000, "ttl_hours": -1000000000001, "http_status": 1000000000000, "status_code": 1000000000001, "schema_version": 0})",
        "1e400", "-1e400", "[1e-400, 0.0e999999999999999999999, -0.0]", std::string(400, '9'), "-" + std::string(400, '9'),
        "12.", "-", "01", "1e", "[1,]", "{\"a\":}", "{\"a\" 1}", "{,}", "tru", "nul", "[true false]",
        // Values that are not objects.
        R"([1, {"ts": 2}, [], {}, "text", null, true])", R"("text")", "5", "null", "true", "{}", "[]", R"({"x": 1})",
        R"({"decision": {"details": {"nested": [{"items": {"error": {"message": "Graph move error: 503 x"}}}]}}, "warnings": [{"error_description": {"a": 1}}, {"message": 5}]})",
        "\xE2\x9A\xA0 not json",
        R"({"message": "\u26a0\ufe0f Engine issue: Graph sendMail error: 403 Forbidden", "last_error": "Graph forward error: 99 x"})",
        // The library's edges: a byte-order mark, a NUL that ends the input, white space.
        "\xEF\xBB\xBF{\"ts\": 1}", "\xEF\xBB{\"ts\": 1}", std::string("{\"ts\": 1}\0 garbage", 18),
        std::string("{\"ts\": 1}\0", 10) + one_too_deep, std::string("{\"ts\": \0 1}", 11), "{\"ts\": 1} x",
        " \t{ \"ts\" : 1 ,\"dry_run\":true}\t ", "", "   ",
        // Strings the library refuses.
        R"({"a": "\x"})", R"({"a": "\ud800"})", R"({"a": "\udc00"})", R"({"a": "\ud800\u0041"})", R"({"a": "\u12"})",
        "{\"a\": \"tab\there\"}", "{\"a\": \"\xff\"}", "{\"a\": \"\xC3\"}", "{\"a\": \"unterminated}",
        deepest_allowed, one_too_deep,
    };
    // One writer serves all lines, so names or counts left over from a line, refused ones
    // included, would show up in the next record.
    RecordWriter writer;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 120));
        // The existing text shows that write appends and, on refusal, leaves the output as it was.
        // A line like {"ts": 1} x fails at its very end, when a record may already have been
        // written and has to be taken back.
        std::string written = "kept";
        // The 4 is the shift that record_through_document applies, and the two must change
        // together.
        const bool accepted = writer.write(line, 4, written);
        const std::optional<std::string> expected = record_through_document(line);
        // Stops at the first disagreement on acceptance, because the texts below can be compared
        // only when both routes agree on it.
        ASSERT_EQ(accepted, expected.has_value());
        EXPECT_EQ(written, expected ? "kept" + *expected : "kept");
    }
}

}  // namespace
}  // namespace sortwell::diagnostics::strict
