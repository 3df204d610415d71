#pragma once
// One row of the activity list: holds a routing log entry, shows a pointing hand, keeps the
// boolean style property "hover" while the pointer is over it, and hands the entry to a
// callback on a left-button press, or on Enter or Space once Tab has reached it. Assistive
// technology knows it as a list item. The panel fills it with the entry's texts and names it.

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
    void keyPressEvent(QKeyEvent* event) override;

private:
    void open();
    void set_hover(bool on);

    ojson entry_;
    OnClick on_click_;
};

}  // namespace sortwell::ui
