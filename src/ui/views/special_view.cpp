/*
 * Plugs one rule type into the shared rule list page and supplies the two widgets its details
 * need. build_fields works out a model of the selected rule, keeps it in shown_ and builds the
 * controls from it, so shown_ has to be filled before build_single or build_round_robin reads it.
 * What the user changes comes back through a callback, becomes a patch made with the special_rules
 * functions, and is saved by edit_rule. The clock refresh calls details_model_changed, which
 * compares a fresh model with the same shown_ to decide whether the details need rebuilding.
 */
#include "ui/views/special_view.h"

#include <utility>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/clock.h"
#include "ui/accessibility.h"
#include "ui/focus_style.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

// Toasts for the switch in single-person mode; its handler shows one of them only after the save
// went through.
const QString SPECIAL_ONLY_ON = QStringLiteral("Special only on. Person will be Available when their schedule allows.");
const QString SPECIAL_ONLY_OFF = QStringLiteral("Special only off. Availability was not changed.");

}  // namespace

// --- SegmentedModeSwitch ---------------------------------------------------------------------

SegmentedModeSwitch::SegmentedModeSwitch(RouteMode value, OnChange on_change, QWidget* parent)
    : QWidget(parent), value_(value), on_change_(std::move(on_change))
{
    setObjectName(QStringLiteral("modeSwitch"));
    setAccessibleName(QStringLiteral("Route mode"));
    a11y::set_role(this, QAccessible::Grouping);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    single_ = new QPushButton(QStringLiteral("Single person"), this);
    single_->setObjectName(QStringLiteral("modeSingle"));
    round_robin_ = new QPushButton(QStringLiteral("Special Round Robin"), this);
    round_robin_->setObjectName(QStringLiteral("modeRoundRobin"));
    for (QPushButton* button : {single_, round_robin_}) {
        // Checkable so that the button can hold the checked state restyle() gives it; the two are
        // not in a button group, so restyle() alone keeps exactly one of them checked.
        button->setCheckable(true);
        button->setMinimumHeight(theme::control_height);
        // One of two, as radio buttons are.
        a11y::set_role(button, QAccessible::RadioButton);
        row->addWidget(button);
    }
    row->addStretch(1);
    // clicked is emitted for user clicks and not by setChecked(), so restyle() can set both
    // buttons without coming back into this handler.
    connect(single_, &QPushButton::clicked, this, [this] { clicked(RouteMode::single); });
    connect(round_robin_, &QPushButton::clicked, this, [this] { clicked(RouteMode::round_robin); });
    // Shows the starting mode without calling on_change_, so building the switch saves nothing.
    restyle();
}

// Takes the clicked button's mode as the new value and reports it once. value_ and the look are
// updated before on_change_ runs, because the callback may lead to the page replacing its widgets;
// nothing here touches the switch after it.
void SegmentedModeSwitch::clicked(RouteMode mode)
{
    if (mode == value_) {
        restyle();  // a click on the checked button unchecked it
        return;
    }
    value_ = mode;
    restyle();
    if (on_change_) on_change_(mode);
}

// Brings both buttons in line with value_, whatever Qt did to their checked state on the click.
void SegmentedModeSwitch::restyle()
{
    for (QPushButton* button : {single_, round_robin_}) {
        // True when the button and the value name the same mode. With value_ round_robin, single_
        // gives true == false, so inactive, and round_robin_ gives false == false, so active.
        const bool active = (button == single_) == (value_ == RouteMode::single);
        button->setChecked(active);
        button->setProperty("modeActive", active);
        // Style sheet rules that select on a property are not evaluated again when the property
        // changes; unpolish and polish make the modeActive colours follow.
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
}

// --- SpecialMemberRow ------------------------------------------------------------------------

SpecialMemberRow::SpecialMemberRow(const std::string& id, const QString& name, const QString& dot,
                                   const QString& status, bool included, bool special_only, OnChange on_change,
                                   QWidget* parent)
    : QFrame(parent), id_(id), on_change_(std::move(on_change))
{
    // The id in the object name tells the rows apart even when two people share a name. The row's
    // style rule therefore selects by class and not by object name.
    setObjectName(QStringLiteral("memberRow:") + qstr(id));
    // A group named after the person: its include switch carries their name, "Special only" is theirs.
    setAccessibleName(name);
    a11y::set_role(this, QAccessible::Grouping);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);

    include_ = new components::ToggleSwitch(included, theme::color(theme::accent), this);
    include_->setObjectName(QStringLiteral("memberInclude"));
    include_->setAccessibleName(name);
    include_->setAccessibleDescription(QStringLiteral("Included in this Special round robin"));
    row->addWidget(include_);
    auto* dot_label = plain_label(dot, "memberDot");
    dot_label->setFixedWidth(22);
    dot_label->setAlignment(Qt::AlignCenter);
    row->addWidget(dot_label);
    row->addWidget(plain_label(name, "memberName"));
    row->addWidget(plain_label(status, "memberState"));
    row->addStretch(1);

    auto* only = new QHBoxLayout;
    only->setSpacing(6);
    only->addWidget(plain_label(QStringLiteral("Special only"), "memberSpecialOnlyLabel"));
    special_only_ = new components::ToggleSwitch(special_only, theme::color(theme::accent), this);
    special_only_->setObjectName(QStringLiteral("memberSpecialOnly"));
    special_only_->setAccessibleName(QStringLiteral("Special only"));
    only->addWidget(special_only_);
    row->addLayout(only);

    // Both switches share this handler. The sync comes first so that the row already looks right
    // and value() is consistent when the callback reads it: switching a person with "Special only"
    // on to not included reports included false and special only false.
    const auto changed = [this](bool) {
        sync_special_only();
        if (on_change_) on_change_(*this);
    };
    include_->toggled = changed;
    special_only_->toggled = changed;
    // Applies the rule to the starting values too, so a row built as not included starts with
    // "Special only" off and disabled. No change is reported for it.
    sync_special_only();
}

