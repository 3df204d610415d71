/*
 * Opens and closes a dot's explanation, a parentless top-level label that the dot owns. A click,
 * Enter and Escape all end in toggle_popup, which first hides whichever explanation is recorded in
 * the shared pointer, then shows and records its own. A focus change anywhere in the application
 * reaches on_focus_changed, which hides the label again and clears the record if it still points
 * to it.
 */
#include "ui/widgets/info_dot.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

#include "ui/theme.h"

namespace sortwell::ui {
namespace {

// Shared by every dot; QPointer clears itself when a dot (and its popup) goes away.
QPointer<QLabel>& shared_open_popup()
{
    static QPointer<QLabel> open;
    return open;
}

}  // namespace

InfoDot::InfoDot(const QString& text, QWidget* parent)
    : QToolButton(parent), popup_(std::make_unique<QLabel>(text, nullptr, Qt::ToolTip))
{
    setText(QStringLiteral("i"));
    setObjectName(QStringLiteral("infoDot"));
    setCursor(Qt::PointingHandCursor);
    // Tab only: a click taking the focus would close the popup it opens (any focus change does).
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("More information"));
    setAccessibleDescription(text);
    setFixedSize(theme::info_dot_size, theme::info_dot_size);
    setAutoRaise(true);

    popup_->setWordWrap(true);
    popup_->setMargin(10);
    popup_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    popup_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %1; "
                                         "border-radius: 10px; padding: 6px; }")
                              .arg(theme::ink, theme::white));
    popup_->setMaximumWidth(theme::popup_max_width);
    popup_->adjustSize();

    connect(this, &QToolButton::clicked, this, &InfoDot::toggle_popup);
}

InfoDot::~InfoDot() = default;

void InfoDot::set_topic(const QString& topic)
{
    setAccessibleName(QStringLiteral("About ") + topic);
}

void InfoDot::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A held key repeats, which would flip the popup open and shut. The event is accepted even
        // then, so that Enter does not travel on to a dialog's default button.
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    case Qt::Key_Escape:
        // Closes the explanation; with none open, Escape goes on to close a dialog.
        if (popup_->isVisible()) {
            toggle_popup();
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QToolButton::keyPressEvent(event);
}

QLabel* InfoDot::open_popup()
{
    return shared_open_popup().data();
}

void InfoDot::toggle_popup()
{
    auto& open = shared_open_popup();
    QLabel* mine = popup_.get();
    // The other dot stays connected to focusChanged, but its handler returns at once while its
    // label is hidden.
    if (open && open != mine) open->hide();
    if (mine->isVisible()) {
        mine->hide();
        open = nullptr;
        return;
    }
    mine->adjustSize();
    // A top-level window is placed in screen coordinates: 8 px right of the dot and 2 px above its
    // top.
    mine->move(mapToGlobal(QPoint(width() + 8, -2)));
    mine->show();
    open = mine;
    // Opening repeatedly must not add a further connection each time.
    connect(qApp, &QApplication::focusChanged, this, &InfoDot::on_focus_changed, Qt::UniqueConnection);
}

void InfoDot::on_focus_changed()
{
    QLabel* mine = popup_.get();
    if (!mine->isVisible()) return;
    mine->hide();
    auto& open = shared_open_popup();
    if (open == mine) open = nullptr;
}

}  // namespace sortwell::ui
