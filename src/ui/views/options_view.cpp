/*
 * Builds a page of routing switches and a two-way choice, where each control hands its setting
 * over for saving as soon as the user changes it. One table drives the switches: the constructor
 * makes a row from each entry, and show_stored() walks the same table to set the switches from the
 * configuration. A change goes to the context's apply_change as a small edit of the document; when
 * that is refused, show_stored() sets the controls from the configuration again. The initialising_
 * flag stays true until the controls have been filled for the first time, so filling them saves
 * nothing.
 */
#include "ui/views/options_view.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "control_panel/options_settings.h"
#include "core/config_view.h"
#include "ui/accessibility.h"
#include "ui/focus_style.h"
#include "ui/theme.h"
#include "ui/widgets/card.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

namespace os = options_settings;

// One line of the Routing settings card. The key is held by reference because stored_switch()
// recognises it by address, so it must name the config_keys object itself and not a copy.
struct SwitchRow {
    const SwitchKey& key;
    const char* label;
    const char* on_help;
    const char* off_help;
};

// Rows appear on the page in this order. A new entry also needs a branch in stored_switch(), or
// its switch would show the value of routing_header_enabled.
const SwitchRow ROWS[] = {
    {config_keys::prefer_cc_over_sticky, "Prefer copied team members over Sticky",
     "ON: copied active or available team members take priority over Sticky.",
     "OFF: Sticky is checked first, then copied team members."},
    {config_keys::special_overrides_sticky, "Special rules override Sticky",
     "ON: Special rules can re-route emails even when Sticky ownership exists.", "OFF: Sticky ownership wins first."},
    {config_keys::move_to_allocated, "Move processed emails to Allocated",
     "ON: processed emails are moved to the Allocated folder.", "OFF: original emails remain in the inbox."},
    {config_keys::colour_code_original, "Add prefix to original email",
     "ON: Sortwell adds the assigned person's prefix to the original email subject.",
     "OFF: no prefix is added to the original email."},
    {config_keys::routing_header_enabled, "Add Sortwell routing note",
     "ON: routed emails include a small Sortwell note explaining why the email was sent.",
     "OFF: routed emails are sent without the Sortwell note."},
};

// Picks the field of the loaded options that belongs to a key by comparing addresses, not key
// text. The last return serves routing_header_enabled without a test of its own, so a key with no
// branch ends up there too.
bool stored_switch(const os::Options& o, const SwitchKey& key)
{
    if (&key == &config_keys::prefer_cc_over_sticky) return o.prefer_cc_over_sticky;
    if (&key == &config_keys::special_overrides_sticky) return o.special_overrides_sticky;
    if (&key == &config_keys::move_to_allocated) return o.move_to_allocated;
    if (&key == &config_keys::colour_code_original) return o.colour_code_original;
    return o.routing_header_enabled;
}

QFrame* divider()
{
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("optionsDivider"));
    line->setFixedHeight(1);
    return line;
}

QString page_style()
{
    using namespace theme;
    // The nine colours are filled in by position in one call: %1 is ink, %3 is border, used for
    // both the divider and the edge of a choice, and %9 is accent. The focus rule gets 11px 13px,
    // one pixel less on each side than the resting 12px 14px, which leaves room for a border one
    // pixel wider without moving the text.
    return QStringLiteral(R"(
QLabel#optionLabel { font-size: 14px; font-weight: 600; color: %1; }
QLabel#ccNote { font-size: 13px; color: %2; }
QFrame#optionsDivider { background: %3; border: none; }
QPushButton#ccChoice {
    background: %4; border: 1px solid %3; border-radius: 12px; padding: 12px 14px;
    text-align: left; font-size: 13px; color: %2; font-weight: 400;
}
QPushButton#ccChoice:hover { background: %5; }
QPushButton#ccChoice:checked { background: %6; border: 1px solid %7; color: %8; font-weight: 700; }
QPushButton#ccChoice:checked:hover { border: 1px solid %9; }
)")
        .arg(ink, muted, border, white, page, surface_selected, accent_light, ink_strong, accent) +
           focus_ring_rule(QStringLiteral("QPushButton#ccChoice"), QStringLiteral("11px 13px"));
}

}  // namespace

