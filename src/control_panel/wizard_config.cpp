/*
 * Checks the setup wizard's typed answers and turns them into the first configuration file.
 * build_config lays the answers over the template from base_config and has build_people make the
 * people map, whose keys start from slugify_name. write_config_atomically then turns the document
 * into text through config_text and puts it on disk. is_email and is_guid stand apart: neither
 * building nor writing calls them, so a caller has to check the answers beforehand.
 */
#include "control_panel/wizard_config.h"

#include <algorithm>
#include <set>

#include "core/config_view.h"
#include "core/platform.h"
#include "core/text.h"

namespace sortwell::wizard {

namespace {

// Whether the text holds white space anywhere, the Unicode spaces (no-break space,
// ideographic space, ...) included: an address typed with one is not an address.
bool has_white_space(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the character's length in UTF-8: 0xE3 starts three bytes, so an
        // ideographic space (E3 80 80) reaches is_blank whole. A stray byte counts as one, and the
        // clamp below keeps a cut-off character inside the text.
        std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        n = std::min(n, text.size() - i);
        if (is_blank(text.substr(i, n))) return true;
        i += n;
    }
    return false;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The template the first configuration starts from; member order is the file's.
ojson base_config()
{
    ojson cfg = ojson::object();
    cfg["mode"] = "live";
    cfg["azure"] = ojson{{"client_id", ""}, {"tenant_id", ""}};
    cfg["shared_inbox"] = "";
    cfg["passes"] = 1;
    cfg["sleep_seconds"] = 0;
    cfg["dry_run"] = true;
    // The routing schedule starts off, with the same working day as the team's hours.
    ojson schedule = ojson::object();
    schedule["enabled"] = false;
    const ojson hours = default_work_hours();
    for (auto it = hours.begin(); it != hours.end(); ++it) schedule[it.key()] = *it;
    cfg["master_control"] = std::move(schedule);
    cfg["special_overrides_sticky"] = false;
    cfg["prefer_cc_over_sticky"] = true;
    cfg["cc_off_behaviour"] = "ignore";
    cfg["extract_sticky"] = ojson{{"enabled", true},
                                  {"only_if_sender_contains", ojson::array()},
                                  {"only_if_subject_contains", ojson::array()},
                                  {"ignore_domains", ojson::array()}};
    cfg["sticky_ignore"] = ojson::array();
    cfg["people"] = ojson::object();
    cfg["rules"] = ojson::array({ojson{{"type", "direct_override"}},
                                 ojson{{"type", "sticky_thread"}, {"ttl_hours", 48}, {"enabled", true}},
                                 ojson{{"type", "round_robin"}}});
    cfg["move_to_allocated"] = true;
    cfg["colour_code_original"] = true;
    return cfg;
}

}  // namespace

bool is_email(std::string_view text)
{
    const auto at = text.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    if (has_white_space(text)) return false;
    const std::string_view domain = text.substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    // Some dot of the domain with at least one character on each side.
    return domain.size() >= 3 && domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool is_guid(std::string_view text)
{
    static constexpr int groups[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') return false;
            ++pos;
        }
        for (int i = 0; i < groups[g]; ++i, ++pos) {
            if (pos >= text.size() || !is_hex(text[pos])) return false;
        }
    }
    // Anything left after the last group fails the check, so a match is exactly 36 characters
    // long.
    return pos == text.size();
}

// Other bytes are dropped, not replaced: "Ann-Marie 2" gives "annmarie2". Different names can
// therefore share a slug, which build_people sorts out.
std::string slugify_name(std::string_view name)
{
    std::string slug;
    for (char c : to_lower(name)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
    }
    return slug.empty() ? std::string("user") : slug;
}

ojson build_people(const std::vector<TeamMember>& members)
{
    ojson people = ojson::object();
    std::set<std::string> taken;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const TeamMember& member = members[i];
        const std::string base = slugify_name(member.name);
        std::string key = base;
        // Each candidate is checked against all keys given so far, not just equal names: "Sam",
        // "Sam", "Sam 2" become "sam", "sam2", "sam22".
        for (int n = 2; taken.count(key); ++n) key = base + std::to_string(n);
        taken.insert(key);

        ojson person = ojson::object();
        person["name"] = member.name;
        person["email"] = member.email;
        person["active"] = member.active;
        // The position counts members with their own colour too, and wraps after the eight
        // defaults, so the ninth member gets the first dot again.
        person["dot"] = member.colour ? *member.colour : std::string(DEFAULT_DOTS[i % std::size(DEFAULT_DOTS)]);
        person["auto_hours_enabled"] = false;
        person["work_hours"] = default_work_hours();
        people[key] = std::move(person);
    }
    return people;
}

ojson build_config(const WizardData& data)
{
    ojson cfg = base_config();
    cfg["shared_inbox"] = data.shared_inbox;
    cfg["azure"] = ojson{{"client_id", trim(data.azure_client_id)}, {"tenant_id", trim(data.azure_tenant_id)}};
    cfg["people"] = build_people(data.team_members);
    cfg["move_to_allocated"] = data.move_to_allocated;
    cfg["colour_code_original"] = data.colour_code_original;
    cfg["dry_run"] = true;
    return cfg;
}

std::string config_text(const ojson& config)
{
    // The strict handler makes dump throw on invalid UTF-8 instead of altering the text.
    return config.dump(2, ' ', false, ojson::error_handler_t::strict) + "\n";
}

void write_config_atomically(const ojson& config, const std::filesystem::path& path,
                             const std::filesystem::path& backup_path)
{
    // Serialising comes before any disk work, so a document that cannot be dumped leaves both the
    // configuration and its backup untouched.
    const std::string text = config_text(config);
    if (path.has_parent_path()) make_private_dirs(path.parent_path());
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        const std::string previous = read_whole_file(path);
        // The backup is replaced before the configuration is; if this throws, the current file is
        // still in place.
        replace_file_atomically(backup_path, previous, backup_path.filename().string() + ".", ".tmp");
    }
    replace_file_atomically(path, text, path.filename().string() + ".", ".tmp");
}

}  // namespace sortwell::wizard
