#pragma once
// One row of the activity list: holds a routing log entry, shows a pointing hand, keeps the
// boolean style property "hover" while the pointer is over it, and hands the entry to a
// callback on a left-button press. The panel fills it with the entry's texts.

#include <functional>

#include <QWidget>

#include "core/json_util.h"

namespace sortwell::ui {

class ClickableActivityRow : public QWidget {
    Q_OBJECT

public:
    using OnClick = std::function<void(const ojson& entry)>;

    ClickableActivityRow(ojson entry, OnClick on_click, QWidget* parent = nullptr);

    const ojson& entry() const { return entry_; }
    bool hovered() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void set_hover(bool on);

    ojson entry_;
    OnClick on_click_;
};

}  // namespace sortwell::ui
