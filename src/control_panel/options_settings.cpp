/*
 * Copies the option values out of a ConfigView for display and writes a changed one back to the
 * raw JSON document, one key per call, leaving the others alone.
 */
#include "control_panel/options_settings.h"

#include <string>

namespace sortwell::options_settings {

Options options(const ConfigView& config)
{
    Options o;
    o.prefer_cc_over_sticky = config.prefer_cc_over_sticky;
    o.special_overrides_sticky = config.special_overrides_sticky;
    o.move_to_allocated = config.move_to_allocated;
    o.colour_code_original = config.colour_code_original;
    o.routing_header_enabled = config.routing_header_enabled;
    o.cc_off_hold = config.cc_off_hold;
    return o;
}

void set_switch(ojson& doc, const SwitchKey& key, bool on)
{
    // A document that is not an object is replaced whole, since writing by key would throw on an
    // array.
    if (!doc.is_object()) doc = ojson::object();
    doc[std::string(key.key)] = on;
}

void set_cc_off_hold(ojson& doc, bool hold)
{
    if (!doc.is_object()) doc = ojson::object();
    doc[std::string(config_keys::cc_off_behaviour)] =
        std::string(hold ? config_keys::CC_OFF_HOLD : config_keys::CC_OFF_IGNORE);
}

}  // namespace sortwell::options_settings
