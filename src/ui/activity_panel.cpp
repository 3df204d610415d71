#include "ui/activity_panel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "control_panel/activity_rotation.h"
#include "control_panel/backend.h"
#include "core/clock.h"
#include "core/text.h"
#include "ui/accessibility.h"
#include "ui/activity_detail_dialog.h"
#include "ui/assets.h"
#include "ui/activity_style.h"
#include "ui/clickable_activity_row.h"
#include "ui/message_box.h"
#include "ui/rotation_card.h"
#include "ui/task_runner.h"
#include "ui/theme.h"
#include "ui/widgets/card.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/layout_util.h"

namespace sortwell::ui {
namespace {

// How close to the end of the list still counts as reading its newest entries.
constexpr int BOTTOM_SLACK = 4;

const char* const RESET_QUESTION =
    "Reset round robin to the beginning of the current active pool?\n"
    "\n"
    "This will:\n"
    "• Rebuild the pool\n"
    "• Set pointer to 0\n"
    "• Set next to first person\n"
    "\n"
    "Continue?";

ojson stored_config_or_empty()
{
    try {
        return backend::load_config();
    } catch (...) {
        // The window that owns the panel reports an unusable configuration; the panel just
        // shows the log until it is given one.
        return ojson::object();
    }
}

ActivityPanel::Options options_of(const ojson& cfg, int limit, int refresh_ms)
{
    ActivityPanel::Options o;
    o.cfg = cfg;
    o.limit = limit;
    o.refresh_ms = refresh_ms;
    return o;
}

// Every label that shows a text from the log: plain text, never read as markup.
QLabel* entry_label(const std::string& text, const QString& style, bool wrap, const char* object_name)
{
    auto* l = new QLabel(QString::fromStdString(text));
    l->setObjectName(QString::fromLatin1(object_name));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    l->setStyleSheet(style);
    return l;
}

QString clock_text()
{
    const LocalDateTime now = current_clock().local_now();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", now.hour, now.minute, now.second);
    return QString::fromLatin1(buf);
}

// The list on show: the newest entry's id and time, and how many there are.
std::string signature_of(const std::vector<ojson>& entries)
{
    if (entries.empty()) return {};
    const ojson& last = entries.back();
    return activity::entry_text(last, "message_id") + "|" + activity::entry_text(last, "ts") + "|" +
           std::to_string(entries.size());
}

}  // namespace

ActivityPanel::ActivityPanel(QWidget* parent)
    : ActivityPanel(options_of(stored_config_or_empty(), activity::DEFAULT_LIMIT, ACTIVITY_DEFAULT_REFRESH_MS), parent)
{
}

ActivityPanel::ActivityPanel(const ojson& cfg, int limit, int refresh_ms, QWidget* parent)
    : ActivityPanel(options_of(cfg, limit, refresh_ms), parent)
{
}

ActivityPanel::ActivityPanel(Options options, QWidget* parent)
    : QWidget(parent),
      cfg_(std::move(options.cfg)),
      limit_(options.limit > 0 ? options.limit : activity::DEFAULT_LIMIT),
      refresh_ms_(options.refresh_ms),
      log_(std::move(options.log_path))
{
    setObjectName(QStringLiteral("activityPanel"));
    build();
    if (!options.first_refresh_when_shown) refresh_now();
    timer_ = new QTimer(this);
    timer_->setInterval(std::max(refresh_ms_, 0));
    connect(timer_, &QTimer::timeout, this, &ActivityPanel::refresh_now);
    if (refresh_ms_ > 0) timer_->start();
}

void ActivityPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once the window is on the screen, not on the way to it.
    if (!refreshed_once_)
        QMetaObject::invokeMethod(
            this, [this] { if (!refreshed_once_) refresh_now(); }, Qt::QueuedConnection);
}

ActivityPanel::~ActivityPanel() = default;

void ActivityPanel::set_config(const ojson& cfg)
{
    cfg_ = cfg;
}

// --- layout ---------------------------------------------------------------------------------

