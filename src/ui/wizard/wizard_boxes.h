#pragma once
// The wizard's message boxes. Their texts may hold what a user typed or a server answered, so
// they are always shown as plain text.

#include <QMessageBox>
#include <QString>

namespace sortwell::ui::wizard_boxes {

// A box with one OK button and the given icon; returns its result code.
int show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

inline int information(QWidget* parent, const QString& title, const QString& text)
{
    return show(parent, QMessageBox::Information, title, text);
}
inline int warning(QWidget* parent, const QString& title, const QString& text)
{
    return show(parent, QMessageBox::Warning, title, text);
}
inline int critical(QWidget* parent, const QString& title, const QString& text)
{
    return show(parent, QMessageBox::Critical, title, text);
}

}  // namespace sortwell::ui::wizard_boxes
