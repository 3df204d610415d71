/*
 * Lets the user pick weekdays and a start and end time. The constructor fills the controls from
 * the given values, the quick buttons change several days at once through check_days(), and
 * value() reads the result back from the controls. The day buttons share their index with the day
 * keys, labels and names, so these lists must keep the same order.
 */
#include "ui/widgets/hours_editor.h"

#include <algorithm>
#include <string_view>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/clock.h"
#include "ui/accessibility.h"
#include "ui/focus_style.h"
#include "ui/theme.h"
#include "ui/widgets/time_input.h"

namespace sortwell::ui {
namespace {

constexpr int DAY_BUTTON_WIDTH = 48;
constexpr int DAY_BUTTON_HEIGHT = 30;
// What assistive technology reads for the day buttons, Monday to Sunday.
constexpr std::array<const char*, 7> DAY_NAMES = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};

QLabel* heading(const QString& text)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

// With auto-default off, pressing Enter elsewhere in a dialog does not trigger one of these
// buttons.
QPushButton* named_button(const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// The prefix goes into the object names, so editors with different prefixes can be told apart. A
// day counts only if it equals one of DAY_KEYS exactly; other strings are ignored and a repeated
// day has no further effect.
HoursEditor::HoursEditor(const QString& name_prefix, const std::vector<std::string>& days, const QString& start,
                         const QString& end, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(name_prefix + QStringLiteral("Hours"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    layout->addWidget(heading(QStringLiteral("Days")));
    auto* day_row = new QHBoxLayout();
    day_row->setSpacing(8);
    // Scoped to the day buttons so the window's general button look does not pad them.
    const QString day_style =
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; font-size: 12px; "
                       "font-weight: 700; padding: 0px; text-align: center; color: %3; }"
                       "QPushButton:checked { background: %4; color: %5; border: 1px solid %6; }")
            .arg(theme::white, theme::border_strong, theme::ink, theme::surface_selected, theme::accent,
                 theme::accent_light) +
        focus_ring_rule(QStringLiteral("QPushButton"));
    for (std::size_t i = 0; i < DAY_KEYS.size(); ++i) {
        // The length is passed along because the key is a view, which need not end in a zero
        // character.
        const QString key = QString::fromLatin1(DAY_KEYS[i].data(), static_cast<qsizetype>(DAY_KEYS[i].size()));
        // Takes exactly three characters of the label, so no label may be shorter than that.
        auto* button = named_button(QString::fromLatin1(DAY_LABELS[i].data(), 3), name_prefix + QStringLiteral("Day_") + key);
        button->setCheckable(true);
        button->setChecked(std::find(days.begin(), days.end(), DAY_KEYS[i]) != days.end());
        // The button shows only the short label; the full day name is what a screen reader gets.
        button->setAccessibleName(QString::fromLatin1(DAY_NAMES[i]));
        button->setFixedSize(DAY_BUTTON_WIDTH, DAY_BUTTON_HEIGHT);
        button->setStyleSheet(day_style);
        // Kept by index because check_days() and value() reach the buttons through this array.
        day_buttons_[i] = button;
        day_row->addWidget(button);
    }
    day_row->addStretch(1);
    layout->addLayout(day_row);

    layout->addWidget(heading(QStringLiteral("Hours")));
    auto* hours_row = new QHBoxLayout();
    start_ = new TimeInput(start);
    start_->setObjectName(name_prefix + QStringLiteral("Start"));
    end_ = new TimeInput(end);
    end_->setObjectName(name_prefix + QStringLiteral("End"));
    auto* start_label = new QLabel(QStringLiteral("Start"));
    auto* end_label = new QLabel(QStringLiteral("End"));
    a11y::label_field(start_label, start_);
    a11y::label_field(end_label, end_);
    hours_row->addWidget(start_label);
    hours_row->addWidget(start_);
    hours_row->addSpacing(12);
    hours_row->addWidget(end_label);
    hours_row->addWidget(end_);
    hours_row->addStretch(1);
    layout->addLayout(hours_row);

    auto* quick_row = new QHBoxLayout();
    auto* weekdays = named_button(QStringLiteral("Weekdays"), name_prefix + QStringLiteral("Weekdays"));
    auto* every_day = named_button(QStringLiteral("Every day"), name_prefix + QStringLiteral("EveryDay"));
    auto* clear = named_button(QStringLiteral("Clear"), name_prefix + QStringLiteral("Clear"));
    for (QPushButton* b : {weekdays, every_day, clear}) quick_row->addWidget(b);
    quick_row->addStretch(1);
    layout->addLayout(quick_row);
    // The ranges count from Monday at index 0: five days end with Friday at index 4, seven cover
    // the week, and a count of 0 leaves every day unchecked.
    connect(weekdays, &QPushButton::clicked, this, [this] { check_days(0, 5); });
    connect(every_day, &QPushButton::clicked, this, [this] { check_days(0, 7); });
    connect(clear, &QPushButton::clicked, this, [this] { check_days(0, 0); });
}

// Sets every button, on inside the range and off outside it, so a quick button replaces the
// earlier choice instead of adding to it. With first 0 and count 5, a checked Saturday at index 5
// is cleared.
void HoursEditor::check_days(int first, int count)
{
    for (int i = 0; i < static_cast<int>(day_buttons_.size()); ++i)
        day_buttons_[static_cast<std::size_t>(i)]->setChecked(i >= first && i < first + count);
}

// The days come out in DAY_KEYS order, whatever order the constructor was given, and strings it
// did not recognise are gone. With no button checked the list is empty. The times are passed on as
// the inputs' text, without comparing start and end.
HoursEditor::Value HoursEditor::value() const
{
    Value v;
    for (std::size_t i = 0; i < DAY_KEYS.size(); ++i)
        if (day_buttons_[i]->isChecked()) v.days.emplace_back(DAY_KEYS[i]);
    v.start = start_->time_text().toStdString();
    v.end = end_->time_text().toStdString();
    return v;
}

}  // namespace sortwell::ui
