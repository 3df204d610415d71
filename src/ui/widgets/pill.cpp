/*
 * Fills a frame supplied by the caller with a text label and a "×" button in one row, all styled
 * from the theme. The label and the button become children of the frame and are deleted with it.
 * Nothing is connected here, so the button does nothing until the caller connects it.
 */
#include "ui/widgets/pill.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/focus_style.h"
#include "ui/theme.h"

namespace sortwell::ui {

QPushButton* build_pill(QFrame* pill, const QString& text, PillRemoveButton kind)
{
    // The style rule selects by this name. A rule for plain QFrame would also put the border on
    // the text label, since QLabel derives from QFrame.
    pill->setObjectName(QStringLiteral("pill"));
    pill->setStyleSheet(QStringLiteral("QFrame#pill { background: %1; border: 1px solid %2; border-radius: %3px; }")
                            .arg(theme::surface_selected, theme::border, QString::number(theme::pill_radius)));
    auto* row = new QHBoxLayout(pill);
    // The same measures as the PILL_ constants of the list editor, which paints its pills itself;
    // change both together to keep them alike.
    row->setContentsMargins(10, 5, 8, 5);
    row->setSpacing(6);

    auto* label = new QLabel(text, pill);
    label->setObjectName(QStringLiteral("pillText"));
    label->setStyleSheet(
        QStringLiteral("font-size: 12px; font-weight: 500; color: %1; background: transparent;").arg(theme::ink));
    row->addWidget(label);

    auto* remove = new QPushButton(QStringLiteral("×"), pill);
    remove->setObjectName(QStringLiteral("pillRemove"));
    remove->setFlat(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setAutoDefault(false);
    remove->setDefault(false);
    remove->setAccessibleName(QStringLiteral("Remove ") + text);
    const QString padding = kind == PillRemoveButton::Padded ? QStringLiteral(" padding: 0px 2px;") : QString();
    remove->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; "
                                         "font-size: 14px; font-weight: 700;%3 }"
                                         "QPushButton:hover { color: %2; }")
                              .arg(theme::muted, theme::ink_strong, padding) +
                          focus_ring_rule(QStringLiteral("QPushButton"), QStringLiteral("0px")) +
                          QStringLiteral("QPushButton:focus { border-radius: 4px; }"));
    if (kind == PillRemoveButton::Square) {
        remove->setFixedSize(18, 18);
        remove->setFocusPolicy(Qt::NoFocus);
    }
    row->addWidget(remove);
    return remove;
}

}  // namespace sortwell::ui
