/*
 * Checks how switches are read out of a configuration document and written back to it. One test
 * only reads, giving `options` missing, known and odd values; the other edits a single document
 * through the setters, looks at the raw keys, then reads the result through `options` again.
 */
#include "control_panel/options_settings.h"

#include <gtest/gtest.h>

namespace sortwell::options_settings {
namespace {

// The page shows what the engine does: a document without a key shows the engine's default.
TEST(OptionsSettingsTest, ShownWithTheEnginesDefaults)
{
    const Options none = options(ConfigView(ojson::object()));
    EXPECT_TRUE(none.prefer_cc_over_sticky);
    EXPECT_FALSE(none.special_overrides_sticky);
    EXPECT_FALSE(none.move_to_allocated) << "the engine and the header move nothing without the key";
    EXPECT_TRUE(none.colour_code_original);
    EXPECT_TRUE(none.routing_header_enabled);
    EXPECT_FALSE(none.cc_off_hold);

    // Each value is JSON text, so the inner quotes belong to it and 7 arrives as a number. Case
    // and outer blanks are ignored.
    const struct {
        const char* value;
        bool hold;
    } rows[] = {{"\" HOLD \"", true}, {"\"hold\"", true}, {"\"wait\"", false}, {"7", false}, {"\"ignore\"", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        ojson doc = ojson::object();
        doc["cc_off_behaviour"] = ojson::parse(row.value);
        EXPECT_EQ(options(ConfigView(doc)).cc_off_hold, row.hold);
    }
}

TEST(OptionsSettingsTest, WritesBooleansAndTheTwoWords)
{
    // The string "yes" must be replaced by a real boolean, while routing_header_enabled is absent
    // and has to be created.
    ojson doc = ojson::parse(R"({"cc_off_behaviour": "wait", "move_to_allocated": "yes"})");
    set_switch(doc, config_keys::move_to_allocated, false);
    set_switch(doc, config_keys::routing_header_enabled, false);
    set_cc_off_hold(doc, true);
    EXPECT_EQ(doc["move_to_allocated"], false);
    EXPECT_EQ(doc["routing_header_enabled"], false);
    EXPECT_EQ(doc["cc_off_behaviour"], "hold");
    set_cc_off_hold(doc, false);
    EXPECT_EQ(doc["cc_off_behaviour"], "ignore");
    const Options o = options(ConfigView(doc));
    EXPECT_FALSE(o.move_to_allocated);
    EXPECT_FALSE(o.routing_header_enabled);
}

}  // namespace
}  // namespace sortwell::options_settings
