/*
 * Holds the wizard's style sheet and the helper that switches a style property on a live widget.
 * Widgets carry a wizardStyle property, set by styled(), and the selectors match on it, so a look
 * is chosen by name and not by widget class alone. Colours and the font enter the text as numbered
 * markers filled from the theme.
 */
#include "ui/wizard/wizard_style.h"

#include <QStyle>
#include <QWidget>

#include "ui/focus_style.h"

namespace sortwell::ui {

// Qt doesn't evaluate property selectors again when a dynamic property changes, so the widget is
// taken through unpolish and polish to pick up the new rules. The property has to be set before
// that. The value false is stored, not removed, and simply fails to match a selector such as
// [selected="true"].
void set_style_flag(QWidget* widget, const char* property, bool on)
{
    widget->setProperty(property, on);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The markers are filled over three arg() calls, each taking the lowest numbers still left: the
// first fills %1 to %9, from page to accent, the second %10 to %19, from accent_light to
// wizard_danger_border, and the last %20. A new role therefore has to be added at the place its
// number calls for. The focus rules are joined on after the substitution, so no marker in them
// would be filled. The paddings given to them are a pixel less than those of the plain rules, 8px
// 11px against 9px 12px for buttons.
QString wizard_style_sheet()
{
    using namespace theme;
    // Selectors match the style name property; %n are the roles listed after the text.
    return QStringLiteral(R"(
QMainWindow#WizardWindow { background: %1; }
QWidget { font-family: %2; font-size: %3px; color: %4; }
QFrame#WizardShell { background: %5; border: 1px solid %6; border-radius: 14px; }
QScrollArea#WizardScroll, QScrollArea#WizardScroll > QWidget#qt_scrollarea_viewport, QWidget#WizardPage {
    background: transparent; border: none;
}
*[wizardStyle="Card"] { background: %1; border: 1px solid %6; border-radius: 12px; }
QLabel[wizardStyle="WizardTitle"] { font-size: 28px; font-weight: 700; color: %4; }
QLabel[wizardStyle="WizardSubtitle"] { font-size: 14px; color: %7; }
QLabel[wizardStyle="SectionLabel"] { font-size: 14px; font-weight: 600; color: %4; }
QLabel[wizardStyle="MutedLabel"] { color: %7; font-size: 12px; }
QLabel[wizardStyle="StrongLabel"] { font-weight: 600; }
QLabel[wizardStyle="StatusPill"] {
    background: %8; color: %9; border: 1px solid %10; border-radius: 999px;
    padding: 6px 10px; font-weight: 600; max-width: 260px;
}
*[wizardStyle="HighlightCard"] { background: %8; border: 1px solid %10; border-radius: 12px; padding: 10px; }
QLabel[wizardStyle="HighlightTitle"] { font-size: 16px; font-weight: 700; color: %11; }
QPushButton {
    background: %5; border: 1px solid %6; padding: 9px 12px; border-radius: 10px; text-align: left;
}
QPushButton:hover { background: %8; }
QPushButton:disabled { color: %12; background: %1; }
QPushButton[wizardStyle="PrimaryButton"] { background: %8; color: %9; border: 1px solid %10; font-weight: 600; }
QPushButton[wizardStyle="PrimaryButton"]:hover { background: %8; }
QPushButton[wizardStyle="PrimaryButton"]:disabled { color: %12; background: %1; border: 1px solid %6; }
QLineEdit { border: 1px solid %13; border-radius: 10px; padding: 10px; background: %5; }
QFrame[wizardStyle="InboxOptionCard"] { background: %5; border: 1px solid %6; border-radius: 12px; }
QFrame[wizardStyle="InboxOptionCard"]:hover { background: %1; border: 1px solid %13; }
QFrame[wizardStyle="InboxOptionCard"][selected="true"] { background: %8; border: 1px solid %10; }
QLabel[wizardStyle="InboxCardTitle"] { font-size: 14px; font-weight: 700; color: %4; }
QLabel[wizardStyle="InboxCardEmail"] { font-size: 13px; font-weight: 600; color: %9; }
QLabel[wizardStyle="InboxCardSubtitle"] { font-size: 12px; color: %7; }
QFrame[wizardStyle="TeamRow"] { background: %5; border: 1px solid %6; border-radius: 12px; }
QFrame[wizardStyle="TeamRow"]:hover { background: %1; }
QLabel[wizardStyle="Avatar"] { background: %8; color: %9; font-weight: 700; border-radius: 16px; }
QLabel[wizardStyle="TeamName"] { font-weight: 600; }
QLabel[wizardStyle="TeamEmail"] { font-size: 12px; color: %7; }
QLabel[wizardStyle="StatusPillSmall"] {
    background: %14; color: %15; border: 1px solid %16; border-radius: 999px;
    padding: 4px 8px; font-size: 11px;
}
QLabel[wizardStyle="StatusPillSmall"][inactive="true"] { background: %8; color: %7; border: 1px solid %6; }
QPushButton[wizardStyle="DangerButton"] { background: %17; color: %18; border: 1px solid %19; }
QPushButton[wizardStyle="DangerButton"]:hover { background: %20; }
)")
        .arg(page, QLatin1String(WIZARD_FONT_FAMILIES), QString::number(wizard_font_px), ink, white, border, muted,
             surface_selected, accent)
        .arg(accent_light, ink_strong, state_grey, border_strong, wizard_pill_active_fill, wizard_pill_active_text,
             state_active_border, danger_soft, state_red_dark, wizard_danger_border)
        .arg(wizard_danger_hover) +
           // Last, so the ring wins over the rules above of the same weight.
           focus_ring_rule(QStringLiteral("QPushButton"), QStringLiteral("8px 11px")) +
           focus_ring_rule(QStringLiteral("QLineEdit"), QStringLiteral("9px")) +
           focus_ring_rule(QStringLiteral("QFrame[wizardStyle=\"InboxOptionCard\"]"));
}

}  // namespace sortwell::ui
