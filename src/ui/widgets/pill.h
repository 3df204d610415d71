#pragma once
// The rounded "text ×" pill shared by the list editor and the chip editors.

#include <QFrame>
#include <QPushButton>
#include <QString>

namespace sortwell::ui {

enum class PillRemoveButton {
    Square,  // fixed 18 × 18, never takes focus (list editor rows)
    Padded,  // sized by its text with 0 × 2 px padding (chips)
};

// Styles `pill` and fills it with the text and a "×" button named "Remove {text}"; returns the
// button for the caller to connect. The button is never a default button, so Return in a
// nearby line edit inside a dialog cannot press it.
QPushButton* build_pill(QFrame* pill, const QString& text, PillRemoveButton kind);

}  // namespace sortwell::ui
