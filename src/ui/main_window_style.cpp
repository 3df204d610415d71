/*
 * Turns the theme's colours and the default font into one style sheet string for the main window.
 * Numbered markers in the common rules are filled first, the focus rings are appended next, and
 * the splitter rules come last, for Windows only. The platform is a parameter rather than looked
 * up, so either variant can be built on any system. No widget is touched and no state is kept.
 */
#include "ui/main_window_style.h"

#include <QStringList>

#include "ui/focus_style.h"
#include "ui/theme.h"

namespace sortwell::ui {

namespace {

// "a, b, c" as a style sheet family list: each family quoted except the generic one.
QString quoted_families()
{
    // Trimming has to come before the comparison: the split leaves a space in front of "
    // sans-serif", which would then be quoted and taken for a font's name instead of the generic
    // family. The default list gives "-apple-system", "BlinkMacSystemFont", "Segoe UI", each in
    // quotes, then sans-serif bare.
    QStringList out;
    for (const QString& family : QString::fromLatin1(DEFAULT_FONT_FAMILIES).split(QLatin1Char(','))) {
        const QString name = family.trimmed();
        out << (name == QLatin1String("sans-serif") ? name : QLatin1Char('"') + name + QLatin1Char('"'));
    }
    return out.join(QStringLiteral(", "));
}

}  // namespace

QString main_window_style_sheet(UiPlatform platform)
{
    using namespace theme;
    // The first arg() call fills %1 to %9 in the order of its nine strings; the second takes the
    // lowest markers left, so state_grey becomes %10 and accent %13. A new colour needs the next
    // free number and a place at the end of the second call. The paddings passed for the focus
    // rings are 1 px smaller than those set here, 8 by 11 against 9 by 12 for buttons, so change
    // them together.
    QString css = QStringLiteral(R"(
QMainWindow { background: %1; }
QWidget { color: %2; font-family: %3; font-size: %4px; }
QFrame#sidebar { background: %5; border: none; border-right: 1px solid %6; }
QFrame#content { background: %5; border: none; border-left: 1px solid %6; border-right: 1px solid %6; }
QFrame#activityPane { background: %1; border: none; }
QFrame#headerSurface { background: %1; border: 1px solid %6; border-radius: 14px; }
QFrame#routerStatusWrap { background: %5; border: 1px solid %6; border-radius: 12px; }
QPushButton {
    background: %5; border: 1px solid %6; padding: 9px 12px; border-radius: 10px;
    text-align: left; font-weight: 600;
}
QPushButton:hover { background: %1; }
QPushButton:pressed { background: %7; border: 1px solid %8; }
QPushButton:checked { background: %7; color: %9; font-weight: 800; }
QPushButton:disabled { color: %10; background: %1; }
QLineEdit {
    background: %5; border: 1px solid %6; border-radius: 10px; padding: 8px 12px; min-width: 320px;
}
QToolButton#infoDot {
    background: %1; border: 1px solid %8; border-radius: 9px; color: %11;
    font-size: 12px; font-weight: 800; padding: 0px;
}
QToolButton#infoDot:hover { background: %7; border: 1px solid %12; color: %13; }
QScrollArea#viewScroll, QWidget#viewContainer { background: transparent; border: none; }
QScrollArea#viewScroll QScrollBar:vertical { width: 10px; background: transparent; margin: 0px; }
QScrollArea#viewScroll QScrollBar::handle:vertical {
    background: rgba(17, 24, 39, 0.18); border-radius: 5px; min-height: 30px;
}
QScrollArea#viewScroll QScrollBar::handle:vertical:hover { background: rgba(17, 24, 39, 0.28); }
QScrollArea#viewScroll QScrollBar::add-line:vertical, QScrollArea#viewScroll QScrollBar::sub-line:vertical {
    height: 0px; border: none; background: none;
}
QScrollArea#viewScroll QScrollBar::add-page:vertical, QScrollArea#viewScroll QScrollBar::sub-page:vertical {
    background: none;
}
QScrollArea#viewScroll QScrollBar:horizontal { height: 0px; }
)")
                      .arg(page, ink, quoted_families(), QString::number(DEFAULT_FONT_PX), white, border,
                           surface_selected, border_strong, ink_strong)
                      .arg(state_grey, muted, accent_light, accent);
    // Last, so the ring wins over the rules above of the same weight.
    css += focus_ring_rule(QStringLiteral("QPushButton"), QStringLiteral("8px 11px")) +
           focus_ring_rule(QStringLiteral("QLineEdit"), QStringLiteral("7px 11px")) +
           focus_ring_rule(QStringLiteral("QToolButton#infoDot")) + QLatin1Char('\n');

    // The stops are fractions of the 16 px handle: 0.375 and 0.625 fall at 6 and 10 px, 0.3125 and
    // 0.6875 at 5 and 11 px. The near-equal stop beside each one makes a hard edge instead of a
    // blend. Another handle width needs new fractions.
    if (platform == UiPlatform::Windows) {
        // The 16 px handle shows a 4 px line between 6 px sides (6 px between 5 px on hover).
        // Drawn with a gradient rather than side borders: style sheet borders would be added to
        // the handle's width and take the room from the content column.
        css += QStringLiteral(R"(
QSplitter#windowsActivitySplitter::handle {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 %2, stop: 0.3749 %2, stop: 0.375 %1,
                                stop: 0.625 %1, stop: 0.6251 %2, stop: 1 %2);
    margin-top: 18px; margin-bottom: 18px; border-radius: 4px;
}
QSplitter#windowsActivitySplitter::handle:hover {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 %4, stop: 0.3124 %4, stop: 0.3125 %3,
                                stop: 0.6875 %3, stop: 0.6876 %4, stop: 1 %4);
}
)")
                   .arg(border, page, accent_light, surface_selected);
    }
    return css;
}

}  // namespace sortwell::ui
