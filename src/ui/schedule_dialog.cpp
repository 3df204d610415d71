#include "ui/schedule_dialog.h"

#include <algorithm>
#include <string_view>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/text.h"
#include "ui/theme.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/time_input.h"

namespace sortwell::ui {
namespace {

constexpr std::array<std::string_view, 7> DAY_KEYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

constexpr int DAY_BUTTON_WIDTH = 48;
constexpr int DAY_BUTTON_HEIGHT = 30;

QLabel* heading(const QString& text)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

QPushButton* named_button(const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    return button;
}

// The stored hour, or `fallback` when there is none.
QString stored_time(const ojson& master_control, std::string_view key, const char* fallback)
{
    const std::string text = trim(str_member(master_control, key));
    return text.empty() ? QString::fromLatin1(fallback) : QString::fromStdString(text);
}

}  // namespace

ScheduleDialog::ScheduleDialog(const ojson& config, QWidget* parent) : QDialog(parent)
{
    static const ojson no_schedule = ojson::object();
    const ojson* found = member(config, "master_control");
    const ojson& mc = found && found->is_object() ? *found : no_schedule;
    std::vector<std::string> days;
    if (const ojson* d = member(mc, "days"); d && d->is_array())
        for (const auto& v : *d)
            if (v.is_string()) days.push_back(v.get<std::string>());

    setObjectName(QStringLiteral("scheduleDialog"));
    setWindowTitle(QStringLiteral("Edit schedule"));
    setModal(true);
    setMinimumWidth(520);
    setStyleSheet(QStringLiteral("QDialog#scheduleDialog { background: %1; }").arg(theme::white));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    layout->addWidget(new SubtleLabel(QStringLiteral("Choose when Sortwell is allowed to process emails.")));

    layout->addWidget(heading(QStringLiteral("Days")));
    auto* day_row = new QHBoxLayout();
    day_row->setSpacing(8);
    // Scoped to the day buttons so the window's general button look does not pad them.
    const QString day_style =
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; font-size: 12px; "
                       "font-weight: 700; padding: 0px; text-align: center; color: %3; }"
                       "QPushButton:checked { background: %4; color: %5; border: 1px solid %6; }")
            .arg(theme::white, theme::border_strong, theme::ink, theme::surface_selected, theme::accent,
                 theme::accent_light);
    for (std::size_t i = 0; i < DAY_KEYS.size(); ++i) {
        auto* button = named_button(QString::fromLatin1(DAY_LABELS[i]),
                                    QStringLiteral("scheduleDay_") + QString::fromLatin1(DAY_KEYS[i].data(), 3));
        button->setCheckable(true);
        button->setChecked(std::find(days.begin(), days.end(), DAY_KEYS[i]) != days.end());
        button->setFixedSize(DAY_BUTTON_WIDTH, DAY_BUTTON_HEIGHT);
        button->setStyleSheet(day_style);
        day_buttons_[i] = button;
        day_row->addWidget(button);
    }
    day_row->addStretch(1);
    layout->addLayout(day_row);

    layout->addWidget(heading(QStringLiteral("Hours")));
    auto* hours_row = new QHBoxLayout();
    start_ = new TimeInput(stored_time(mc, "start", "09:00"));
    end_ = new TimeInput(stored_time(mc, "end", "18:00"));
    hours_row->addWidget(new QLabel(QStringLiteral("Start")));
    hours_row->addWidget(start_);
    hours_row->addSpacing(12);
    hours_row->addWidget(new QLabel(QStringLiteral("End")));
    hours_row->addWidget(end_);
    hours_row->addStretch(1);
    layout->addLayout(hours_row);

    auto* quick_row = new QHBoxLayout();
    auto* weekdays = named_button(QStringLiteral("Weekdays"), QStringLiteral("scheduleWeekdays"));
    auto* every_day = named_button(QStringLiteral("Every day"), QStringLiteral("scheduleEveryDay"));
    auto* clear = named_button(QStringLiteral("Clear"), QStringLiteral("scheduleClear"));
    for (QPushButton* b : {weekdays, every_day, clear}) {
        b->setAutoDefault(false);
        quick_row->addWidget(b);
    }
    quick_row->addStretch(1);
    layout->addLayout(quick_row);
    connect(weekdays, &QPushButton::clicked, this, [this] { check_days(0, 5); });
    connect(every_day, &QPushButton::clicked, this, [this] { check_days(0, 7); });
    connect(clear, &QPushButton::clicked, this, [this] { check_days(0, 0); });

    auto* actions = new QHBoxLayout();
    auto* save = named_button(QStringLiteral("Save"), QStringLiteral("scheduleSave"));
    auto* cancel = named_button(QStringLiteral("Cancel"), QStringLiteral("scheduleCancel"));
    save->setDefault(true);
    cancel->setAutoDefault(false);
    actions->addStretch(1);
    actions->addWidget(save);
    actions->addWidget(cancel);
    layout->addLayout(actions);
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    for (QPushButton* b : day_buttons_) b->setAutoDefault(false);
}

void ScheduleDialog::check_days(int first, int count)
{
    for (int i = 0; i < static_cast<int>(day_buttons_.size()); ++i)
        day_buttons_[static_cast<std::size_t>(i)]->setChecked(i >= first && i < first + count);
}

ScheduleDialog::Value ScheduleDialog::value() const
{
    Value v;
    for (std::size_t i = 0; i < DAY_KEYS.size(); ++i)
        if (day_buttons_[i]->isChecked()) v.days.emplace_back(DAY_KEYS[i]);
    v.start = start_->time_text().toStdString();
    v.end = end_->time_text().toStdString();
    return v;
}

}  // namespace sortwell::ui
