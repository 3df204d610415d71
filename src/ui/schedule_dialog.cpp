#include "ui/schedule_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/config_view.h"
#include "core/text.h"
#include "ui/theme.h"
#include "ui/widgets/labels.h"

namespace sortwell::ui {
namespace {

QPushButton* named_button(const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    return button;
}

// The stored hour, or `fallback` when there is none.
QString stored_time(const std::string& stored, std::string_view fallback)
{
    const std::string text = trim(stored);
    return QString::fromStdString(text.empty() ? std::string(fallback) : text);
}

}  // namespace

ScheduleDialog::ScheduleDialog(const ojson& config, QWidget* parent) : QDialog(parent)
{
    const ScheduleView schedule = schedule_view(config);

    setObjectName(QStringLiteral("scheduleDialog"));
    setWindowTitle(QStringLiteral("Edit schedule"));
    setModal(true);
    setMinimumWidth(520);
    setStyleSheet(QStringLiteral("QDialog#scheduleDialog { background: %1; }").arg(theme::white));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    layout->addWidget(new SubtleLabel(QStringLiteral("Choose when Sortwell is allowed to process emails.")));
    hours_ = new HoursEditor(QStringLiteral("schedule"), schedule.days,
                             stored_time(schedule.start, config_keys::DEFAULT_WORK_START),
                             stored_time(schedule.end, config_keys::DEFAULT_WORK_END));
    layout->addWidget(hours_);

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
}

ScheduleDialog::Value ScheduleDialog::value() const
{
    return hours_->value();
}

}  // namespace sortwell::ui
