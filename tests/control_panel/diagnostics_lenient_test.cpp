/*
 * Runs the lenient redaction over tables of inputs and expected outputs. Plain strings go through
 * redact_text, parsed JSON through redact_value, and files written to a temporary directory
 * through sanitised_file_text, which picks its treatment by the file's name. The last test takes
 * the first two functions as the reference for what a .jsonl line must give, so a change to a rule
 * has to reach the in-memory functions and the file path alike.
 */
#include "control_panel/diagnostics_lenient.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using sortwell::ojson;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

namespace sortwell::diagnostics::lenient {
namespace {

// Results are compared whole, so the words around a masked part are checked too. Rows that stay
// unchanged mark where a rule stops: the 23-digit run is left alone while the 31-character id
// above it is masked. Masking a bearer token also rewrites the word before it, so BEARER xyz ends
// as Bearer [redacted-token].
TEST(DiagnosticsLenientTest, TextRules)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // Two rules may hit one string: in the Authorization row the word after the colon and the
    // token behind it each get a mask. Where a message holds JSON, just the sensitive value goes,
    // and its quotes and the next member stay.
    const Row rows[] = {
        {"From amy.pond+work@example.co.uk today", "From [redacted-email] today"},
        {"id AAMkAGI2TG93AAA1234567890abcdef end", "id [redacted-id] end"},
        {"short 12345678901234567890123 stays", "short 12345678901234567890123 stays"},
        {"client 0f8fad5b-d9cb-469f-a165-70867728950e", "client [redacted-id]"},
        {"Authorization: bearer abc.def~ghi", "Authorization: [redacted] [redacted-token]"},
        {"BEARER xyz", "Bearer [redacted-token]"},
        {"Enter code: ABCD1234", "Enter code: [redacted]"},
        {"To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code "
         "FJ8K2LQ9X to authenticate.",
         "To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code "
         "[redacted] to authenticate."},
        {"password=hunter2; user=x", "password=[redacted]; user=x"},
        {"Auth failed: {\"client_secret\": \"s3cr3t\", \"error\": \"invalid_grant\"}",
         "Auth failed: {\"client_secret\": \"[redacted]\", \"error\": \"invalid_grant\"}"},
        {"tenant_id = contoso.onmicrosoft.com", "tenant_id = [redacted]"},
        {"Decision: {\"subject\": \"Quote for boiler\"}", "Decision: {\"subject\": \"[redacted]\"}"},
        {"Subject: Quote for the boiler at 14 Elm Road", "Subject: [redacted]"},
        {"SUBJECT UPDATED \xE2\x86\x92 [Amy] Quote for the boiler", "SUBJECT UPDATED \xE2\x86\x92 [redacted]"},
        {"No new emails.", "No new emails."},
        {"Graph sendMail error: 403 Forbidden", "Graph sendMail error: 403 Forbidden"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(redact_text(row.in), row.out);
    }
}

// The member's name decides first. Under a sensitive name the value is replaced whatever its type,
// so the number 12345 becomes a string. Under other names a string goes through the text rules,
// which keep the word "call" in the note, while true, 3, null and false pass unchanged.
TEST(DiagnosticsLenientTest, ValueRedactionKeepsShape)
{
    const ojson in = ojson::parse(R"({
        "Subject": "Hello", "refreshTokenExpiresOn": 12345, "shared_inbox": "team@example.com",
        "original_subject": "Boiler leaking", "subject_key": "boiler leaking",
        "people": {"Amy": {"email": "amy@example.com", "active": true, "note": "call amy@example.com"}},
        "azure": {"client_id": "plain", "tenant_id": "contoso"},
        "list": ["x", 3, null, false, "AAMkAGI2TG93AAA1234567890abcdef"]})");
    const ojson expected = ojson::parse(R"({
        "Subject": "[redacted]", "refreshTokenExpiresOn": "[redacted]", "shared_inbox": "[redacted]",
        "original_subject": "[redacted]", "subject_key": "[redacted]",
        "people": {"Amy": {"email": "[redacted]", "active": true, "note": "call [redacted-email]"}},
        "azure": {"client_id": "[redacted]", "tenant_id": "[redacted]"},
        "list": ["x", 3, null, false, "[redacted-id]"]})");
    EXPECT_EQ(redact_value(in), expected);
}

