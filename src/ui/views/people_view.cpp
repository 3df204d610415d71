/*
 * Shows people as cards in three groups by state and keeps them in step with the stored
 * configuration and the clock. A document enters through show_document(); show_model() turns it
 * into card models, reuses unchanged cards, builds the others and lays out the groups that
 * changed. While the page is visible a timer calls refresh_clock(), which stands still as long as
 * one of the page's dialogs is open. A click on a card is queued through later(), and edits go
 * through apply(), which saves, shows the resulting document and then sets the card's controls
 * from its model.
 */
#include "ui/views/people_view.h"

#include <limits>

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "core/availability.h"
#include "core/clock.h"
#include "ui/accessibility.h"
#include "ui/focus_keeper.h"
#include "ui/focus_style.h"
#include "ui/message_box.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/views/people_dialogs.h"
#include "ui/widgets/card.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

// The arrays here, groups_, people::GROUP_HEADINGS and the groups of the model are all read with
// the same index, so a change of order or number has to be made in all of them together.
constexpr std::array<std::string_view, 3> STATES = {AVAILABILITY_ACTIVE, AVAILABILITY_AVAILABLE, AVAILABILITY_OFF};
constexpr std::array<const char*, 3> STATE_LABELS = {"Active", "Available", "Off"};
// Pixel widths for the three labels. With the two 8px gaps of the state row they take 72 + 92 + 58
// + 16 = 238 pixels of the card.
constexpr std::array<int, 3> STATE_WIDTHS = {72, 92, 58};
constexpr int STATE_HEIGHT = 30;
constexpr int SWITCH_WIDTH = 30;
constexpr int SWITCH_HEIGHT = 16;
constexpr int CARD_ROW_GAP = 10;

// The local time to the minute, as one number: what the cards can show changes with the clock
// only from one minute to the next.
std::int64_t minute_of(const LocalDateTime& t)
{
    // Counting every month as 31 days leaves gaps but gives each minute its own number, which is
    // enough for a test of equality. 5 March 2024, 09:30 gives ((2024 * 12 + 3) * 31 + 5) * 1440 +
    // 570 = 1084358010. The difference between two results is not always the time elapsed.
    return ((static_cast<std::int64_t>(t.year) * 12 + t.month) * 31 + t.day) * 1440 + t.minutes_of_day();
}

// Cards built a turn of the event loop at a time once the page is shown.
constexpr int PENDING_CARDS_PER_TURN = 8;

// How many cards the first showing builds before the page is shown: two a row, as many rows as
// the screen could hold.
int first_cards(const QWidget& page)
{
    // The page may have no screen of its own yet, so the primary one stands in, and 1080 pixels if
    // there is none at all.
    const QScreen* screen = page.screen() ? page.screen() : QGuiApplication::primaryScreen();
    const int height = screen ? screen->availableGeometry().height() : 1080;
    // The added row covers one that is only partly visible. If a card and its gap took 120 pixels,
    // a height of 1080 would give 9 + 1 rows and so 20 cards.
    return 2 * (height / (theme::person_card_height + CARD_ROW_GAP) + 1);
}

// Two cards side by side need this much width; narrower pages get one column.
constexpr int TWO_COLUMN_WIDTH = 2 * theme::person_card_width + theme::person_card_gap;