OptionsView::OptionsView(PageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName(QStringLiteral("optionsView"));
    setStyleSheet(page_style());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->addWidget(new SectionTitle(QStringLiteral("Options")));

    auto* settings = new Card;
    auto* settings_layout = new QVBoxLayout(settings);
    settings_layout->setContentsMargins(26, 22, 26, 22);
    settings_layout->setSpacing(11);
    settings_layout->addWidget(new SectionTitle(QStringLiteral("Routing settings")));
    for (const SwitchRow& row : ROWS) {
        auto* line = new QHBoxLayout;
        auto* label = new QLabel(QString::fromUtf8(row.label));
        label->setObjectName(QStringLiteral("optionLabel"));
        line->addWidget(label);
        auto* info = new InfoDot(QString::fromUtf8(row.on_help) + QStringLiteral("\n\n") + QString::fromUtf8(row.off_help));
        info->setFixedWidth(theme::info_dot_size);
        info->set_topic(label->text());
        line->addWidget(info);
        line->addStretch(1);
        auto* toggle = new widgets::ToggleSwitch;
        // The same text keys the map, ends the widget's object name and is what option_switch()
        // looks up.
        const std::string key(row.key.key);
        toggle->setObjectName(QStringLiteral("optionSwitch:") + QString::fromStdString(key));
        toggle->setAccessibleName(label->text());
        switches_[key] = toggle;
        line->addWidget(toggle);
        settings_layout->addLayout(line);
        settings_layout->addWidget(divider());

        // The handler runs long after this loop, so it keeps a pointer to the namespace-scope key
        // object and to nothing local.
        const SwitchKey* which = &row.key;
        connect(toggle, &widgets::ToggleSwitch::toggled, this, [this, which](bool on) {
            // show_stored() also sets the switches while the page is being built; without this
            // test a switch that changes there would be saved as if the user had moved it.
            if (initialising_) return;
            if (!context_.apply_change([which, on](ojson& doc) { os::set_switch(doc, *which, on); })) show_stored();
        });
    }
    layout->addWidget(settings);

    auto* cc = new Card;
    auto* cc_layout = new QVBoxLayout(cc);
    cc_layout->setContentsMargins(26, 22, 26, 22);
    cc_layout->setSpacing(11);
    cc_layout->addWidget(new SectionTitle(QStringLiteral("CC behaviour")));
    auto* heading = new QLabel(QStringLiteral("If copied team members are Off"));
    heading->setObjectName(QStringLiteral("optionLabel"));
    cc_layout->addWidget(heading);
    auto* note = new QLabel(QStringLiteral("Controls what happens when an email has a team member copied, but all "
                                           "copied team members are currently Off."));
    note->setObjectName(QStringLiteral("ccNote"));
    note->setWordWrap(true);
    cc_layout->addWidget(note);

    // The group is not a widget and sits in no layout, so having the page as parent is what frees
    // it. Being exclusive, it unchecks one choice when the other is checked.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    auto choice = [&](const char* title, const char* line, const char* value) {
        auto* button = new QPushButton(QString::fromUtf8(title) + QLatin1Char('\n') + QString::fromUtf8(line));
        button->setObjectName(QStringLiteral("ccChoice"));
        button->setProperty("choice", QString::fromLatin1(value));
        button->setCheckable(true);
        button->setMinimumHeight(68);
        // Heard as its title, then what it does; one of two, as radio buttons are.
        button->setAccessibleName(QString::fromUtf8(title));
        button->setAccessibleDescription(QString::fromUtf8(line));
        a11y::set_role(button, QAccessible::RadioButton);
        group->addButton(button);
        cc_layout->addWidget(button);
        return button;
    };
    ignore_ = choice("Ignore and continue routing", "Continue through Sticky, Special and round robin as normal.",
                     "ignore");
    hold_ = choice("Hold for manual handling", "Do not redistribute the email when all copied team members are Off.",
                   "hold");
    // Connected to clicked, which setChecked() does not emit, so show_stored() can move the check
    // mark without saving. The flag is worked out once per button and captured by value: false for
    // ignore_, true for hold_.
    for (QPushButton* button : {ignore_, hold_}) {
        const bool hold = button == hold_;
        connect(button, &QPushButton::clicked, this, [this, hold] {
            if (initialising_) return;
            if (!context_.apply_change([hold](ojson& doc) { os::set_cc_off_hold(doc, hold); })) show_stored();
        });
    }
    layout->addWidget(cc);
    layout->addStretch(1);

    // The order matters: show_stored() needs every switch and both choice buttons to exist, and it
    // must run before the flag is cleared so that the handlers ignore the first filling.
    show_stored();
    initialising_ = false;
}

// Returns nullptr for a key that has no switch on this page, so callers must test the result.
widgets::ToggleSwitch* OptionsView::option_switch(const std::string& key) const
{
    auto it = switches_.find(key);
    return it == switches_.end() ? nullptr : it->second;
}

void OptionsView::show_stored()
{
    const os::Options stored = os::options(ConfigView(context_.config()));
    // at() throws for a key without a switch, so this may run only after the constructor has been
    // through the whole table. For the choice below, checking one button is enough, since the
    // group clears the other.
    for (const SwitchRow& row : ROWS) switches_.at(std::string(row.key.key))->setChecked(stored_switch(stored, row.key));
    (stored.cc_off_hold ? hold_ : ignore_)->setChecked(true);
}

}  // namespace sortwell::ui