TEST(DiagnosticsLenientTest, MemberNamesAreMaskedAndKeepTheirCount)
{
    struct Row {
        const char* name;
        const char* in;
        // Parsed and dumped again before the comparison, so line breaks in the raw strings do not
        // count, while the order of the members does.
        const char* out;
    };
    const Row rows[] = {
        {"map names masked like text",
         R"({"sticky": {"sender:amy@example.com": {"assignee": "amy"},
                        "thread:AAQkAGI2TG93AAAQAAAAexampleCONVERSATION=": {"assignee": "ben"}},
             "rotate_registry": {"3f2a9c5e7b1d4c0a9f8e7d6c5b4a39281706f5e1": {"ts": 1}},
             "Enter code: QWERT5678": 1, "Bearer abc.def": 2})",
         R"({"sticky": {"sender:[redacted-email]": {"assignee": "amy"},
                        "thread:[redacted-id]=": {"assignee": "ben"}},
             "rotate_registry": {"[redacted-id]": {"ts": 1}},
             "Enter code: [redacted]": 1, "Bearer [redacted-token]": 2})"},
        {"names that mask alike are numbered in order",
         R"({"a@x.com": 1, "plain": 2, "b@y.com": 3, "c@z.com": 4, "sender:a@x.com": 5, "sender:b@y.com": 6})",
         R"({"[redacted-email]": 1, "plain": 2, "[redacted-email-2]": 3, "[redacted-email-3]": 4,
             "sender:[redacted-email]": 5, "sender:[redacted-email-2]": 6})"},
        {"a number never takes a name the object already has, before or after",
         R"({"a@x.com": 1, "b@y.com": 2, "[redacted-email-2]": 3, "[redacted-email]": 4})",
         R"({"[redacted-email-3]": 1, "[redacted-email-4]": 2, "[redacted-email-2]": 3, "[redacted-email]": 4})"},
        {"blanking goes by the name as written",
         R"({"refresh_token:amy@example.com": "x", "note:amy@example.com": "call amy@example.com"})",
         R"({"refresh_token:[redacted-email]": "[redacted]", "note:[redacted-email]": "call [redacted-email]"})"},
        {"person ids stay, the fields of a person do not",
         R"({"people": {"amy.pond@example.com": {"name": "Amy", "extra": {"x@y.co": 1}}},
             "nested": {"people": {"ben@example.com": 1}}, "list": [{"people": {"cara@example.com": 2}}]})",
         R"({"people": {"amy.pond@example.com": {"name": "Amy", "extra": {"[redacted-email]": 1}}},
             "nested": {"people": {"ben@example.com": 1}}, "list": [{"people": {"cara@example.com": 2}}]})"},
        {"names with escapes and non-ASCII",
         R"({"say \"hi\" a@x.com": 1, "say \"hi\" b@y.com": 2, "caf\u00e9 c@z.com": 3})",
         R"({"say \"hi\" [redacted-email]": 1, "say \"hi\" [redacted-email-2]": 2, "caf\u00e9 [redacted-email]": 3})"},
        {"a people member that is no object has nothing to keep", R"({"people": ["x@y.co"]})",
         R"({"people": ["[redacted-email]"]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ojson in = ojson::parse(row.in);
        EXPECT_EQ(redact_value(in).dump(), ojson::parse(row.out).dump());
        // The data files and the log lines take other paths through the code; all agree.
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "logs");
        write_file(dir.path() / "state.json", row.in);
        EXPECT_EQ(ojson::parse(sanitised_file_text(dir.path(), "state.json")).dump(), ojson::parse(row.out).dump());
        write_file(dir.path() / "logs" / "a.jsonl", in.dump() + "\n" + in.dump(-1, ' ', true));
        const std::string lines = sanitised_file_text(dir.path(), "logs/a.jsonl");
        const std::size_t split = lines.find('\n');
        // With npos, split + 1 would wrap to 0 and the last check would parse both lines as one
        // document.
        ASSERT_NE(split, std::string::npos);
        EXPECT_EQ(ojson::parse(lines.substr(0, split)).dump(), ojson::parse(row.out).dump());
        EXPECT_EQ(ojson::parse(lines.substr(split + 1)).dump(), ojson::parse(row.out).dump()) << "escaped names";
    }
}