// The page's one style sheet: every control is styled by object name or property.
QString page_style_sheet()
{
    // Nine colours fill %1 to %9 in the order given below, and a number may come up several times:
    // %1 is muted in the count, the Delete link and the status texts alike.
    QString sheet = QStringLiteral(
        "QLabel#routingCount { font-size: 12px; font-weight: 600; color: %1; }"
        "QPushButton#addPersonButton { background: %2; color: %3; border: none; border-radius: 10px; "
        "padding: 7px 13px; font-weight: 600; }"
        "QPushButton#addPersonButton:hover { background: %4; }"
        "QLabel[groupHeading=\"true\"] { font-size: 13px; font-weight: 700; color: %5; }"
        "QFrame#groupDivider { background: %6; border: none; }"
        "QLabel#personDot { font-size: 18px; background: transparent; }"
        "QLabel#personName { font-size: 15px; font-weight: 700; color: %5; }"
        "QPushButton#deleteButton { color: %1; font-size: 12px; font-weight: 600; border: none; "
        "padding: 2px 3px; background: transparent; }"
        "QPushButton#deleteButton:hover { color: %7; background: %8; border-radius: 5px; }"
        "QPushButton#iconButton, QPushButton#editScheduleButton { color: %4; font-size: 12px; font-weight: 700; "
        "border: none; padding: 2px 3px; background: transparent; }"
        "QPushButton#iconButton:hover, QPushButton#editScheduleButton:hover { color: %2; background: %9; "
        "border-radius: 5px; }"
        "QLabel#routingStatus { font-size: 12px; color: %1; }"
        "QLabel#useScheduleLabel { font-size: 11px; color: %1; }"
        "QLabel#scheduleSummary { font-size: 11px; color: %1; }"
        "QLabel#scheduleStatus { font-size: 11px; color: %1; font-weight: 600; }")
                        .arg(theme::muted, theme::ink_strong, theme::white, theme::accent, theme::ink, theme::border,
                             theme::state_red, theme::danger_soft, theme::surface_selected);
    // Eleven colours are filled in two steps. The first call takes nine values for %1 to %9; %10
    // and %11 are read as two-digit markers and left alone, and the second call then fills them.
    // Moving a colour from one call to the other would shift the numbers.
    sheet += QStringLiteral(
                 "QPushButton[stateButton=\"true\"] { background: %1; border: 1px solid %2; border-radius: 9px; "
                 "padding: 4px 10px; font-size: 11px; font-weight: 700; color: %3; text-align: center; }"
                 "QPushButton[stateButton=\"true\"]:hover { background: %4; }"
                 "QPushButton[state=\"active\"]:checked { background: %5; color: %6; border: 1px solid %7; }"
                 "QPushButton[state=\"available\"]:checked { background: %8; color: %9; border: 1px solid %10; }"
                 "QPushButton[state=\"off\"]:checked { background: %4; color: %11; border: 1px solid %2; }"
                 "QPushButton[stateButton=\"true\"]:disabled { background: %4; color: %11; border: 1px solid %2; }")
                 .arg(theme::white, theme::border, theme::ink, theme::page, theme::state_active_fill,
                      theme::state_active_text, theme::state_active_border, theme::state_available_fill,
                      theme::state_available_text)
                 .arg(theme::state_available_border, theme::state_grey);
    // Each focus padding is smaller than the resting one by what the ring adds. The borderless
    // buttons lose two pixels a side, 7px 13px becoming 5px 11px, while the state buttons, which
    // already have a 1px border, lose one. The text therefore stays put when focus arrives.
    sheet += focus_ring_rule(QStringLiteral("QPushButton#addPersonButton"), QStringLiteral("5px 11px")) +
             focus_ring_rule(QStringLiteral("QPushButton#deleteButton, QPushButton#iconButton, "
                                            "QPushButton#editScheduleButton"),
                             QStringLiteral("0px 1px")) +
             focus_ring_rule(QStringLiteral("QPushButton[stateButton=\"true\"]"), QStringLiteral("3px 9px"));
    return sheet;
}

