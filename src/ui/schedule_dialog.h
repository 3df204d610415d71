#pragma once
// The "Edit schedule" dialog of the routing header: which days and hours Sortwell may route.
// It only collects the choice; the main window stores it through its change pipeline.

#include <string>
#include <vector>

#include <QDialog>

#include "core/json_util.h"
#include "ui/widgets/hours_editor.h"

class QPushButton;

namespace sortwell::ui {

class TimeInput;

class ScheduleDialog : public QDialog {
    Q_OBJECT

public:
    // What the dialog holds when saved.
    using Value = HoursEditor::Value;

    // Pre-filled from the configuration's "master_control": its days, and its hours or the
    // default working day's (config_keys::DEFAULT_WORK_START and DEFAULT_WORK_END).
    explicit ScheduleDialog(const ojson& config, QWidget* parent = nullptr);

    Value value() const;

    // Monday (0) to Sunday (6).
    QPushButton* day_button(int index) const { return hours_->day_button(index); }
    TimeInput* start_input() const { return hours_->start_input(); }
    TimeInput* end_input() const { return hours_->end_input(); }

private:
    HoursEditor* hours_ = nullptr;
};

}  // namespace sortwell::ui
