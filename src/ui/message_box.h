#pragma once
// Every message box of the control panel goes through here: the Windows light look, the
// one-call helpers and the sizing of the stop-routing confirmation. Tests answer boxes
// through the answerer hook instead of a human.

#include <functional>
#include <memory>

#include <QMessageBox>
#include <QString>

namespace sortwell::ui::message_box {

// A new box, not yet shown, with the Windows look applied where it applies. The
// informative text is set only when not empty. Callers add their buttons and run it
// with exec() below.
std::unique_ptr<QMessageBox> create(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::Icon icon = QMessageBox::NoIcon,
                                    const QString& informative_text = QString());

// Modal one-call boxes with one OK button; they return the box's result code.
int information(QWidget* parent, const QString& title, const QString& text);
int warning(QWidget* parent, const QString& title, const QString& text);
int critical(QWidget* parent, const QString& title, const QString& text);

// A question box; returns the button pressed.
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// Styles the box on Windows; elsewhere leaves it as it is.
QMessageBox& apply_windows_style(QMessageBox& box);

// Windows only: wraps the texts and makes the box at least 480 px wide, so the long
// explanation of the stop-routing confirmation does not stretch it.
void size_routing_close_warning(QMessageBox& box);

// Runs the box modally and returns its result code, or, when an answerer is installed,
// hands the built box to the answerer instead and returns what it returns.
int exec(QMessageBox& box);

}  // namespace sortwell::ui::message_box

namespace sortwell::ui {

// Installs (or, with an empty function, removes) the process-wide answerer consulted by
// message_box::exec(). An answerer may click one of the box's buttons
// (box.button(...)->click()) so that clickedButton() is set, and returns the result code
// the box would have given.
using MessageBoxAnswerer = std::function<int(QMessageBox&)>;
void set_message_box_answerer(MessageBoxAnswerer answerer);

// Installs an answerer for one scope and puts the previous one back afterwards.
class ScopedMessageBoxAnswerer {
public:
    explicit ScopedMessageBoxAnswerer(MessageBoxAnswerer answerer);
    ~ScopedMessageBoxAnswerer();
    ScopedMessageBoxAnswerer(const ScopedMessageBoxAnswerer&) = delete;
    ScopedMessageBoxAnswerer& operator=(const ScopedMessageBoxAnswerer&) = delete;

private:
    MessageBoxAnswerer previous_;
};

}  // namespace sortwell::ui