QPushButton* link_button(const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// Marks the page as having a dialog open for as long as the object lives, which makes
// refresh_clock() skip its work. A counter rather than a flag lets scopes overlap, and the count
// falls again on every way out of the block, an exception included.
class PeopleView::ModalScope {
public:
    explicit ModalScope(PeopleView& view) : view_(&view) { ++view.modal_depth_; }
    ~ModalScope()
    {
        // The page can be destroyed while a dialog runs its own event loop. The pointer is null
        // then, and there is no counter left to lower.
        if (view_) --view_->modal_depth_;
    }
    // A copy would lower the counter a second time for a single increase.
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    QPointer<PeopleView> view_;
};

PeopleView::PeopleView(PageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName(QStringLiteral("peopleView"));
    setStyleSheet(page_style_sheet());
    // Only set up here; showEvent() starts the timer, so a page that is never shown does not poll.
    timer_ = new QTimer(this);
    timer_->setInterval(REFRESH_MS);
    connect(timer_, &QTimer::timeout, this, &PeopleView::refresh_clock);
    // The widgets come first, because showing the document fills the groups and the routing count
    // that build_page() creates.
    build_page();
    show_document(context_.config());
}

PeopleView::~PeopleView() = default;

void PeopleView::build_page()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new SectionTitle(QStringLiteral("People")));

    auto* header = new QHBoxLayout();
    routing_count_ = plain_label(QString(), QStringLiteral("routingCount"));
    header->addWidget(routing_count_);
    header->addStretch(1);
    auto* add = new QPushButton(QStringLiteral("Add person"));
    add->setObjectName(QStringLiteral("addPersonButton"));
    add->setFixedHeight(34);
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { later([this] { add_person(); }); });
    header->addWidget(add);
    layout->addLayout(header);

    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (g > 0) {
            auto* divider = new QFrame;
            divider->setObjectName(QStringLiteral("groupDivider"));
            divider->setFixedHeight(1);
            layout->addWidget(divider);
        }
        auto* heading = plain_label(qstr(people::GROUP_HEADINGS[g]), QStringLiteral("groupHeading:%1").arg(qstr(STATES[g])));
        heading->setProperty("groupHeading", true);
        layout->addWidget(heading);
        auto* group = new QWidget;
        group->setObjectName(QStringLiteral("peopleGroup:%1").arg(qstr(STATES[g])));
        // The cards' fixed widths must not widen the page: the page's width decides the columns.
        group->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Only a first grid; lay_out_group() deletes it and makes a new one whenever the group is
        // laid out.
        new QGridLayout(group);
        groups_[g] = group;
        layout->addWidget(group);
    }
    layout->addStretch(1);
}

// --- showing the document -------------------------------------------------------------------

void PeopleView::show_document(const ojson& doc)
{
    // The document is replaced even if the cards turn out the same, so that dialogs opened later
    // start from current data.
    doc_ = doc;
    show_model();
}

void PeopleView::show_model()
{
    const LocalDateTime now = current_clock().local_now();
    // Recorded before the early return below, so that refresh_clock() does not work out the model
    // again within the same minute.
    model_minute_ = minute_of(now);
    people::PeopleModel model = people::people_model(doc_, now);
    // The first call always goes on, even if the new model equals the still empty model_, because
    // the count and the layouts have to be set once.
    if (shown_once_ && model == model_) return;
    // A card built again keeps the keyboard focus on the control that had it.
    const FocusKeeper focus(this);

    // Cards to keep are moved from cards_ into this map. Whatever is still in cards_ after the
    // loop has no further use and is removed.
    std::map<std::string, ShownCard> next;
    std::array<bool, 3> placed_again{};
    // The first showing builds what the first screenful needs; the rest follows once shown.
    const int build_now = shown_once_ ? std::numeric_limits<int>::max() : first_cards(*this);
    int built = 0;
    int pending = 0;
    for (std::size_t g = 0; g < model.groups.size(); ++g) {
        const auto& cards = model.groups[g];
        const auto& before = model_.groups[g];
        // A group is laid out again when its size changes, when a different person stands at some
        // position, or when one of its cards was built now. Otherwise its grid stays as it is.
        placed_again[g] = !shown_once_ || cards.size() != before.size();
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (!placed_again[g] && before[i].id != cards[i].id) placed_again[g] = true;
            auto old = cards_.find(cards[i].id);
            // Two kinds of entry are carried over: a card whose model is unchanged, and one not
            // built yet, which just takes the new model. A built card with a changed model stays
            // behind in cards_ and gets a successor in one of the branches below.
            if (old != cards_.end() && (old->second.model == cards[i] || !old->second.widget)) {
                // Kept, or still to be built (then with what it shows now).
                old->second.model = cards[i];
                pending += old->second.widget ? 0 : 1;
                next.emplace(cards[i].id, std::move(old->second));
                cards_.erase(old);
            } else if (built >= build_now) {
                next.emplace(cards[i].id, ShownCard{cards[i], nullptr});
                ++pending;
            } else {
                next.emplace(cards[i].id, ShownCard{cards[i], build_card(cards[i], groups_[g])});
                ++built;
                placed_again[g] = true;
            }
        }
    }
    // What is left belongs to people who left or whose card was rebuilt.
    for (auto& [id, shown] : cards_) {
        if (!shown.widget) continue;
        // Detached at once, so that the group no longer has the old card as a child, but deleted
        // only from the event loop, so that a signal still being delivered by one of its controls
        // can finish first.
        shown.widget->hide();
        shown.widget->setParent(nullptr);
        shown.widget->deleteLater();
    }
    cards_ = std::move(next);
    // Queued only if nothing was waiting before. With cards already waiting, a build_pending()
    // call is on its way and will queue its own successor; a second one would start a parallel
    // chain.
    if (pending > 0 && cards_pending_ == 0)
        QMetaObject::invokeMethod(this, [this] { build_pending(); }, Qt::QueuedConnection);
    cards_pending_ = pending;
    if (!shown_once_ || model.routing_people != model_.routing_people)
        routing_count_->setText(QStringLiteral("%1 routing people").arg(model.routing_people));
    // Must come before the layout below, as lay_out_group() reads both model_ and cards_ and
    // expects every id of the model in the map.
    model_ = std::move(model);
    shown_once_ = true;
    for (std::size_t g = 0; g < groups_.size(); ++g)
        if (placed_again[g]) lay_out_group(g);
    focus.restore();
}

