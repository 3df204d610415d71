#pragma once
// The Sticky page: sticky ownership on or off and for how long, the lists that find the real
// customer address in web-form mail, and the senders that never become sticky. Each change is
// saved at once through the change pipeline; the page never reads the routing state.

#include <QWidget>

#include "ui/views/page_context.h"

class QComboBox;

namespace sortwell::ui {

class ListEditor;
namespace widgets {
class ToggleSwitch;
}

class StickyView : public QWidget {
    Q_OBJECT

public:
    explicit StickyView(PageContext context, QWidget* parent = nullptr);

    widgets::ToggleSwitch* enabled_switch() const { return enabled_; }
    QComboBox* duration() const { return duration_; }
    ListEditor* sender_list() const { return senders_; }
    ListEditor* subject_list() const { return subjects_; }
    ListEditor* ignored_domains() const { return domains_; }
    ListEditor* exclusions() const { return exclusions_; }

private:
    // Puts every control back to the stored document: after a refused save.
    void show_stored();
    void save(const std::function<void(ojson&)>& change);

    PageContext context_;
    bool initialising_ = true;
    widgets::ToggleSwitch* enabled_ = nullptr;
    QComboBox* duration_ = nullptr;
    ListEditor* senders_ = nullptr;
    ListEditor* subjects_ = nullptr;
    ListEditor* domains_ = nullptr;
    ListEditor* exclusions_ = nullptr;
};

}  // namespace sortwell::ui
