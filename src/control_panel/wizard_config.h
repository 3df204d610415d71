#pragma once
// The answers the setup wizard gathers and the first configuration it writes from them: the
// address and id checks, the people map with its keys and default dots, and the written file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace sortwell::wizard {

// The delegated permissions the wizard's sign-in asks for, in this order.
inline const std::vector<std::string> SCOPES = {"User.Read", "Mail.ReadWrite", "Mail.ReadWrite.Shared", "Mail.Send",
                                                "Mail.Send.Shared"};

// Dots given to people by position when they have no colour of their own.
inline constexpr std::string_view DEFAULT_DOTS[] = {"\U0001F534", "\U0001F535", "\U0001F7E1", "\U0001F7E2",
                                                    "\U0001F7E3", "\U0001F7E0", "\u26AB",     "\u26AA"};

// Shared inboxes always offered as choices (none are built in).
inline const std::vector<std::string> KNOWN_SHARED_INBOXES = {};

struct TeamMember {
    std::string name;
    std::string email;
    bool active = true;
    std::optional<std::string> colour;
};

struct WizardData {
    std::string signed_in_email;
    std::string shared_inbox;
    std::string azure_client_id;
    std::string azure_tenant_id;
    bool move_to_allocated = true;
    bool colour_code_original = true;
    std::vector<TeamMember> team_members;
};

// The whole text is non-blank, non-"@" characters, "@", such characters, ".", such characters.
bool is_email(std::string_view text);
// The whole text is 8-4-4-4-12 hexadecimal digits (either case) joined by hyphens.
bool is_guid(std::string_view text);

// Lowercase a-z and 0-9 of the name only; "user" when nothing remains.
std::string slugify_name(std::string_view name);
// The "people" map: keys from slugify_name, made unique with 2, 3, ...; dots by position.
ojson build_people(const std::vector<TeamMember>& members);
// The first configuration, test mode on.
ojson build_config(const WizardData& data);
// The document as written: two-space indentation, UTF-8 kept, final line feed.
std::string config_text(const ojson& config);

// Copies an existing `path` to `backup_path` (replacing an earlier backup), then replaces
// `path` atomically and durably with config_text(config). Creates the folder when needed.
// Throws std::system_error / std::filesystem::filesystem_error.
void write_config_atomically(const ojson& config, const std::filesystem::path& path,
                             const std::filesystem::path& backup_path);

}  // namespace sortwell::wizard