// Creates a complete card as a child of the group and returns it without placing it in the grid,
// which is left to lay_out_group(). What the card shows is fixed by the model passed in: a changed
// model gets a new card, not an update of this one.
QWidget* PeopleView::build_card(const people::PersonCard& m, QWidget* group)
{
    ++card_builds_;
    const QString id = QString::fromStdString(m.id);
    // Built inside its group, so each widget takes the page's style once, not again when the
    // card is placed. The holder carries the card's name; the kit's Card inside is styled by
    // its own name.
    auto* holder = new QWidget(group);
    holder->setObjectName(QStringLiteral("personCard:") + id);
    // A group named after the person, so "Delete" or "Use schedule" is heard as theirs.
    const QString person = QString::fromStdString(m.name);
    holder->setAccessibleName(person);
    a11y::set_role(holder, QAccessible::Grouping);
    holder->setFixedSize(theme::person_card_width, theme::person_card_height);
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card;
    outer->addWidget(card);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 9, 14, 9);
    layout->setSpacing(7);

    auto* top = new QHBoxLayout();
    auto* dot = plain_label(QString::fromStdString(m.dot), QStringLiteral("personDot"));
    dot->setFixedSize(24, 24);
    dot->setAlignment(Qt::AlignCenter);
    top->addWidget(dot);
    top->addWidget(plain_label(QString::fromStdString(m.name), QStringLiteral("personName")));
    top->addStretch(1);
    top->setSpacing(8);
    auto* remove = link_button(QStringLiteral("Delete"), QStringLiteral("deleteButton"));
    auto* icon = link_button(QStringLiteral("Icon"), QStringLiteral("iconButton"));
    auto* hours = link_button(QStringLiteral("Edit schedule"), QStringLiteral("editScheduleButton"));
    remove->setAccessibleName(QStringLiteral("Delete ") + person);
    icon->setAccessibleName(QStringLiteral("Icon for ") + person);
    hours->setAccessibleName(QStringLiteral("Edit schedule for ") + person);
    for (QPushButton* b : {remove, icon, hours}) top->addWidget(b);
    layout->addLayout(top);

    // Handlers hold the id: the card may be gone by the time they run.
    const std::string pid = m.id;
    connect(remove, &QPushButton::clicked, this, [this, pid] { later([this, pid] { delete_person(pid); }); });
    connect(icon, &QPushButton::clicked, this, [this, pid] { later([this, pid] { choose_icon(pid); }); });
    connect(hours, &QPushButton::clicked, this, [this, pid] { later([this, pid] { edit_hours(pid); }); });

    auto* status_row = new QHBoxLayout();
    status_row->addWidget(plain_label(QString::fromStdString(m.routing_status), QStringLiteral("routingStatus")));
    status_row->addStretch(1);
    status_row->addWidget(plain_label(QStringLiteral("Use schedule"), QStringLiteral("useScheduleLabel")));
    // The starting position goes in through the constructor, before the handler is assigned below,
    // so building a card cannot trigger a save.
    auto* use_schedule = new components::ToggleSwitch(m.use_schedule, theme::color(theme::accent), nullptr,
                                                      SWITCH_WIDTH, SWITCH_HEIGHT);
    use_schedule->setObjectName(QStringLiteral("useSchedule"));
    use_schedule->setAccessibleName(QStringLiteral("Use schedule"));
    use_schedule->toggled = [this, pid](bool on) { later([this, pid, on] { set_use_schedule(pid, on); }); };
    status_row->addWidget(use_schedule);
    layout->addLayout(status_row);

    auto* state_row = new QHBoxLayout();
    state_row->setSpacing(8);
    for (std::size_t i = 0; i < STATES.size(); ++i) {
        auto* button = new QPushButton(QString::fromLatin1(STATE_LABELS[i]));
        button->setObjectName(QStringLiteral("stateButton:") + qstr(STATES[i]));
        button->setProperty("stateButton", true);
        button->setProperty("state", qstr(STATES[i]));
        // The three buttons share no exclusive group, so a click flips only the one clicked.
        // restore_controls() brings the row back to a single checked state afterwards.
        button->setCheckable(true);
        button->setChecked(m.state == STATES[i]);
        button->setAutoDefault(false);
        button->setFixedSize(STATE_WIDTHS[i], STATE_HEIGHT);
        // One of three, as radio buttons are.
        a11y::set_role(button, QAccessible::RadioButton);
        // While the schedule is in use, Off cannot be chosen by hand. set_state() tests the same
        // condition again, because an action queued earlier may run after the schedule was
        // switched on.
        if (STATES[i] == AVAILABILITY_OFF && m.use_schedule) {
            button->setEnabled(false);
            button->setToolTip(qstr(people::OFF_BY_SCHEDULE));
        }
        const std::string state(STATES[i]);
        connect(button, &QPushButton::clicked, this, [this, pid, state] { later([this, pid, state] { set_state(pid, state); }); });
        state_row->addWidget(button);
    }
    state_row->addStretch(1);
    layout->addLayout(state_row);

    // Schedule texts appear only while the schedule is in use, and each one only if it has
    // content, so no empty line takes up room.
    if (m.use_schedule) {
        if (!m.schedule_summary.empty())
            layout->addWidget(plain_label(QString::fromStdString(m.schedule_summary), QStringLiteral("scheduleSummary")));
        if (!m.schedule_status.empty())
            layout->addWidget(plain_label(QString::fromStdString(m.schedule_status), QStringLiteral("scheduleStatus")));
    }
    layout->addStretch(1);
    return holder;
}

