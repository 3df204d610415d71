#include "ui/widgets/info_dot.h"

#include <QApplication>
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
    // Never taking focus keeps a click on the dot from closing its own popup.
    setFocusPolicy(Qt::NoFocus);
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

QLabel* InfoDot::open_popup()
{
    return shared_open_popup().data();
}

void InfoDot::toggle_popup()
{
    auto& open = shared_open_popup();
    QLabel* mine = popup_.get();
    if (open && open != mine) open->hide();
    if (mine->isVisible()) {
        mine->hide();
        open = nullptr;
        return;
    }
    mine->adjustSize();
    mine->move(mapToGlobal(QPoint(width() + 8, -2)));
    mine->show();
    open = mine;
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
