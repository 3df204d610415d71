/*
 * Runs sortwell-decide as a child process on a message and a state written to temporary files and
 * parses the JSON it prints. A second function builds messages in the shape that such a run takes
 * as input.
 */
#include "support/decide_tool.h"

#include <chrono>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace sortwell::testing {

DecideRun decide(const std::filesystem::path& config, const ojson& message, const json& state, const std::string& now)
{
    // Has to outlive run_program(), as the child reads its input from here.
    TempDir dir;
    write_file(dir.path() / "message.json", message.dump());
    write_file(dir.path() / "state.json", state.dump());
    std::vector<std::string> args = {"--config", config.string(), "--state", (dir.path() / "state.json").string(),
                                     "--message", (dir.path() / "message.json").string()};
    if (!now.empty()) {
        args.push_back("--now");
        args.push_back(now);
    }
    const ProcessResult r = run_program(program_path("sortwell-decide"), args, std::chrono::seconds(30));
    DecideRun run;
    run.exit_code = r.exit_code;
    run.output = r.output;
    // With exceptions turned off, unparsable text gives a value that is not an object, so
    // `decision` stays null while the exit code and output remain for the test to report.
    const ojson answer = ojson::parse(r.output, nullptr, false);
    if (answer.is_object() && answer.contains("decision")) {
        run.decision = answer["decision"];
        // The two JSON types differ, so the state crosses over as text.
        run.state = json::parse(answer["state"].dump());
    }
    return run;
}

// Ids come from the subject: two messages with subject "Hi" share the id msg-Hi and, unless
// `conversation` is given, the conversation conv-Hi.
ojson incoming_message(const std::string& from, const std::string& subject, const std::string& body,
                       const std::string& cc, const std::string& conversation)
{
    ojson m = ojson::object();
    m["id"] = "msg-" + subject;
    m["conversationId"] = conversation.empty() ? "conv-" + subject : conversation;
    m["subject"] = subject;
    m["from"] = {{"emailAddress", {{"address", from}}}};
    m["toRecipients"] = ojson::array({{{"emailAddress", {{"address", "shared@example.com"}}}}});
    m["ccRecipients"] = ojson::array();
    if (!cc.empty()) m["ccRecipients"].push_back({{"emailAddress", {{"address", cc}}}});
    m["bodyPreview"] = body;
    m["body"] = {{"contentType", "text"}, {"content", body}};
    return m;
}

}  // namespace sortwell::testing