// Builds the next few waiting cards in page order and queues itself again while some remain,
// leaving the event loop free for input in between. With 20 cards waiting it builds 8, 8 and 4 in
// three turns. A run that finds nothing left to build changes nothing.
void PeopleView::build_pending()
{
    std::array<bool, 3> placed{};
    int built = 0;
    for (std::size_t g = 0; g < model_.groups.size() && built < PENDING_CARDS_PER_TURN; ++g) {
        for (const people::PersonCard& m : model_.groups[g]) {
            // model_ and cards_ are always replaced together in show_model(), so each id of the
            // model is in the map.
            ShownCard& shown = cards_.at(m.id);
            // Cards already built are passed over before the limit is tested, so they do not use
            // up this turn's share.
            if (shown.widget) continue;
            if (built == PENDING_CARDS_PER_TURN) break;
            shown.widget = build_card(shown.model, groups_[g]);
            --cards_pending_;
            ++built;
            placed[g] = true;
        }
    }
    // Each touched group is laid out once, after its cards of this turn are built, not once per
    // card.
    for (std::size_t g = 0; g < groups_.size(); ++g)
        if (placed[g]) lay_out_group(g);
    if (cards_pending_ > 0) QMetaObject::invokeMethod(this, [this] { build_pending(); }, Qt::QueuedConnection);
}

