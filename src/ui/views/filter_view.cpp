/*
 * Fills the shared rule-list page with what is specific to a filter rule: its fixed texts, its row
 * and status lines, and the editors for phrases, prefix and forward addresses. build_fields makes
 * the editors for one row, and each of them writes back through edit_rule as a patch naming a
 * single key. The snapshot in shown_ records what the editors were built from, and
 * details_model_changed compares the rule with it to report whether they are out of date.
 */
#include "ui/views/filter_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "control_panel/filter_rules.h"
#include "core/text.h"
#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/labels.h"

namespace sortwell::ui {

namespace {

namespace fr = filter_rules;

// A field block: its label, a hint and the controls, 8 px apart.
QVBoxLayout* field_block(QLabel* label, const QString& hint)
{
    // The block has no parent yet: the caller adds its controls and then hands it to the details
    // layout, which takes ownership.
    auto* block = new QVBoxLayout;
    block->setSpacing(8);
    block->addWidget(label);
    block->addWidget(new SubtleLabel(hint));
    return block;
}

}  // namespace

RuleListDescription FilterView::description()
{
    RuleListDescription d;
    d.type = std::string(fr::TYPE);
    d.placement = rule_list::Placement::at_end;
    d.title = QStringLiteral("Filters");
    d.list_hint = QStringLiteral("First matching filter rule wins. Click a rule to edit.");
    d.empty_hint = QStringLiteral("Add a Filter rule to start building non-routing handling paths.");
    d.empty_add_text = QStringLiteral("Add Rule");
    d.name_placeholder = QStringLiteral("e.g. Junk / Remittance / Accounts");
    d.cards_spacing = 16;
    d.list_max_width = 360;
    d.clock_refresh = false;
    return d;
}

// description() is static, so it can be called here before this object is built. build() runs in
// this body and not in the base constructor, where virtual calls would not reach this class's
// overrides.
FilterView::FilterView(PageContext context, QWidget* parent) : RuleListPage(std::move(context), description(), parent)
{
    setObjectName(QStringLiteral("filterView"));
    build();
}

void FilterView::build_intro(QVBoxLayout* card)
{
    auto* text = plain_label(QStringLiteral("Filters catch emails that should not go through normal allocation. If a "
                                            "filter matches, Sortwell handles that email using the filter action "
                                            "instead."),
                             "filterIntro");
    text->setWordWrap(true);
    card->addWidget(text);
    card->addWidget(new SubtleLabel(QStringLiteral("Routing order: Direct → Filters → Sticky → Special rules → Round Robin")));
    card->addWidget(new SubtleLabel(QStringLiteral("First matching filter rule wins.")));
}

QString FilterView::row_text(const RuleView& rule, std::size_t row) const
{
    return qstr(fr::row_text(row + 1, rule));
}

ojson FilterView::new_rule(const ConfigView&) const
{
    return fr::new_rule();
}

QString FilterView::status_text(const RuleView& rule) const
{
    return qstr(fr::status_text(rule));
}

bool FilterView::name_editable(const RuleView& rule) const
{
    return rule.enabled;
}

// Copies the values, so the snapshot stays as it was when the configuration changes. The rule's
// name is not part of it, so a new name alone does not count as a change.
FilterView::Shown FilterView::shown_of(std::size_t row) const
{
    const RuleView& rule = rule_at(row);
    return Shown{rule.enabled, rule.phrases, rule.prefix, rule.forward_to};
}

// Answers and updates in one go: the new snapshot is stored, so a second call with no edit between
// returns false. If the prefix goes from A to B, the first call gives true and the next false.
// Without a snapshot the answer is true.
bool FilterView::details_model_changed(std::size_t row)
{
    Shown now = shown_of(row);
    const bool changed = !shown_ || *shown_ != now;
    shown_ = std::move(now);
    return changed;
}

void FilterView::build_fields(QVBoxLayout* details, std::size_t row)
{
    // Sets the state that details_model_changed compares with. The reference below is used only
    // while building; the handlers capture the row, widgets or copies instead, because shown_ is
    // replaced later.
    shown_ = shown_of(row);
    const Shown& shown = *shown_;

    // Trigger phrases: the list the engine uses, so a rule still on "keywords" shows them and
    // the first edit writes them all to "phrases".
    QVBoxLayout* phrases = field_block(field_label(QStringLiteral("Trigger phrases")),
                                       QStringLiteral("Checked against subject and body."));
    auto* phrase_editor = new ChipEditor(
        qstrings(shown.phrases),
        [this, row](const QStringList& list) {
            const ojson patch = {{"phrases", fr::clean_phrases(std_strings(list))}};
            edit_rule(row, [patch](const ConfigView&, const RuleView&) { return patch; }, After::update_row_text);
        },
        QStringLiteral("e.g. unsubscribe, remittance, bank transfer"));
    phrase_editor->setObjectName(QStringLiteral("phraseEditor"));
    phrase_editor->describe(QStringLiteral("Trigger phrases"), QStringLiteral("Checked against subject and body."));
    phrases->addWidget(phrase_editor);
    details->addLayout(phrases);

    // Subject prefix: a preset, or "Custom…" with its own text.
    details->addWidget(divider());
    QLabel* prefix_label = field_label(QStringLiteral("Subject prefix"));
    QVBoxLayout* prefix = field_block(prefix_label, QStringLiteral("Choose a preset or use your own."));
    auto* prefix_row = new QHBoxLayout;
    prefix_row->setSpacing(10);
    auto* presets = new QComboBox;
    presets->setObjectName(QStringLiteral("prefixChoice"));
    for (const auto& p : fr::prefix_presets()) presets->addItem(qstr(p));
    presets->addItem(qstr(fr::CUSTOM_PREFIX));
    const std::optional<std::size_t> preset = fr::preset_of(shown.prefix);
    // The entries follow prefix_presets() in order with the custom entry last, so an index is also
    // a preset's position. With three presets the custom entry is index 3, chosen when preset_of
    // finds no match.
    presets->setCurrentIndex(preset ? static_cast<int>(*preset) : presets->count() - 1);
    a11y::label_field(prefix_label, presets, QStringLiteral("Choose a preset or use your own."));
    auto* custom = new QLineEdit;
    custom->setObjectName(QStringLiteral("customPrefix"));
    custom->setPlaceholderText(QStringLiteral("Custom prefix"));
    custom->setAccessibleName(QStringLiteral("Custom prefix"));
    if (!preset) custom->setText(qstr(shown.prefix));
    presets->setEnabled(shown.enabled);
    // The custom field is open only for an enabled rule whose prefix is no preset. setText above
    // leaves it unmodified, which the editingFinished handler relies on.
    custom->setEnabled(shown.enabled && !preset);
    for (QWidget* w : {static_cast<QWidget*>(presets), static_cast<QWidget*>(custom)}) {
        w->setMinimumHeight(40);
        w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        prefix_row->addWidget(w, 1);
    }
    // activated fires only for a choice made by the user, so setting the index above writes
    // nothing. The last index takes the trimmed custom text; the others index prefix_presets(), in
    // range because the custom case is split off first.
    connect(presets, &QComboBox::activated, presets, [this, row, presets, custom](int index) {
        const bool is_custom = index == presets->count() - 1;
        const std::string value =
            is_custom ? trim(custom->text().toStdString()) : fr::prefix_presets()[static_cast<std::size_t>(index)];
        edit_rule(row, [value](const ConfigView&, const RuleView&) { return ojson{{"prefix", value}}; });
    });
    connect(custom, &QLineEdit::editingFinished, custom, [this, row, presets, custom] {
        // editingFinished also fires when the field merely loses focus. Unless the custom entry is
        // chosen and the user has typed something, nothing is written.
        if (presets->currentIndex() != presets->count() - 1 || !custom->isModified()) return;
        const std::string value = trim(custom->text().toStdString());
        edit_rule(row, [value](const ConfigView&, const RuleView&) { return ojson{{"prefix", value}}; });
    });
    prefix->addLayout(prefix_row);
    details->addLayout(prefix);

    // Forward addresses, checked as they are added; a refused one says why.
    details->addWidget(divider());
    QVBoxLayout* forward = field_block(field_label(QStringLiteral("Forward filtered email to")),
                                       QStringLiteral("Optional. Add one or more addresses to receive filtered emails."));
    auto* problem = plain_label(QString(), "forwardProblem");
    problem->setWordWrap(true);
    problem->hide();
    // Copied because the address check below outlives this method. It holds the inbox as it was
    // when the fields were built.
    const std::string inbox = config().shared_inbox;
    auto* forward_editor = new ChipEditor(
        qstrings(shown.forward_to),
        [this, row](const QStringList& list) {
            const ojson patch = {{"forward_to", fr::clean_addresses(std_strings(list))}};
            edit_rule(row, [patch](const ConfigView&, const RuleView&) { return patch; }, After::update_row_text);
        },
        QStringLiteral("e.g. accounts@yourcompany.example"),
        [problem, inbox](const QString& text) {
            // A reason means refusal: it is shown under the editor and false is returned. An
            // accepted address gives no reason, so an earlier message is cleared and hidden.
            const std::optional<std::string> why = fr::address_problem(text.toStdString(), inbox);
            problem->setText(why ? qstr(*why) : QString());
            problem->setVisible(why.has_value());
            return !why.has_value();
        });
    forward_editor->setObjectName(QStringLiteral("forwardEditor"));
    forward_editor->describe(QStringLiteral("Forward filtered email to"),
                             QStringLiteral("Optional. Add one or more addresses to receive filtered emails."));
    forward->addWidget(forward_editor);
    forward->addWidget(problem);
    details->addLayout(forward);
}

// The selectors match the object names given to the labels in build_intro and build_fields.
QString FilterView::page_style() const
{
    return QStringLiteral("QLabel#filterIntro { font-size: 14px; color: %1; }"
                          "QLabel#forwardProblem { font-size: 12px; font-weight: 600; color: %2; }")
        .arg(theme::ink, theme::state_red);
}

}  // namespace sortwell::ui