void ActivityPanel::build()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 28, 24, 0);
    layout->setSpacing(12);

    auto* title = new SectionTitle(QStringLiteral("Activity"));
    title->setObjectName(QStringLiteral("activityTitle"));
    title->setStyleSheet(activity_style::label(16, 600, theme::ink));
    layout->addWidget(title);
    layout->addSpacing(10);

    auto* card = new Card;
    auto* body = new QVBoxLayout(card);
    body->setContentsMargins(18, 16, 18, 18);
    body->setSpacing(11);

    subtitle_ = new SubtleLabel(QStringLiteral("Loading…"));
    subtitle_->setObjectName(QStringLiteral("activitySubtitle"));
    subtitle_->setStyleSheet(activity_style::label(11, 0, theme::muted));
    subtitle_->setWordWrap(false);
    subtitle_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // An explicit minimum replaces the text's width, so a long subtitle never widens the column.
    subtitle_->setMinimumWidth(1);
    body->addWidget(subtitle_);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(10);
    search_field_ = new QLineEdit;
    search_field_->setObjectName(QStringLiteral("activitySearch"));
    search_field_->setPlaceholderText(QStringLiteral("Search activity…"));
    search_field_->setAccessibleName(QStringLiteral("Search activity"));
    search_field_->setMinimumHeight(34);
    search_field_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; padding: 7px 10px; "
                       "font-size: 12px; color: %3; }"
                       "QLineEdit:hover { background: %4; }"
                       "QLineEdit:focus { border: 1px solid %5; }")
            .arg(theme::white, theme::border, theme::ink, theme::page, theme::accent));
    controls->addWidget(search_field_, 1);

    auto* show_label = new QLabel(QStringLiteral("Show"));
    show_label->setObjectName(QStringLiteral("activityShowLabel"));
    show_label->setStyleSheet(activity_style::label(11, 0, theme::muted));
    controls->addWidget(show_label);

    limit_box_ = new QComboBox;
    limit_box_->setObjectName(QStringLiteral("activityLimit"));
    limit_box_->setMinimumHeight(34);
    limit_box_->setMinimumWidth(82);
    limit_box_->setStyleSheet(
        QStringLiteral("QComboBox { background: %1; border: 1px solid %2; border-radius: 10px; "
                       "padding: 6px 28px 6px 10px; font-size: 12px; color: %3; }"
                       "QComboBox:hover { background: %4; border: 1px solid %5; }"
                       "QComboBox:focus { border: 1px solid %6; }"
                       "QComboBox::drop-down { border: none; width: 24px; }"
                       // Styling the arrow area drops the platform's arrow: draw our own.
                       "QComboBox::down-arrow { image: url(\"%7\"); width: 10px; height: 6px; }")
            .arg(theme::white, theme::border, theme::ink, theme::page, theme::border_strong, theme::accent,
                 asset_path(QStringLiteral("chevron_down.png"))));
    a11y::label_field(show_label, limit_box_, QStringLiteral("How many activity items to show"));
    for (int choice : activity::LIMIT_CHOICES) limit_box_->addItem(QString::number(choice));
    limit_box_->setCurrentIndex(limit_box_->findText(QString::number(limit_)));
    controls->addWidget(limit_box_);
    body->addLayout(controls);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("activityScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea#activityScroll { background: transparent; border: none; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    // Tab goes through the rows (each scrolled into view), not the area itself.
    scroll_->setFocusPolicy(Qt::NoFocus);
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("activityList"));
    list_->setAccessibleName(QStringLiteral("Activity"));
    a11y::set_role(list_, QAccessible::List);
    list_->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral("QWidget#activityList { background: transparent; }"));
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(8);
    scroll_->setWidget(list_);
    // The list takes the column's spare height, so a window of normal size shows a screenful.
    body->addWidget(scroll_, 1);

    card_ = new RotationCard;
    body->addWidget(card_);
    layout->addWidget(card, 1);

    connect(search_field_, &QLineEdit::textChanged, this, &ActivityPanel::on_search_changed);
    connect(limit_box_, &QComboBox::currentTextChanged, this, &ActivityPanel::on_limit_changed);
    connect(card_->reset_button(), &QPushButton::clicked, this, &ActivityPanel::on_reset);
    connect(card_->skip_button(), &QPushButton::clicked, this, &ActivityPanel::on_skip);
}

// --- refresh --------------------------------------------------------------------------------

