#pragma once
// The "Edit schedule" dialog of the routing header: which days and hours Sortwell may route.
// It only collects the choice; the main window stores it through its change pipeline.

#include <array>
#include <string>
#include <vector>

#include <QDialog>

#include "core/json_util.h"

class QPushButton;

namespace sortwell::ui {

class TimeInput;

class ScheduleDialog : public QDialog {
    Q_OBJECT

public:
    // What the dialog holds when saved.
    struct Value {
        std::vector<std::string> days;  // checked day keys, Monday to Sunday
        std::string start;              // "HH:MM", or "" when the field holds no valid time
        std::string end;
        bool operator==(const Value&) const = default;
    };

    // Pre-filled from the configuration's "master_control": its days, and its hours or
    // "09:00" and "18:00".
    explicit ScheduleDialog(const ojson& config, QWidget* parent = nullptr);

    Value value() const;

    // Monday (0) to Sunday (6).
    QPushButton* day_button(int index) const { return day_buttons_.at(static_cast<std::size_t>(index)); }
    TimeInput* start_input() const { return start_; }
    TimeInput* end_input() const { return end_; }

private:
    void check_days(int first, int count);

    std::array<QPushButton*, 7> day_buttons_{};
    TimeInput* start_ = nullptr;
    TimeInput* end_ = nullptr;
};

}  // namespace sortwell::ui
