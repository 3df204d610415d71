#pragma once
// Days and hours of a weekly window: seven day buttons, a start and an end time field, and the
// quick choices "Weekdays", "Every day" and "Clear". Shared by the routing schedule dialog and
// a person's work hours dialog; it only holds the choice, its owner decides when to save.

#include <array>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

class QPushButton;

namespace sortwell::ui {

class TimeInput;

class HoursEditor : public QWidget {
    Q_OBJECT

public:
    struct Value {
        std::vector<std::string> days;  // checked day keys, Monday to Sunday
        std::string start;              // "HH:MM", or "" when the field holds no valid time
        std::string end;
        bool operator==(const Value&) const = default;
    };

    // `name_prefix` names the controls: "{prefix}Day_mon" … "{prefix}Day_sun",
    // "{prefix}Start", "{prefix}End", "{prefix}Weekdays", "{prefix}EveryDay", "{prefix}Clear".
    // Days are checked when listed in `days` (compared exactly); empty times show "09:00".
    HoursEditor(const QString& name_prefix, const std::vector<std::string>& days, const QString& start,
                const QString& end, QWidget* parent = nullptr);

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