void ActivityPanel::refresh_now()
{
    refreshed_once_ = true;
    // Runs from a timer and from slots: nothing may escape into the event loop.
    try {
        refresh_rotation();

        QScrollBar* bar = scroll_->verticalScrollBar();
        const int value = bar->value();
        const bool at_top = value <= 0;
        const bool at_bottom = value >= std::max(0, bar->maximum() - BOTTOM_SLACK);
        if (!at_top && !at_bottom) {
            // The user is reading in the middle: the list must not move under them.
            set_subtitle(log_.recent(static_cast<std::size_t>(limit_)).size());
            return;
        }

        const std::vector<ojson>& entries = log_.entries(search_, static_cast<std::size_t>(limit_));
        const std::string signature = signature_of(entries);
        const bool changed = !list_shown_ || signature != signature_;
        signature_ = signature;
        set_subtitle(entries.size());
        if (!changed) return;

        rebuild_list(entries);
        list_shown_ = true;
        // Lay the new rows out now, so the scroll bar knows the new length before it moves.
        list_layout_->activate();
        QEvent relayout(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(scroll_, &relayout);
        list_->update();
        if (at_top) bar->setValue(0);
        else bar->setValue(bar->maximum());
    } catch (...) {
        show_failure();
    }
}

void ActivityPanel::refresh_rotation()
{
    const activity::RotationSnapshot snapshot = activity::rotation_snapshot(cfg_, activity::panel_test_mode(cfg_));
    if (!snapshot.next_pid.empty() && snapshot.next_pid != last_next_) {
        if (!last_next_.empty()) card_->flash();
        last_next_ = snapshot.next_pid;
    }
    pool_empty_ = snapshot.pool.empty();
    card_->show_rotation(cfg_, snapshot, reset_held_, skip_held_);
}

void ActivityPanel::set_subtitle(std::size_t count)
{
    QString text = QStringLiteral("Showing latest %1 activity items").arg(count);
    if (activity::panel_test_mode(cfg_)) text += QStringLiteral(" · Test mode");
    text += QStringLiteral(" · refreshed ") + clock_text();
    subtitle_->setText(text);
}

void ActivityPanel::rebuild_list(const std::vector<ojson>& entries)
{
    discard_layout_widgets(list_layout_);
    if (entries.empty()) {
        auto* empty = new SubtleLabel(search_.empty() ? QStringLiteral("No recent activity")
                                                      : QStringLiteral("No matching activity"));
        empty->setObjectName(QStringLiteral("activityEmpty"));
        list_layout_->addWidget(empty);
        empty->show();
    } else {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            QWidget* row = build_row(*it);
            list_layout_->addWidget(row);
            // Shown at once: a row added to a visible list is otherwise shown only later, and
            // the layout would not count it when the scroll position is set below.
            row->show();
        }
    }
    list_layout_->addStretch(1);
}

void ActivityPanel::show_failure()
{
    try {
        discard_layout_widgets(list_layout_);
        // Whatever the next refresh finds must replace this text.
        signature_.clear();
        list_shown_ = false;
        subtitle_->setText(QStringLiteral("Activity unavailable"));
        auto* text = new QLabel(QStringLiteral("Unable to load activity"));
        text->setObjectName(QStringLiteral("activityFailure"));
        text->setWordWrap(true);
        text->setStyleSheet(activity_style::label(12, 0, activity_style::failure_text));
        list_layout_->addWidget(text);
        list_layout_->addStretch(1);
        text->show();
    } catch (...) {
        // Out of memory while reporting a failure: leave the panel as it is.
    }
}

QWidget* ActivityPanel::build_row(const ojson& entry)
{
    const activity::ActivityRow row = activity::activity_row(entry);
    auto* widget = new ClickableActivityRow(entry, [this](const ojson& e) { open_detail(e); });
    describe_row(widget, entry, row);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(12, 9, 12, 9);
    layout->setSpacing(4);

    QLabel* sender = entry_label(row.sender, activity_style::label(13, 700, theme::ink), false, "rowSender");
    // Cut off at the row's edge instead of widening the list.
    sender->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(sender);

    if (!row.time.empty()) layout->addWidget(entry_label(row.time, activity_style::label(11, 0, theme::muted), false, "rowTime"));

    const QString subject_style = activity_style::label(12, 0, theme::ink);
    if (row.held) {
        QLabel* status = entry_label(row.status, activity_style::label(12, 600, activity_style::warning_text), true,
                                     "rowStatus");
        status->setToolTip(QString::fromStdString(activity::next_available_tooltip(cfg_)));
        layout->addWidget(status);
        if (!row.subject.empty()) layout->addWidget(entry_label(row.subject, subject_style, true, "rowSubject"));
        return widget;
    }

    if (!row.headline.empty()) {
        QLabel* headline = entry_label(
            row.headline,
            QStringLiteral("font-size: 13px; color: %1; padding-top: 1px; padding-bottom: 2px;").arg(theme::ink), true,
            "rowHeadline");
        headline->setMinimumHeight(22);
        layout->addWidget(headline);
    }
    if (!row.subject.empty()) layout->addWidget(entry_label(row.subject, subject_style, true, "rowSubject"));
    if (row.needs_attention) {
        auto* badge = new QLabel(QStringLiteral("⚠ Needs attention"));
        badge->setObjectName(QStringLiteral("rowBadge"));
        badge->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600; color: %1; background: %2; "
                                            "border: 1px solid %3; border-radius: 8px; padding: 4px 7px;")
                                 .arg(activity_style::warning_text, activity_style::warning_fill,
                                      activity_style::warning_border));
        layout->addWidget(badge, 0, Qt::AlignLeft);
    }
    return widget;
}

