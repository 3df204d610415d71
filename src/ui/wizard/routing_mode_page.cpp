/*
 * Lays out the wizard step that explains Test mode and offers two mailbox options as switches. The
 * switches are only a view of the shared answers: on_enter() loads them from context().data each
 * time the page is shown, and validate_page() writes them back when the user moves forward. Both
 * option rows come from one helper, which returns the switch so the page can keep a pointer to it.
 */
#include "ui/wizard/routing_mode_page.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/text_util.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

// A switch on the left, then the option's title over its explanation.
widgets::ToggleSwitch* add_option(QVBoxLayout* card, const QString& name, const QString& title, bool wrap_title,
                                  const QString& detail)
{
    // The row starts without a parent; card->addLayout() at the end hands it over, and the widgets
    // in it then become children of the card's frame.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* toggle = new widgets::ToggleSwitch(true, theme::color(theme::wizard_switch_accent));
    toggle->setObjectName(name);
    toggle->setAccessibleName(title);
    toggle->setAccessibleDescription(detail);
    row->addWidget(toggle, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* heading = styled(plain_label(title, QString()), "StrongLabel");
    // Wrapping follows the caller: the Allocated title may break over several lines, while the
    // subject label title stays on one.
    heading->setWordWrap(wrap_title);
    column->addWidget(heading);
    column->addWidget(styled(plain_label(detail, QString()), "MutedLabel"));
    row->addLayout(column);
    row->addStretch(1);
    card->addLayout(row);
    return toggle;
}

}  // namespace

RoutingModePage::RoutingModePage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Routing & original email settings"),
                 QStringLiteral("Sortwell will open in Test mode first so you can safely review everything before "
                                "going live."),
                 parent)
{
    QVBoxLayout* highlight = add_card(8, "HighlightCard");
    highlight->addWidget(styled(plain_label(QStringLiteral("Test mode is on"), QString()), "HighlightTitle"));
    auto* explain = plain_label(QStringLiteral("Sortwell will show what it would do, without forwarding, moving, "
                                               "marking or renaming any emails."),
                                QString());
    explain->setWordWrap(true);
    highlight->addWidget(explain);
    highlight->addWidget(styled(
        plain_label(QStringLiteral("When you are ready, turn Test mode off in the main app to go live."), QString()),
        "MutedLabel"));

    QVBoxLayout* options = add_card(16);
    move_ = add_option(options, QStringLiteral("moveToAllocatedSwitch"),
                       QStringLiteral("Move routed emails into the Allocated folder"), true,
                       QStringLiteral("Helps keep the inbox tidy."));
    colour_ = add_option(options, QStringLiteral("colourCodeSwitch"),
                         QStringLiteral("Add a label to the original email subject"), false,
                         QStringLiteral("[\U0001F534 SAM] Re: Question about my order"));
    options->addWidget(styled(
        plain_label(QStringLiteral("You can change all of this later in the main Sortwell app."), QString()),
        "MutedLabel"));
}

void RoutingModePage::on_enter()
{
    // Overwrites whatever the switches showed, so a change made here and then left with Back is
    // gone when the page is shown again.
    move_->setChecked(context().data.move_to_allocated);
    colour_->setChecked(context().data.colour_code_original);
}

bool RoutingModePage::validate_page()
{
    // The answers reach the shared data only here. The page has nothing to refuse, so the user can
    // move on with either switch in any position.
    context().data.move_to_allocated = move_->isChecked();
    context().data.colour_code_original = colour_->isChecked();
    return true;
}

}  // namespace sortwell::ui
