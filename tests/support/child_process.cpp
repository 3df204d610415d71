/*
 * Builds two helpers on ChildProcess that need no platform calls: waiting for a marked output
 * line, and running a program to its end.
 */
#include "support/child_process.h"

namespace sortwell::testing {

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, SteadyClock::duration limit,
                                                       std::string& seen)
{
    // Fixed once, so a child that keeps printing cannot extend the wait.
    const auto deadline = SteadyClock::now() + limit;
    std::string line;
    while (read_line(line, deadline)) {
        // With prefix "port=" the line "port=8080" returns "8080".
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        seen += line + "\n";
    }
    return std::nullopt;
}

ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          SteadyClock::duration limit)
{
    ProcessResult result;
    ChildProcess child;
    if (!child.start(program, args)) return result;
    const auto deadline = SteadyClock::now() + limit;
    std::string line;
    while (child.read_line(line, deadline)) result.output += line + "\n";
    // A last line without a line break is still in `line`.
    result.output += line;
    auto status = child.wait(deadline);
    if (!status) {
        child.kill();
        return result;
    }
    result.exit_code = exit_code_of(*status);
    return result;
}

}  // namespace sortwell::testing
