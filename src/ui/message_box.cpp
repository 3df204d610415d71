/*
 * Builds, styles and runs message boxes, and lets an installed function answer them in place of
 * the user. The one-call helpers get a box from create(), add the buttons and finish in exec(),
 * which looks in a process-wide slot: an answerer found there receives the finished box, otherwise
 * the box runs modally. The slot has no lock and is meant for the GUI thread, like the boxes.
 */
#include "ui/message_box.h"

#include <QGridLayout>
#include <QLabel>
#include <QSpacerItem>

#include "ui/focus_style.h"
#include "ui/theme.h"
#include "ui/ui_platform.h"

namespace sortwell::ui {
namespace {

// A static inside the function is built on first use, so the slot is ready even for a caller that
// runs during static initialisation. An empty function in it means that boxes are really shown.
MessageBoxAnswerer& answerer_slot()
{
    static MessageBoxAnswerer answerer;
    return answerer;
}

}  // namespace

void set_message_box_answerer(MessageBoxAnswerer answerer)
{
    answerer_slot() = std::move(answerer);
}

// The initialiser copies the current answerer before the body replaces it. Nested scopes must end
// in reverse order, as local variables do, or an older answerer would be put back over a newer
// one.
ScopedMessageBoxAnswerer::ScopedMessageBoxAnswerer(MessageBoxAnswerer answerer) : previous_(answerer_slot())
{
    answerer_slot() = std::move(answerer);
}

ScopedMessageBoxAnswerer::~ScopedMessageBoxAnswerer()
{
    answerer_slot() = std::move(previous_);
}

}  // namespace sortwell::ui

namespace sortwell::ui::message_box {
namespace {

constexpr int ROUTING_WARNING_MIN_WIDTH = 480;

QString windows_style_sheet()
{
    return QStringLiteral(
               "QMessageBox { background: %1; }"
               "QMessageBox QLabel { color: %2; background: transparent; }"
               "QMessageBox QPushButton { background: %1; border: 1px solid %3; border-radius: 8px; "
               "padding: 6px 14px; color: %4; font-weight: 700; min-width: 72px; }"
               "QMessageBox QPushButton:hover { background: %5; border: 1px solid %6; }"
               "QMessageBox QPushButton:pressed { background: %7; }")
        .arg(theme::white, theme::ink, theme::border, theme::ink_strong, theme::page, theme::accent,
             theme::surface_selected) +
           focus_ring_rule(QStringLiteral("QMessageBox QPushButton"), QStringLiteral("5px 13px"));
}

// The one-call box with a single OK button. Elsewhere than on Windows the box is the same
// plain one Qt's static helpers build, so the answerer hook reaches every platform.
int run_ok_box(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon)
{
    auto box = create(parent, title, text, icon);
    box->setStandardButtons(QMessageBox::Ok);
    // With a single button, Qt also treats Escape and closing the window as a press of it, so OK
    // is the result either way.
    box->setDefaultButton(QMessageBox::Ok);
    return exec(*box);
}

}  // namespace

// The caller owns the box even when it has a parent, so the parent must outlive the returned
// pointer.
std::unique_ptr<QMessageBox> create(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::Icon icon, const QString& informative_text)
{
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(title);
    box->setText(text);
    box->setIcon(icon);
    if (!informative_text.isEmpty()) box->setInformativeText(informative_text);
    apply_windows_style(*box);
    return box;
}

int information(QWidget* parent, const QString& title, const QString& text)
{
    return run_ok_box(parent, title, text, QMessageBox::Information);
}

int warning(QWidget* parent, const QString& title, const QString& text)
{
    return run_ok_box(parent, title, text, QMessageBox::Warning);
}

int critical(QWidget* parent, const QString& title, const QString& text)
{
    return run_ok_box(parent, title, text, QMessageBox::Critical);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    auto box = create(parent, title, text, QMessageBox::Question);
    box->setStandardButtons(buttons);
    if (default_button != QMessageBox::NoButton) box->setDefaultButton(default_button);
    const int code = exec(*box);
    // The clicked button outranks the result code: if an answerer clicks No but returns the code
    // of Yes, the result is No.
    if (QAbstractButton* clicked = box->clickedButton()) return box->standardButton(clicked);
    // Closed without a button: Qt's own question box reports Cancel then.
    if (code == -1) return QMessageBox::Cancel;
    // Reached when nothing was clicked, for example when an answerer just returns
    // QMessageBox::Yes; the code is then read as the button's value.
    return static_cast<QMessageBox::StandardButton>(code);
}

QMessageBox& apply_windows_style(QMessageBox& box)
{
    if (is_windows_ui()) box.setStyleSheet(windows_style_sheet());
    return box;
}

void size_routing_close_warning(QMessageBox& box)
{
    if (!is_windows_ui()) return;
    // These are the object names Qt gives its own labels. The informative label exists only once
    // such a text is set, so call this after the texts are in place.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        if (auto* label = box.findChild<QLabel*>(QLatin1String(name))) label->setWordWrap(true);
    }
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    // An item of no height in a new row below the others, spanning all columns, holds the grid to
    // at least 480 px while still letting it grow.
    grid->addItem(new QSpacerItem(ROUTING_WARNING_MIN_WIDTH, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

int exec(QMessageBox& box)
{
    // A copy, so an answerer that installs another one does not destroy itself mid-call.
    if (MessageBoxAnswerer answerer = answerer_slot()) return answerer(box);
    return box.exec();
}

}  // namespace sortwell::ui::message_box
