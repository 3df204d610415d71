// Child processes of tests on Windows: CreateProcessW with a pipe for the output.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include "support/child_process.h"

#include <thread>

namespace sortwell::testing {
namespace {

// Converts in two calls, the first to measure and the second to fill. The empty string returns
// early because MultiByteToWideChar treats a length of zero as an error.
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument quoted the way the C runtime's command-line parser splits it again.
std::wstring quoted(const std::wstring& arg)
{
    // An empty argument needs quotes or it would vanish from the command line. Backslashes alone
    // need none, so C:\bin passes unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Backslashes are held back until the next character shows whether they have to be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the backslashes are doubled and one more escapes the quote itself: for
        // a\"b the count is 1, so 3 backslashes go out and the result is "a\\\"b".
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// A null `process` means that the start failed and `error` holds the reason. Otherwise the
// receiver owns the handle and has to close it.
struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
    DWORD error = 0;
};

// With an `output` handle the child writes both streams to it and reads from NUL, where input ends
// at once. Without one no handles are inherited.
Started start_process(const std::string& program, const std::vector<std::string>& args, HANDLE output,
                      const std::vector<std::string>* env, bool own_group)
{
    Started started;
    std::wstring command = quoted(widen(program));
    for (const auto& a : args) command += L" " + quoted(widen(a));
    std::wstring block;
    if (env) {
        // Each entry ends with a null character and one more ends the block, so A=1 and B=2 become
        // A=1, null, B=2, null, null.
        for (const auto& e : *env) block += widen(e) + L'\0';
        block += L'\0';
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    (void)sa;
    // STARTF_USESTDHANDLES replaces all three standard handles together, so input is set along
    // with the other two, and each has to be inheritable to work in the child.
    if (output) {
        ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        ::SetHandleInformation(null_in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = null_in;
        si.hStdOutput = output;
        si.hStdError = output;
    }
    PROCESS_INFORMATION pi{};
    // The flag for Unicode tells Windows that the environment block holds wide characters.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (own_group ? CREATE_NEW_PROCESS_GROUP : 0);
    // CreateProcessW may write into the command line, so it gets a modifiable buffer. With no
    // separate application name, the program is taken from the first quoted part of that line.
    const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, output ? TRUE : FALSE, flags,
                                     env ? block.data() : nullptr, nullptr, &si, &pi);
    // Fetched before CloseHandle, which could replace the error value.
    started.error = ok ? 0 : ::GetLastError();
    if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
    if (!ok) return started;
    ::CloseHandle(pi.hThread);
    started.process = pi.hProcess;
    started.pid = pi.dwProcessId;
    return started;
}

// The class keeps handles as integers, so its header does not need windows.h.
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::filesystem::path program_path(const std::string& name)
{
    return std::filesystem::path(SORTWELL_BIN_DIR) / (name + ".exe");
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                    int* error)
{
    // The C runtime still owns this handle through the descriptor, so it is not closed here.
    HANDLE output = options.output_fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(options.output_fd)) : nullptr;
    Started s = start_process(program, args, output, options.env, options.own_group);
    if (error) *error = static_cast<int>(s.error);
    if (!s.process) return -1;
    // The caller keeps only the id; Windows keeps the process's exit code while the id lives.
    ::CloseHandle(s.process);
    return static_cast<pid_t>(s.pid);
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    if (running()) return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    // Both ends start out inheritable through `sa`; the read end then loses that, so the child
    // receives just the write end.
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // widen() expects UTF-8. The cast works whether u8string() yields char or, from C++20 on,
    // char8_t.
    const std::string utf8 = reinterpret_cast<const char*>(program.u8string().c_str());
    // The parent's write end is closed straight after, since read_line() recognises the end of the
    // output by the pipe having no writer left.
    Started s = start_process(utf8, args, write_end, nullptr, false);
    ::CloseHandle(write_end);
    if (!s.process) {
        ::CloseHandle(read_end);
        return false;
    }
    pid_ = static_cast<pid_t>(s.pid);
    process_ = reinterpret_cast<std::intptr_t>(s.process);
    out_ = reinterpret_cast<std::intptr_t>(read_end);
    return true;
}

// An anonymous pipe offers no read with a time limit, so this peeks every 5 milliseconds and calls
// ReadFile only once a byte is there, which keeps it from blocking.
bool ChildProcess::read_line(std::string& line, SteadyClock::time_point deadline)
{
    line.clear();
    if (out_ == -1) return false;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(as_handle(out_), nullptr, 0, nullptr, &available, nullptr)) return false;  // ended
        if (available == 0) {
            // Checked only while the pipe is empty, so output that has already arrived is still
            // read after the deadline.
            if (SteadyClock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char c;
        DWORD got = 0;
        if (!::ReadFile(as_handle(out_), &c, 1, &got, nullptr) || got == 0) return false;
        // Drops each carriage return, so CR LF output gives the same lines as on POSIX.
        if (c == '\r') continue;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

std::optional<int> ChildProcess::wait(SteadyClock::time_point deadline)
{
    if (!running()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A negative value would turn into a huge wait when converted to DWORD; zero still looks once.
    if (left < 0) left = 0;
    if (::WaitForSingleObject(as_handle(process_), static_cast<DWORD>(left)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(as_handle(process_), &code);
    reaped();
    return static_cast<int>(code);
}

std::optional<int> ChildProcess::terminate(SteadyClock::duration limit)
{
    // No polite signal to another process on Windows: the end is forced.
    if (!running()) return std::nullopt;
    ::TerminateProcess(as_handle(process_), 1);
    return wait(SteadyClock::now() + limit);
}

// TerminateProcess returns before the process has ended, so the exit code is read only after the
// wait.
int ChildProcess::kill()
{
    if (!running()) return -1;
    ::TerminateProcess(as_handle(process_), 1);
    ::WaitForSingleObject(as_handle(process_), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(as_handle(process_), &code);
    reaped();
    return static_cast<int>(code);
}

// Closes both handles and sets them to -1, so a later start() begins afresh and a second kill()
// from the destructor does nothing.
void ChildProcess::reaped()
{
    pid_ = -1;
    if (process_ != -1) ::CloseHandle(as_handle(process_));
    if (out_ != -1) ::CloseHandle(as_handle(out_));
    process_ = -1;
    out_ = -1;
}

int terminated_exit_code()
{
    return 1;
}

// wait() and kill() already deliver a plain exit code here, so there is no status to unpack.
int exit_code_of(int status)
{
    return status;
}

}  // namespace sortwell::testing
