#pragma once
// The Options page's switches and the copied-member choice, shown as the engine reads them and
// written back as plain booleans and "hold"/"ignore".

#include <string_view>

#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::options_settings {

struct Options {
    bool prefer_cc_over_sticky = config_keys::prefer_cc_over_sticky.when_absent;
    bool special_overrides_sticky = config_keys::special_overrides_sticky.when_absent;
    bool move_to_allocated = config_keys::move_to_allocated.when_absent;
    bool colour_code_original = config_keys::colour_code_original.when_absent;
    bool routing_header_enabled = config_keys::routing_header_enabled.when_absent;
    bool cc_off_hold = false;

    bool operator==(const Options&) const = default;
};
Options options(const ConfigView& config);

// The five switches, in page order, by the key each one writes.
inline constexpr SwitchKey SWITCHES[] = {config_keys::prefer_cc_over_sticky, config_keys::special_overrides_sticky,
                                         config_keys::move_to_allocated, config_keys::colour_code_original,
                                         config_keys::routing_header_enabled};

void set_switch(ojson& doc, const SwitchKey& key, bool on);
// "hold" or "ignore"; written even when it was already the chosen one.
void set_cc_off_hold(ojson& doc, bool hold);

}  // namespace sortwell::options_settings