void PeopleView::lay_out_group(std::size_t g)
{
    QWidget* group = groups_[g];
    // A new grid each time: column settings of the other column count must not linger. The
    // cards themselves are kept.
    delete group->layout();
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(theme::person_card_gap);
    grid->setVerticalSpacing(CARD_ROW_GAP);
    const auto& cards = model_.groups[g];
    // The group keeps an empty grid, so only its heading shows when nobody is in that state.
    if (cards.empty()) return;
    // Centred between two stretches; an odd last card keeps its partner's width empty.
    grid->setColumnStretch(0, 1);
    // Cards use columns 1 to columns_, between the stretches. With two columns the stretches are 0
    // and 3; the card at index 3 goes to row 1, column 2, and the one at index 4 to row 2, column
    // 1.
    grid->setColumnStretch(columns_ + 1, 1);
    for (int c = 1; c <= columns_; ++c) grid->setColumnMinimumWidth(c, theme::person_card_width);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const int row = static_cast<int>(i) / columns_;
        const int column = 1 + static_cast<int>(i) % columns_;
        // A card still to be built is left out, but its cell stays reserved because the position
        // comes from the model's index. The cards after it do not move when it arrives.
        if (QWidget* card = cards_.at(cards[i].id).widget) {
            grid->addWidget(card, row, column);
            // Assistive technology reads the group's children in the order of its child list.
            card->raise();
        }
    }
}

// --- refresh --------------------------------------------------------------------------------

void PeopleView::refresh_clock()
{
    // The flag stops a second refresh from starting inside a running one, and the counter holds
    // the page still while a dialog is open. A skipped tick needs no follow-up, since the next one
    // makes the same checks.
    if (refreshing_ || modal_depth_ > 0) return;
    refreshing_ = true;
    try {
        // A changed document is shown whatever the time. Otherwise the model is worked out again
        // only when the minute has changed, because schedules can alter a card without any edit.
        if (std::optional<ojson> stored = stored_.load_if_changed()) show_document(*stored);
        else if (minute_of(current_clock().local_now()) != model_minute_) show_model();
    } catch (...) {
        // Unreadable or invalid for now: keep what is shown and try again at the next tick.
    }
    // Reached after an exception as well, as the handler above takes them all. If the flag stayed
    // set, the page would stop refreshing.
    refreshing_ = false;
}

void PeopleView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A show event can also arrive while the timer is running, and starting it again would restart
    // the current interval. The refresh that follows brings a page that was hidden up to date
    // without waiting for the first tick.
    if (!timer_->isActive()) timer_->start();
    refresh_clock();
}

void PeopleView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hidden page does no polling; showEvent() catches up when it comes back.
    timer_->stop();
}

void PeopleView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int columns = event->size().width() >= TWO_COLUMN_WIDTH ? 2 : 1;
    // Resizing sends many events, and the grids depend only on the number of columns, so they are
    // rebuilt only when the width crosses the limit.
    if (columns == columns_) return;
    columns_ = columns;
    for (std::size_t g = 0; g < groups_.size(); ++g) lay_out_group(g);
}

// --- edits ----------------------------------------------------------------------------------

void PeopleView::later(std::function<void()> action)
{
    // Queued so that the click has been fully handled before the action runs: an edit may replace
    // the very card whose button sent it. With the page as context, Qt drops the call if the page
    // is destroyed first.
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
}

// The result points into doc_ and is null for an unknown person. It must not be used after
// show_document() has replaced doc_, which any edit through apply() can do; edit_hours() takes a
// copy for that reason.
const ojson* PeopleView::person_record(const std::string& id) const
{
    const ojson* people = member(doc_, "people");
    return people ? member(*people, id) : nullptr;
}

// The path shared by the edits on this page and in its dialogs. The result tells a dialog whether
// it may close, so the page is brought up to date in both cases before returning.
bool PeopleView::apply(const std::string& id, const std::function<void(ojson&)>& mutator)
{
    const bool saved = context_.apply_change(mutator);
    if (saved) {
        show_document(context_.config());
    } else {
        // Show what is stored: a person removed meanwhile goes, the rest stays as it was.
        try {
            show_document(stored_.load());
        } catch (...) {
        }
    }
    // Needed even when the model is unchanged: the card is then kept, and the control that was
    // clicked still shows the refused choice. With an empty id, as when a person is added, this
    // finds no card and does nothing.
    restore_controls(id);
    return saved;
}

