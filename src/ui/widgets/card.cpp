#include "ui/widgets/card.h"

#include "ui/theme.h"

namespace sortwell::ui {

Card::Card(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    // Scoped to the object name so the card's children keep their own look.
    setStyleSheet(QStringLiteral("QFrame#card { background: %1; border-radius: %2px; border: 1px solid %3; }")
                      .arg(theme::white)
                      .arg(theme::card_radius)
                      .arg(theme::border));
}

}  // namespace sortwell::ui
