// The engine started for end-to-end tests on Windows: a new process group, output appended to
// its log, as the supervisor starts it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "support/engine_process.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace sortwell::testing {
namespace {

// The first call only measures, the second fills the buffer. The length is passed explicitly, so
// no terminating null is counted in the result.
std::wstring widen(const std::string& utf8)
{
    // The conversion call fails on a length of 0, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of widen(), with the same measure-then-fill pair of calls.
std::string narrow(std::wstring_view wide)
{
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// u8string() has char8_t elements in C++20, hence the cast; the temporary lives until the returned
// string has been built from it.
std::string utf8(const std::filesystem::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

}  // namespace

using Clock = std::chrono::steady_clock;

EngineProcess::EngineProcess(const std::filesystem::path& data_dir, const EnvChanges& env)
{
    std::filesystem::create_directories(data_dir / "logs");
    output_path_ = data_dir / "logs" / "router_errors.log";

    std::map<std::string, std::string> vars;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        // The block is a run of null-terminated entries closed by an empty one, so each step skips
        // the text and its null.
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            std::wstring_view entry(p);
            // The search starts at 1 because Windows keeps entries whose name begins with "=":
            // "=C:=C:\work" splits at index 3 into "=C:" and "C:\work".
            const std::size_t eq = entry.find(L'=', 1);
            if (eq != std::wstring_view::npos) vars[narrow(entry.substr(0, eq))] = narrow(entry.substr(eq + 1));
        }
        ::FreeEnvironmentStringsW(block);
    }
    vars["SORTWELL_DATA_DIR"] = utf8(data_dir);
    vars["SORTWELL_RUN_ENGINE"] = "1";
    vars["SORTWELL_OK"] = "1";
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::wstring block;
    // Same layout as the block read above: A=1 and B=2 become "A=1", null, "B=2", null, and the
    // line after the loop adds the closing null.
    for (const auto& [k, v] : vars) block += widen(k + "=" + v) + L'\0';
    block += L'\0';

    // TRUE makes the log handle inheritable; without it the child could not write to it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Append access without general write access puts each write at the end of the file, and the
    // sharing flags let others read the log while the engine has it open.
    HANDLE out = ::CreateFileW(output_path_.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << output_path_;
        return;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = nullptr;
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into this buffer,
    // so it has to be a modifiable string.
    std::wstring command = L"\"" + program_path("sortwell").wstring() + L"\"";
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                                     &si, &pi);
    // Read before CloseHandle, which could replace the error code.
    const DWORD err = ::GetLastError();
    ::CloseHandle(out);
    if (!ok) {
        ADD_FAILURE() << "cannot start the engine: error " << err;
        return;
    }
    ::CloseHandle(pi.hThread);
    // The open handle keeps the exit code readable after the process ends; the destructor closes
    // it.
    process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    pid_ = static_cast<pid_t>(pi.dwProcessId);
}

EngineProcess::~EngineProcess()
{
    // TerminateProcess returns before the process is gone, hence the wait. 137 is 128 + 9, the
    // code a SIGKILL gives on POSIX.
    if (running()) {
        ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 137);
        ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
    }
    if (process_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(process_));
}

bool EngineProcess::running()
{
    if (process_ == -1 || exit_code_) return false;
    // A timeout of 0 makes this a poll that doesn't block.
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process_), &code);
    // Codes above 0x7FFFFFFF turn negative here, for example 0xC0000005 after an access violation.
    exit_code_ = static_cast<int>(code);
    return false;
}

void EngineProcess::signal(int sig) const
{
    // Windows has no signals between processes: a kill is forced, 128 + the signal as its code
    // so that it reads as on POSIX; any other signal has no way there.
    if (process_ != -1 && sig == 9) ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 128 + sig);
}

}  // namespace sortwell::testing