TEST(DiagnosticsLenientTest, FileSanitising)
{
    // A recursive reader would need 100000 nested calls for this. The rows expect a fixed notice
    // instead, which in a .jsonl file replaces that one line.
    std::string deep(100000, '[');
    struct Row {
        const char* name;
        const char* file;
        std::string content;
        std::string expected;
    };
    // A .json file that does not parse falls back to the text rules, which is why "to" gives
    // [redacted-email] there but [redacted] in the .jsonl row, where the member's name is known.
    // JSON that parses is written with a final newline, while plain text keeps the ending it had.
    const Row rows[] = {
        {"json document indented", "config.json", "{\"shared_inbox\": \"a@b.co\", \"n\": \"\xC3\xA9\"}",
         "{\n  \"shared_inbox\": \"[redacted]\",\n  \"n\": \"\xC3\xA9\"\n}\n"},
        {"json in any letter case", "logs/X.JSON", "[\"a@b.co\"]", "[\n  \"[redacted-email]\"\n]\n"},
        {"json that does not parse is text", "state.json", "{\"to\": \"a@b.co\"", "{\"to\": \"[redacted-email]\""},
        {"json nested too deeply", "state.json", deep, "[omitted: nested too deeply]\n"},
        {"jsonl line by line", "logs/sortwell.log.jsonl", "{\"to\":\"x\",\"a\":[1,2]}\nnot json a@b.co\n\n" + deep,
         "{\"to\": \"[redacted]\", \"a\": [1, 2]}\nnot json [redacted-email]\n\n[omitted: nested too deeply]\n"},
        {"bytes that are not UTF-8 are dropped", "logs/a.log", "caf\xC3\xA9 \xFF\xFEok\n", "caf\xC3\xA9 ok\n"},
        {"text keeps a missing final newline", "router.pid", "1234", "1234"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "logs");
        write_file(dir.path() / row.file, row.content);
        EXPECT_EQ(sanitised_file_text(dir.path(), row.file), row.expected);
    }
}

}  // namespace
}  // namespace sortwell::diagnostics::lenient

namespace sortwell::diagnostics::lenient {
namespace {

// The routing log goes through a single-pass writer; it must give what the document path does.
TEST(DiagnosticsLenientTest, LogLinesMatchTheDocumentRedaction)
{
    const char* lines[] = {
        R"({"ts": 1700000000, "message_id": "AAMkAGI2TG93AAAAAAEMAAA1AAAAAAAAAAAAAAAAAAAAAA=", "from": {"emailAddress": {"address": "a@b.co"}}, "subject": "Hi", "summary": "Assigned to Amy", "assignee": "Amy", "forward_to": ["x@y.co"], "action_warnings": [], "dry_run": false, "ptr_before": null, "ptr_after": 2})",
        R"({"note": "tab\there \"quoted\" \\ back \u00e9 \u0001", "esc\u0074oken": "hidden", "n": [-0.5e+3, 0, 1E2, true, false, null, {}, []]})",
        R"(  ["Bearer abc.def", "ring me at amy@example.com", {"Refresh-Token-Expires": 5}]  )",
        R"("just text with AAMkAGI2TG93AAAAAAEMAAA1AAAAAAAAAAAAAAAAAAAAAA")",
        R"(12)",
        "{\"caf\xC3\xA9\": \"cr\xC3\xA8me\", \"to\": {\"deep\": [1, {\"x\": \"y\"}]}}",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "logs");
        write_file(dir.path() / "logs" / "a.jsonl", line);
        const std::string fast = sanitised_file_text(dir.path(), "logs/a.jsonl");
        ASSERT_FALSE(fast.empty());
        const ojson expected = redact_value(ojson::parse(line));
        EXPECT_EQ(ojson::parse(fast), expected);
        // The layout of one line of JSON: a blank after each comma and colon, nothing else.
        std::string compact = expected.dump(-1, ' ', false);
        std::string spaced;
        bool in_string = false;
        // Adds a blank after commas and colons outside strings: {"a":1,"b":"x,y"} becomes {"a": 1,
        // "b": "x,y"}.
        for (std::size_t i = 0; i < compact.size(); ++i) {
            spaced.push_back(compact[i]);
            if (in_string) {
                // Copies the escaped character together with its backslash, so that an escaped
                // quote does not end the string.
                if (compact[i] == '\\') spaced.push_back(compact[++i]);
                else if (compact[i] == '"') in_string = false;
            } else if (compact[i] == '"') {
                in_string = true;
            } else if (compact[i] == ',' || compact[i] == ':') {
                spaced.push_back(' ');
            }
        }
        // Numbers are kept as written, so only lines whose numbers are already in canonical form compare as text.
        if (std::string(line).find("1E2") == std::string::npos) {
            // The file was written without a final newline, yet the output has one.
            EXPECT_EQ(fast, spaced + "\n");
        }
    }
    // Not JSON after all: text rules for the whole line.
    for (const char* line : {"{\"a\": 1,}", "{\"a\" 1}", "[1, 2", "{\"a\": tru}", "\"unterminated", "01", "{\"to\": \"a@b.co\"} x"}) {
        SCOPED_TRACE(line);
        TempDir dir;
        write_file(dir.path() / "a.jsonl", line);
        // The error may come after a complete object, as with the x behind the closing brace, when
        // a single pass could already have produced a redacted record. None of that may remain:
        // the line has to come out as redact_text gives it.
        EXPECT_EQ(sanitised_file_text(dir.path(), "a.jsonl"), redact_text(line) + "\n");
    }
}

}  // namespace
}  // namespace sortwell::diagnostics::lenient
