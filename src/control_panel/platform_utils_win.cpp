// Opening things with the shell's default handler on Windows.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "control_panel/platform_utils.h"
#include "core/text.h"

namespace sortwell::platform_utils {

namespace {

std::wstring widen(std::string_view utf8)
{
    // The conversion call fails on a length of 0, so empty text returns early.
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

}  // namespace

void open_path(const std::filesystem::path& path)
{
    ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void open_url(std::string_view url)
{
    std::string lower = to_lower(trim_view(url).substr(0, 8));
    // The shell would also open files and programs, so other text stops here silently.
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return;
    std::wstring wide = widen(trim_view(url));
    ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace sortwell::platform_utils

#endif  // _WIN32