// Keeps the rule that only an included person can be "Special only". Excluding someone clears the
// second switch, and including them again enables it but leaves it off; the earlier choice is not
// remembered.
void SpecialMemberRow::sync_special_only()
{
    if (!include_->isChecked()) special_only_->setChecked(false);
    special_only_->setEnabled(include_->isChecked());
}

// Reads the switches as they stand now. The second flag is combined with the first, so a caller
// never gets special only without included.
SpecialMemberRow::Value SpecialMemberRow::value() const
{
    return {id_, include_->isChecked(), include_->isChecked() && special_only_->isChecked()};
}

// --- SpecialView -----------------------------------------------------------------------------

RuleListDescription SpecialView::description()
{
    // Runs as an argument to the base class constructor, before the page exists, so it must not
    // depend on any state of the view.
    RuleListDescription d;
    d.type = std::string(special_rules::TYPE);
    d.placement = rule_list::Placement::before_first_sticky;
    d.title = QStringLiteral("Special");
    d.list_hint = QStringLiteral("Rules are checked from top to bottom. Click a rule to edit it.");
    d.empty_hint = QStringLiteral("Add a Special rule to start building keyword-based allocation.");
    d.empty_add_text = QStringLiteral("Add rule");
    d.name_placeholder = QStringLiteral("e.g. Large Format");
    d.added_toast = QStringLiteral("Special rule added.");
    d.add_unchanged_toast = QStringLiteral("Rule add attempted, but list did not change.");
    d.duplicated_toast = QStringLiteral("Special rule duplicated.");
    d.deleted_toast = QStringLiteral("Special rule deleted.");
    d.moved_toast = QStringLiteral("Special rule moved.");
    // The details are worked out with the current local time, so what they show can change without
    // an edit to the rule. The refresh lets the open page follow.
    d.clock_refresh = true;
    return d;
}

SpecialView::SpecialView(PageContext context, QWidget* parent)
    : RuleListPage(std::move(context), description(), parent)
{
    setObjectName(QStringLiteral("specialView"));
    // build() reaches the virtual hooks, so it has to run here and not in the base constructor:
    // there the overrides would not be in effect yet and shown_ would not have been constructed.
    build();
}

void SpecialView::build_intro(QVBoxLayout* card)
{
    auto* text = plain_label(QStringLiteral("Special rules route emails based on keywords or phrases.\n\n"
                                            "By default, Sticky ownership is checked before Special. If "
                                            "\u201CSpecial rules override Sticky\u201D is enabled in Options, Special "
                                            "can take priority.\n\n"
                                            "Rules are checked from top to bottom. The first match is used."),
                             "introText");
    text->setWordWrap(true);
    card->addWidget(text);
}

QString SpecialView::row_text(const RuleView& rule, std::size_t row) const
{
    return qstr(special_rules::row_text(rule, row));
}

ojson SpecialView::new_rule(const ConfigView& cfg) const
{
    return special_rules::new_rule(cfg);
}

ojson SpecialView::duplicate(const ConfigView& cfg, const ojson& rule) const
{
    return special_rules::duplicate_of(cfg, rule);
}

