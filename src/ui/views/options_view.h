#pragma once
// The Options page: the global routing switches and what happens when every copied team member
// is off. Each control saves at once through the change pipeline; the window builds the page
// again after every saved change, so it always shows the stored document.

#include <map>
#include <string>

#include <QWidget>

#include "ui/views/page_context.h"

class QPushButton;

namespace sortwell::ui {

namespace widgets {
class ToggleSwitch;
}

class OptionsView : public QWidget {
    Q_OBJECT

public:
    explicit OptionsView(PageContext context, QWidget* parent = nullptr);

    // By the key each switch writes ("prefer_cc_over_sticky", …).
    widgets::ToggleSwitch* option_switch(const std::string& key) const;
    QPushButton* ignore_button() const { return ignore_; }
    QPushButton* hold_button() const { return hold_; }

private:
    void show_stored();

    PageContext context_;
    bool initialising_ = true;
    std::map<std::string, widgets::ToggleSwitch*> switches_;
    QPushButton* ignore_ = nullptr;
    QPushButton* hold_ = nullptr;
};

}  // namespace sortwell::ui