// Sets the state buttons and the schedule switch from the card's model, undoing what a click did
// to them. A person without a card, or with one still to be built, needs nothing.
void PeopleView::restore_controls(const std::string& id)
{
    auto it = cards_.find(id);
    if (it == cards_.end() || !it->second.widget) return;
    const people::PersonCard& m = it->second.model;
    for (std::size_t i = 0; i < STATES.size(); ++i)
        if (auto* b = it->second.widget->findChild<QPushButton*>(QStringLiteral("stateButton:") + qstr(STATES[i])))
            b->setChecked(m.state == STATES[i]);
    // Changed only if different. Should the switch report this through its handler,
    // set_use_schedule() finds the value equal to the model's and does not save again.
    if (auto* s = it->second.widget->findChild<components::ToggleSwitch*>(QStringLiteral("useSchedule")))
        if (s->isChecked() != m.use_schedule) s->setChecked(m.use_schedule);
}

void PeopleView::set_state(const std::string& id, const std::string& state)
{
    auto it = cards_.find(id);
    // Off belongs to the schedule while it is on; the button is disabled then.
    if (state == AVAILABILITY_OFF && it != cards_.end() && it->second.model.use_schedule) {
        restore_controls(id);
        return;
    }
    apply(id, [&](ojson& doc) { people::set_state(doc, id, state); });
}

void PeopleView::set_use_schedule(const std::string& id, bool on)
{
    const ojson* record = person_record(id);
    const auto shown = cards_.find(id);
    // The comparison is with the model of the shown card; a person without a card counts as not
    // using a schedule.
    const bool stored = shown != cards_.end() && shown->second.model.use_schedule;
    if (on == stored) {
        restore_controls(id);
        return;
    }
    // Only switching on needs usable work hours; switching off goes straight to the save.
    if (on && (!record || !people::schedule_can_start(*record))) {
        {
            // The inner block ends the scope together with the message, and edit_hours() opens its
            // own.
            ModalScope modal(*this);
            message_box::information(this, QStringLiteral("Set work hours first"),
                                     qstr(people::SCHEDULE_NEEDS_HOURS));
        }
        // The switch goes back to off before the hours are edited. Saving the hours leaves the
        // schedule off, so the user turns it on in a separate step.
        restore_controls(id);
        edit_hours(id);
        return;
    }
    apply(id, [&](ojson& doc) { people::set_use_schedule(doc, id, on); });
}

void PeopleView::edit_hours(const std::string& id)
{
    const ojson* record = person_record(id);
    // A copy, as the record lives in doc_, which a save from the dialog replaces. A person who is
    // gone gives an empty object, for which the dialog uses its defaults.
    const ojson person = record ? *record : ojson::object();
    ModalScope modal(*this);
    // The dialog is a child of the page and would be deleted with it if the page went away during
    // exec(). The pointer then becomes null and the delete below does nothing; otherwise it frees
    // the dialog here.
    QPointer<HoursDialog> dialog =
        new HoursDialog(id, person, [this, id](const auto& mutator) { return apply(id, mutator); }, this);
    dialog->exec();
    delete dialog.data();
}

void PeopleView::choose_icon(const std::string& id)
{
    // The scope stops only the timer's refresh. A save made from the dialog still updates the page
    // behind it, through apply().
    ModalScope modal(*this);
    QPointer<ChooseIconDialog> dialog =
        new ChooseIconDialog(doc_, id, [this, id](const auto& mutator) { return apply(id, mutator); }, this);
    dialog->exec();
    delete dialog.data();
}

void PeopleView::delete_person(const std::string& id)
{
    bool yes = false;
    {
        ModalScope modal(*this);
        auto box = message_box::create(this, QStringLiteral("Delete user"),
                                       QStringLiteral("Are you sure you want to delete this user?"), QMessageBox::Warning);
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->setDefaultButton(QMessageBox::Yes);
        const int code = message_box::exec(*box);
        QAbstractButton* clicked = box->clickedButton();
        // The clicked button decides if there is one, otherwise the result code does; anything but
        // Yes leaves the person in place.
        yes = clicked ? box->standardButton(clicked) == QMessageBox::Yes : code == QMessageBox::Yes;
    }
    if (!yes) return;
    // Runs after the inner block, so the box is gone and the page counts as free of dialogs again
    // when the save updates it.
    apply(id, [&](ojson& doc) { people::delete_person(doc, id); });
}

void PeopleView::add_person()
{
    ModalScope modal(*this);
    QPointer<AddPersonDialog> dialog =
        new AddPersonDialog(doc_, [this](const auto& mutator) { return apply(std::string(), mutator); }, this);
    dialog->exec();
    delete dialog.data();
}

}  // namespace sortwell::ui