// Takes the place of the default key-by-key write, so the patches made in this view must be ones
// special_rules::apply_patch can apply.
void SpecialView::write_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch) const
{
    special_rules::apply_patch(doc, ref, patch);
}

// Compares the model for this moment with the one last kept; with nothing kept yet it counts as
// changed. The new model is stored either way, so a second call with the same data returns false
// and the caller has to rebuild on the first true.
bool SpecialView::details_model_changed(std::size_t row)
{
    special_rules::Details now = special_rules::details(config(), row, current_clock().local_now());
    const bool changed = !shown_ || *shown_ != now;
    shown_ = std::move(now);
    return changed;
}

void SpecialView::build_fields(QVBoxLayout* details, std::size_t row)
{
    // Kept before any widget is made: the controls below are filled from it, and the next refresh
    // compares against it.
    shown_ = special_rules::details(config(), row, current_clock().local_now());

    auto* phrases = new QVBoxLayout;
    phrases->setSpacing(8);
    phrases->addWidget(field_label(QStringLiteral("Trigger phrases")));
    phrases->addWidget(new SubtleLabel(QStringLiteral("Add the words or phrases that should trigger this rule.")));
    QStringList keywords;
    for (const auto& k : shown_->keywords) keywords << qstr(k);
    auto* editor = new ChipEditor(
        keywords,
        [this, row](const QStringList& list) {
            // The patch carries the whole list, not the difference. Removing "refund" from
            // "invoice, refund" gives {"keywords": ["invoice"]}, and removing the last phrase
            // gives an empty array, not a missing key.
            ojson patch = {{"keywords", ojson::array()}};
            for (const QString& k : list) patch["keywords"].push_back(k.toStdString());
            // The editor keeps its input: only the list's text follows.
            edit_rule(row, [patch](const ConfigView&, const RuleView&) { return patch; }, After::update_row_text);
        },
        QStringLiteral("e.g. invoice, refund, complaint, legal"));
    editor->setObjectName(QStringLiteral("keywordEditor"));
    editor->describe(QStringLiteral("Trigger phrases"),
                     QStringLiteral("Add the words or phrases that should trigger this rule."));
    phrases->addWidget(editor);
    details->addLayout(phrases);

    details->addWidget(divider());
    auto* mode = new QVBoxLayout;
    mode->setSpacing(8);
    mode->addWidget(field_label(QStringLiteral("Route mode")));
    // The patch is made from the stored rule at the time of saving, not from shown_. The default
    // After rebuilds the details, which is what swaps the fields of one mode for those of the
    // other.
    mode->addWidget(new SegmentedModeSwitch(shown_->mode, [this, row](RouteMode to) {
        edit_rule(row, [to](const ConfigView& cfg, const RuleView& rule) {
            return to == RouteMode::round_robin ? special_rules::round_robin_patch(cfg, rule)
                                                : special_rules::single_mode_patch(cfg, rule);
        });
    }));
    details->addLayout(mode);

    if (shown_->mode == RouteMode::round_robin) build_round_robin(details, row);
    else build_single(details, row);
}

void SpecialView::build_single(QVBoxLayout* details, std::size_t row)
{
    auto* block = new QVBoxLayout;
    block->setSpacing(8);
    block->addWidget(new SubtleLabel(QStringLiteral("Choose who should receive emails that match this Special rule.")));
    QLabel* person_label = field_label(QStringLiteral("Person"));
    block->addWidget(person_label);
    auto* choice = new QComboBox;
    choice->setObjectName(QStringLiteral("personChoice"));
    a11y::label_field(person_label, choice,
                      QStringLiteral("Choose who should receive emails that match this Special rule."));
    choice->setMinimumHeight(40);
    // The id travels as item data, so the choice is read back by id and people with the same
    // display text stay distinct.
    for (const auto& c : shown_->choices) choice->addItem(qstr(c.text), qstr(c.id));
    // The items were added in the order of shown_->choices, so an index into that list is also the
    // index in the drop-down.
    choice->setCurrentIndex(static_cast<int>(shown_->chosen));
    // The connection goes with the drop-down, so the handler never outlives it.
    connect(choice, &QComboBox::activated, choice, [this, row, choice](int index) {
        const std::string id = choice->itemData(index).toString().toStdString();
        // activated also fires when the person already shown is picked again; returning here
        // avoids a save that changes nothing. The bounds check comes first because chosen need not
        // be a valid index: with no choices, 0 < 0 is false and the list is not read.
        if (shown_ && shown_->chosen < shown_->choices.size() && shown_->choices[shown_->chosen].id == id) return;
        edit_rule(row, [id](const ConfigView& cfg, const RuleView& rule) {
            return special_rules::person_patch(cfg, rule, id);
        });
    });
    block->addWidget(choice);

    auto* only = new QHBoxLayout;
    only->setSpacing(10);
    auto* label = plain_label(QStringLiteral("Special only"), "specialOnlyLabel");
    label->setToolTip(QStringLiteral(
        "Exclude this person from general round robin while still allowing them to receive this Special traffic."));
    only->addWidget(label);
    auto* toggle = new components::ToggleSwitch(shown_->special_only);
    toggle->setObjectName(QStringLiteral("specialOnly"));
    toggle->setAccessibleName(QStringLiteral("Special only"));
    toggle->setAccessibleDescription(label->toolTip());
    toggle->toggled = [this, row](bool on) {
        const bool saved = edit_rule(row, [on](const ConfigView& cfg, const RuleView& rule) {
            return special_rules::special_only_patch(cfg, rule, on);
        });
        // A refused save gets no success toast; edit_rule then shows the stored values again,
        // which puts the switch back.
        if (saved) toast(on ? SPECIAL_ONLY_ON : SPECIAL_ONLY_OFF);
    };
    only->addWidget(toggle);
    only->addWidget(plain_label(QStringLiteral("Special emails only. Not included in general round robin."),
                                "specialOnlyNote"));
    only->addStretch(1);
    block->addLayout(only);
    details->addLayout(block);
}

