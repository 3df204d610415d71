// Process services on Windows.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

#include "control_panel/process_launcher.h"

namespace sortwell::process_launcher {

namespace fs = std::filesystem;

namespace {

// Converts in two calls: the first has no output buffer and returns the length needed, the second
// fills a string of that length. The size is passed explicitly, so no terminator is counted or
// written.
std::wstring widen(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered before it is
    // called.
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The code is a parameter so that a caller can read GetLastError before a cleanup call replaces
// it.
std::string error_text(const std::string& what, DWORD code)
{
    return what + ": " + std::system_category().message(static_cast<int>(code));
}

// Ordinal comparison that ignores case and does not depend on the user's locale: "Path" and "PATH"
// are the same name.
bool same_name(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A copy of this process's environment with the extra variables set, as the sorted,
// double-NUL-terminated block CreateProcessW takes.
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            std::wstring entry(p);
            // Entries such as "=C:=C:\\" name the per-drive folders; their name starts after the '='.
            std::size_t eq = entry.find(L'=', 1);
            // For "=C:=C:\\" the search from index 1 finds the '=' at 3, which gives the name
            // "=C:". An entry without a further '=' is taken whole as its name.
            std::wstring name = entry.substr(0, eq);
            bool replaced = false;
            // An inherited variable is dropped when an extra one has its name in any letter case;
            // otherwise the block would hold both "Path" and "PATH".
            for (const auto& kv : extra) replaced = replaced || same_name(name, widen(kv.first));
            if (!replaced) entries.push_back(std::move(entry));
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& kv : extra) entries.push_back(widen(kv.first) + L"=" + widen(kv.second));
    // Sorted by name, not by whole entry: '=' has a higher code than the digits, so comparing
    // whole entries would put "A1=x" before "A=x", while by name "A" comes first.
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        std::wstring na = a.substr(0, a.find(L'=', 1));
        std::wstring nb = b.substr(0, b.find(L'=', 1));
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> out;
    for (const auto& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back(L'\0');
    }
    // This NUL follows the one that ends the last entry and closes the block: "A=1" becomes five
    // characters, 'A', '=', '1' and two NULs.
    out.push_back(L'\0');
    // Without entries only the closing NUL is there, so a second one keeps the double ending.
    if (out.size() == 1) out.push_back(L'\0');
    return out;
}

// Sole owner of a Win32 handle, closed when the object goes out of scope; copying is disabled so
// that it is closed once.
class Handle {
public:
    // CreateFileW reports failure as INVALID_HANDLE_VALUE and OpenProcess as null. Both are stored
    // as null, so one bool test covers either call.
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle()
    {
        if (h_) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

}  // namespace

// Opens the child's standard handles, limits inheritance to them, then creates the process. Each
// failure returns early with `error` filled in; `pid` is set only after a successful start.
LaunchResult launch_detached(const LaunchRequest& request)
{
    LaunchResult result;
    // TRUE makes the handles inheritable, which Windows requires of handles named in an
    // inheritance list.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Append-only access: every write of the engine lands at the end of the file, also when
    // an earlier engine or the support export has the file open.
    Handle out(::CreateFileW(request.output_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) {
        result.error = error_text("cannot open " + request.output_file.string(), ::GetLastError());
        return result;
    }
    // Standard input is the null device, so a read in the engine meets end of file instead of
    // waiting for input.
    Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in) {
        result.error = error_text("cannot open NUL", ::GetLastError());
        return result;
    }

    // Only the two standard handles are inherited, never the panel's other handles.
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    // The sizing call above is expected to fail; it only reports the bytes needed for a list with
    // one attribute. This buffer holds the list and must outlive its use.
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
        result.error = error_text("cannot prepare the engine's start", ::GetLastError());
        return result;
    }
    // The attribute list refers to this array instead of copying it, so the array must exist until
    // the list is deleted.
    HANDLE inherit[2] = {out.get(), in.get()};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr)) {
        // Saved before the list is deleted, as that call may change the last error.
        DWORD code = ::GetLastError();
        ::DeleteProcThreadAttributeList(attrs);
        result.error = error_text("cannot prepare the engine's start", code);
        return result;
    }

    STARTUPINFOEXW si{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
    // with the plain size the attribute list would not be accepted.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = out.get();
    si.lpAttributeList = attrs;

    std::wstring program = request.program.wstring();
    // The quotes keep a path with spaces together as the first argument. CreateProcessW may write
    // to this buffer, so it has to be a modifiable string.
    std::wstring command_line = L"\"" + program + L"\"";
    std::vector<wchar_t> env = environment_block(request.extra_env);
    std::wstring dir = request.working_dir.wstring();
    PROCESS_INFORMATION pi{};
    // Inheritance must be TRUE for the handle list to work. The Unicode flag matches the wchar_t
    // block, and an empty working folder becomes null, which gives the child the panel's current
    // folder.
    BOOL ok = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                   EXTENDED_STARTUPINFO_PRESENT,
                               env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        result.error = error_text("cannot start " + request.program.string(), code);
        return result;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Closing the two handles does not end the child; from here on it is known only by its pid.
    result.pid = static_cast<std::int64_t>(pi.dwProcessId);
    return result;
}

void reap_if_exited(std::int64_t)
{
    // Windows keeps no zombies: an ended process is gone once its last handle is closed.
}

// A pid can be reused after its process ends, so being alive is not enough: the process's image
// must also be `program`.
bool is_engine_process(std::int64_t pid, const fs::path& program)
{
    // Windows pids have 32 bits. Without the upper bound the cast would wrap, and 4294967301 would
    // be looked up as 5.
    if (pid < 1 || pid > 0xFFFFFFFFLL) return false;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return false;
    DWORD code = 0;
    // An ended process can still be opened while somebody holds a handle to it, so its exit code
    // is checked too.
    if (!::GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE) return false;
    // Room for the longest extended-length path, 32767 characters, and its terminator.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(h.get(), 0, image.data(), &size)) return false;
    image.resize(size);
    std::error_code ec;
    // Recognizes the same file under different spellings of its path. When the files cannot be
    // compared, the error is ignored and the names decide.
    if (fs::equivalent(fs::path(image), program, ec)) return true;
    return same_name(image, program.wstring());
}

// Nothing is sent to the process; false tells the caller that no request was made.
bool request_termination(std::int64_t)
{
    return false;
}

// Ends the process without letting it clean up. It acts on whichever process has the pid;
// is_engine_process is the check that ties a pid to a program. True means that termination was
// started, not that the process is already gone.
bool force_termination(std::int64_t pid)
{
    if (pid < 1 || pid > 0xFFFFFFFFLL) return false;
    Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!h) return false;
    return ::TerminateProcess(h.get(), 15) != 0;
}

}  // namespace sortwell::process_launcher

#endif  // _WIN32
