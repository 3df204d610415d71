/*
 * Reads a service's command line word by word and checks its listen address, ending the program on
 * bad usage. The CommandLine methods share one position in argv, so value() belongs after a next()
 * that returned true.
 */
#include "common/listen.h"

#include <cstdio>
#include <cstdlib>

#include "core/json_util.h"

namespace sortwell::tools {

bool parse_listen(const std::string& text, ListenAddress& out, std::string& problem)
{
    // Splitting at the last colon leaves an IPv6 host whole: "[::1]:8080" gives "[::1]" and
    // "8080".
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        problem = "--listen wants HOST:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    // "[::1]:8080": the brackets belong to the address form, not to the host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = parse_int_text(text.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) {
        problem = "bad port in --listen " + text;
        return false;
    }
    // Written only once both parts have passed, so a failed call leaves `out` untouched.
    out.host = host;
    out.port = static_cast<int>(*port);
    return true;
}

void usage_exit(const char* program, const char* synopsis, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program, problem.c_str(), program, synopsis);
    std::exit(2);
}

bool CommandLine::next()
{
    // The position starts on the program name, so the first call lands on argv[1].
    if (++i_ >= argc_) return false;
    option_ = argv_[i_];
    return true;
}

std::string CommandLine::value()
{
    if (i_ + 1 >= argc_) fail(option_ + " needs a value");
    return argv_[++i_];
}

void CommandLine::listen_value(ListenAddress& out)
{
    std::string problem;
    if (!parse_listen(value(), out, problem)) fail(problem);
}

}  // namespace sortwell::tools
