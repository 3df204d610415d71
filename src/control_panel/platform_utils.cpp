/*
 * Answers the control panel's platform questions by forwarding to the core functions, and words
 * the machine labels; the label functions without a platform argument pass the current one to
 * their "_for" counterparts, so both give the same wording.
 */
#include "control_panel/platform_utils.h"

#include "core/paths.h"

namespace sortwell::platform_utils {

bool is_windows()
{
    return current_platform() == Platform::Windows;
}

bool is_macos()
{
    return current_platform() == Platform::MacOS;
}

std::filesystem::path get_app_data_dir()
{
    // The qualifier is needed: unqualified, the name would find this function itself and recurse
    // without end.
    return sortwell::get_app_data_dir();
}

std::string machine_label_for(Platform platform, bool capitalized)
{
    // Platforms other than Windows and MacOS fall through to "computer".
    std::string_view thing = platform == Platform::Windows ? "PC" : platform == Platform::MacOS ? "Mac" : "computer";
    return std::string(capitalized ? "This " : "this ") + std::string(thing);
}

std::string other_machine_label_for(Platform platform)
{
    std::string_view thing = platform == Platform::Windows ? "PC" : platform == Platform::MacOS ? "Mac" : "computer";
    return "another " + std::string(thing);
}

std::string platform_machine_label(bool capitalized)
{
    return machine_label_for(current_platform(), capitalized);
}

std::string other_machine_label()
{
    return other_machine_label_for(current_platform());
}

bool process_exists(std::int64_t pid)
{
    return sortwell::process_exists(pid);
}

}  // namespace sortwell::platform_utils