// Builds one row per member of shown_, each saving only its own person's two flags.
void SpecialView::build_round_robin(QVBoxLayout* details, std::size_t row)
{
    auto* block = new QVBoxLayout;
    block->setSpacing(10);
    block->addWidget(new SubtleLabel(QStringLiteral("Choose who should be included in this Special round robin.")));
    for (const auto& m : shown_->members) {
        block->addWidget(new SpecialMemberRow(
            m.id, qstr(m.name), qstr(m.dot), qstr(m.state), m.included, m.special_only,
            [this, row](const SpecialMemberRow& member) {
                // Copied out of the row before saving: the patch function holds plain values and
                // does not depend on the row widget, which the rebuild after the save replaces.
                const SpecialMemberRow::Value v = member.value();
                edit_rule(row, [v](const ConfigView& cfg, const RuleView& rule) {
                    return special_rules::member_patch(cfg, rule, v.id, v.included, v.special_only);
                });
            }));
    }
    details->addLayout(block);
    details->addWidget(
        info_panel(QStringLiteral("Special only means that person can receive this Special traffic, but will be "
                                  "excluded from general round robin. If no general round robin users remain, "
                                  "non-matching emails will stay in the inbox.")));
}

// The placeholders follow the order of the arg() list: %1 ink, %2 white, %3 strong border, %4
// page, %5 border, %6 muted. The active button is ink with white text and the inactive one the
// reverse. In a style sheet type selector the "::" of a namespace is written "--". The focus rule
// gets 7px 13px, 1 px less per side than the buttons' own 8px 14px, so look at both when changing
// the padding.
QString SpecialView::page_style() const
{
    return QStringLiteral(
               "QPushButton[modeActive=\"true\"] { background: %1; color: %2; border: 1px solid %1;"
               " border-radius: 10px; padding: 8px 14px; font-weight: 600; }"
               "QPushButton[modeActive=\"false\"] { background: %2; color: %1; border: 1px solid %3;"
               " border-radius: 10px; padding: 8px 14px; font-weight: 600; }"
               "QPushButton[modeActive=\"false\"]:hover { background: %4; }"
               "sortwell--ui--SpecialMemberRow { background: %2; border: 1px solid %5; border-radius: 12px; }"
               "QLabel#memberDot { font-size: 16px; }"
               "QLabel#memberName { font-size: 13px; font-weight: 600; color: %1; }"
               "QLabel#memberState { font-size: 11px; color: %6; background: %4; border: 1px solid %5;"
               " border-radius: 8px; padding: 3px 7px; }"
               "QLabel#memberSpecialOnlyLabel, QLabel#specialOnlyNote { font-size: 12px; color: %6; }"
               "QLabel#specialOnlyLabel { font-size: 13px; font-weight: 600; color: %1; }")
        .arg(theme::ink, theme::white, theme::border_strong, theme::page, theme::border, theme::muted) +
           focus_ring_rule(QStringLiteral("QPushButton[modeActive=\"true\"], QPushButton[modeActive=\"false\"]"),
                           QStringLiteral("7px 13px"));
}

}  // namespace sortwell::ui