void ActivityPanel::describe_row(QWidget* widget, const ojson& entry, const activity::ActivityRow& row) const
{
    // Heard as sender, person and subject; then when, and how it was routed.
    const std::string assignee = activity::entry_text(entry, "assignee");
    const std::string person = assignee.empty() ? std::string() : activity::owner_display_name(cfg_, assignee);
    QStringList name;
    for (const std::string* part : {&row.sender, &person, &row.subject})
        if (!part->empty()) name << QString::fromStdString(*part);
    widget->setAccessibleName(name.join(QStringLiteral(", ")));
    QStringList details;
    for (const std::string* part : {&row.time, row.held ? &row.status : &row.headline})
        if (!part->empty()) details << QString::fromStdString(*part);
    if (row.needs_attention) details << QStringLiteral("Needs attention");
    widget->setAccessibleDescription(details.join(QStringLiteral(" · ")));
}

void ActivityPanel::open_detail(const ojson& entry)
{
    try {
        auto* dialog = new ActivityDetailDialog(cfg_, entry, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Modal without a nested event loop: the refresh timer keeps running underneath.
        dialog->show();
    } catch (...) {
        // An entry that cannot be shown leaves the list as it is.
    }
}

// --- controls -------------------------------------------------------------------------------

void ActivityPanel::on_search_changed(const QString& text)
{
    search_ = trim_lower(text.toStdString());
    signature_.clear();
    list_shown_ = false;
    // A new result list starts at its top, wherever the previous one was scrolled to;
    // otherwise the refresh would keep the old list for a reader in its middle.
    scroll_->verticalScrollBar()->setValue(0);
    refresh_now();
}

void ActivityPanel::on_limit_changed(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    limit_ = ok && value > 0 ? value : activity::DEFAULT_LIMIT;
    signature_.clear();
    list_shown_ = false;
    scroll_->verticalScrollBar()->setValue(0);
    refresh_now();
}

// Reset and Skip change the state under its lock, which the engine may hold while it saves:
// they run as tasks, so the window never waits for it.
void ActivityPanel::on_reset()
{
    if (reset_held_) return;
    if (message_box::question(this, QStringLiteral("Reset rotation"), QString::fromUtf8(RESET_QUESTION)) !=
        QMessageBox::Yes)
        return;
    reset_held_ = true;
    card_->reset_button()->setEnabled(false);
    tasks::run(
        this, [cfg = cfg_, test_mode = activity::panel_test_mode(cfg_)] { activity::reset_rotation(cfg, test_mode); },
        [this](TaskResult<std::monostate> result) {
            reset_held_ = false;
            card_->reset_button()->setEnabled(!pool_empty_);
            if (!result.ok()) {
                message_box::critical(this, QStringLiteral("Error"),
                                      QStringLiteral("Failed to reset rotation:\n") +
                                          QString::fromStdString(result.error));
                return;
            }
            card_->flash();
            refresh_now();
        });
}

void ActivityPanel::on_skip()
{
    // A second click queued before the button was disabled must not skip again.
    if (skip_held_) return;
    skip_held_ = true;
    card_->skip_button()->setEnabled(false);
    tasks::run(
        this,
        [cfg = cfg_, test_mode = activity::panel_test_mode(cfg_)] { return activity::skip_rotation(cfg, test_mode); },
        [this](TaskResult<bool> result) {
            if (!result.ok()) {
                end_skip_hold();
                message_box::critical(this, QStringLiteral("Error"),
                                      QStringLiteral("Failed to skip rotation:\n") +
                                          QString::fromStdString(result.error));
                return;
            }
            if (*result.value) {
                card_->flash();
                refresh_now();
            }
            QTimer::singleShot(activity::SKIP_DISABLE_MS, this, &ActivityPanel::end_skip_hold);
        });
}

void ActivityPanel::end_skip_hold()
{
    skip_held_ = false;
    card_->skip_button()->setEnabled(!pool_empty_);
}

}  // namespace sortwell::ui
