/*
 * Builds the main window's widgets and carries its two central flows, showing a settings page and
 * saving a change. The constructor loads the configuration, registers the page factories, builds
 * sidebar, content and activity column, and then starts the timers; later steps use what earlier
 * ones made. A sidebar click goes to render_view, which throws the old page away and asks the
 * registered factory for a new one. A page or header switch saves through apply_change, which
 * edits a fresh copy of the stored document and replaces the shared cfg_ once the reload has
 * succeeded. Widgets are held as plain pointers and owned by their Qt parents.
 */
#include "ui/main_window.h"

#include <exception>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTimeLine>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include "control_panel/backend.h"
#include "control_panel/router_lock.h"
#include "control_panel/version.h"
#include "core/clock.h"
#include "core/paths.h"
#include "ui/accessibility.h"
#include "ui/activity_panel.h"
#include "ui/assets.h"
#include "ui/focus_keeper.h"
#include "ui/focus_style.h"
#include "ui/main_window_style.h"
#include "ui/reading_order.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/views/views.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/layout_util.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

namespace rc = routing_controls;

// Sizes before window_sizes cuts them to the screen. On Windows the minimum of 1180 leaves 1180 -
// 250 - 16 = 914 for the splitter's two columns, above their combined minimums of 560 + 240 = 800.
// Elsewhere the activity column is fixed at 532, so a width of 1860 leaves 1860 - 250 - 532 = 1078
// for the content. Changing a column constant means checking these sums again.
constexpr QSize WINDOWS_MIN_SIZE{1180, 720};
constexpr QSize WINDOWS_INITIAL_SIZE{1480, 860};
constexpr QSize OTHER_MIN_SIZE{1860, 920};
constexpr QSize OTHER_INITIAL_SIZE{1960, 980};

// The header's margins and spacings, which differ between Windows and the other systems.
struct HeaderMetrics {
    QMargins margins;
    int row_spacing;
    int second_row_spacing;
    int left_group_spacing;
    int group_gap;  // between the left and right groups when they share a row
    int right_group_spacing;
    // When true, the schedule group gets a third row, which takes second_row_spacing as well, and
    // group_gap is not used. When false, both groups share row 2 with group_gap between them.
    bool schedule_on_own_row;
    int summary_min_width;
    int summary_max_width;
    int edit_schedule_min_width;
};

HeaderMetrics header_metrics(UiPlatform platform)
{
    // Both initialisers are positional, so the values must stay in the order of the struct's
    // fields; a field added in the middle shifts the meaning of the numbers after it. The inner
    // braces are left, top, right and bottom.
    if (platform == UiPlatform::Windows) return {{14, 12, 14, 14}, 10, 10, 10, 0, 8, true, 128, 170, 116};
    return {{16, 14, 16, 16}, 12, 14, 12, 6, 8, false, 150, 190, 130};
}

// Each entry becomes one line of the help, and an empty string gives a blank line between
// paragraphs. The literals are read as UTF-8, which the bullets in the header's texts need.
QString help_text(std::initializer_list<const char*> lines)
{
    QStringList out;
    for (const char* line : lines) out << QString::fromUtf8(line);
    return out.join(QLatin1Char('\n'));
}

// The first line of a failure's text, for a toast.
QString first_line(const char* what)
{
    // Trimming comes before the split, so leading blank lines do not count as the first line: "\n
    // disk full \nat write" gives "disk full". A null pointer, an empty text or one of white space
    // alone ends as the general message, which is how apply_change reports an exception that
    // carries no text.
    const QString text = QString::fromUtf8(what ? what : "").trimmed();
    const QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    return line.isEmpty() ? QStringLiteral("Changes could not be saved.") : line;
}

// These must match the spelling in view_names() exactly, because the same strings are the keys of
// nav_buttons_ and are compared with current_view_.
const QString VIEW_OPTIONS = QStringLiteral("Options");
const QString VIEW_PEOPLE = QStringLiteral("People");

}  // namespace

WindowSizes window_sizes(UiPlatform platform, const QSize& available)
{
    WindowSizes sizes = platform == UiPlatform::Windows ? WindowSizes{WINDOWS_MIN_SIZE, WINDOWS_INITIAL_SIZE}
                                                        : WindowSizes{OTHER_MIN_SIZE, OTHER_INITIAL_SIZE};
    // A default QSize is invalid, which is what the constructor passes when there is no screen,
    // and then the full sizes stand. Width and height are cut separately: on Windows, 1366 by 728
    // available keeps the minimum at 1180 by 720 and brings the initial size down to 1366 by 728.
    if (available.isValid() && !available.isEmpty()) {
        sizes.minimum = sizes.minimum.boundedTo(available);
        sizes.initial = sizes.initial.boundedTo(available);
    }
    return sizes;
}

void set_dimmed(QWidget* widget, bool dim)
{
    if (!widget) return;
    // The cast separates an opacity effect, which is kept and reused from one dimming to the next,
    // from an effect of another kind. A widget can hold one graphics effect at a time, so dimming
    // a widget that has a shadow, for example, loses the shadow, and undimming does not bring it
    // back.
    auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (dim) {
        if (!opacity) {
            opacity = new QGraphicsOpacityEffect(widget);
            widget->setGraphicsEffect(opacity);  // replaces (and deletes) any other effect
        }
        opacity->setOpacity(DIMMED_OPACITY);
    } else if (opacity) {
        opacity->setOpacity(1.0);
    } else if (widget->graphicsEffect()) {
        widget->setGraphicsEffect(nullptr);
    }
}

QString logo_path()
{
    return asset_path(QStringLiteral("sortwell_logo.png"));
}

const QStringList& MainWindow::view_names()
{
    // Built on the first call and shared afterwards. The order is the sidebar's order, and
    // build_sidebar picks each page's glyph by the same index.
    static const QStringList names{QStringLiteral("People"),  QStringLiteral("Filter"),  QStringLiteral("Sticky"),
                                   QStringLiteral("Special"), QStringLiteral("Options"), QStringLiteral("Account")};
    return names;
}

MainWindow::MainWindow() : MainWindow(Services{}) {}

MainWindow::MainWindow(Services services) : toast_ms_(services.toast_ms), open_url_(std::move(services.open_url))
{
    setWindowTitle(QStringLiteral("Sortwell v") + qstr(APP_VERSION));
    const QScreen* screen = this->screen();
    const WindowSizes sizes = window_sizes(ui_platform(), screen ? screen->availableGeometry().size() : QSize());
    setMinimumSize(sizes.minimum);
    resize(sizes.initial);

    // A document that cannot be loaded ends construction here, before anything is built.
    cfg_ = backend::load_config();
    current_view_ = VIEW_PEOPLE;
    schedule_toggle_changed_at_ = 0;
    quitting_ = false;

    // A supplied engine passes from the unique_ptr into the shared_ptr, so services.engine is
    // empty from here on. Without one, the window makes its own supervisor.
    if (services.engine) engine_ = std::move(services.engine);
    else engine_ = std::make_shared<EngineSupervisor>();

    // The style sheet before any widget: set afterwards, it would style every widget built so
    // far a second time.
    setStyleSheet(main_window_style_sheet(ui_platform()));
    use_focus_colour(this);
    QToolTip::setFont(font());

    // The pages are known before the first one is drawn.
    if (services.production_views) install_production_views(*this);
    build_widgets();

    status_dot_effect_ = new QGraphicsOpacityEffect(status_dot_);
    status_dot_effect_->setOpacity(1.0);
    // The label takes ownership of the effect. From here the pointer is valid as long as the dot
    // keeps this effect, so giving the dot another one, through set_dimmed for instance, would
    // delete it under status_dot_effect_.
    status_dot_->setGraphicsEffect(status_dot_effect_);
    // The dot's opacity from STATUS_PULSE_LOW to 1.0 over STATUS_PULSE_MS, in-out sine, repeating.
    status_pulse_ = new QTimeLine(STATUS_PULSE_MS, this);
    status_pulse_->setEasingCurve(QEasingCurve::InOutSine);
    status_pulse_->setLoopCount(0);  // without end
    status_pulse_->setUpdateInterval(STATUS_PULSE_FRAME_MS);
    // The timeline's value runs from 0 to 1 and is mapped onto the range from STATUS_PULSE_LOW to
    // 1.0, so 0.5 gives 0.45 + 0.55 * 0.5 = 0.725. The effect is the connection's context object,
    // so Qt cuts the connection when the effect is destroyed and the captured pointer is not used
    // after that.
    connect(status_pulse_, &QTimeLine::valueChanged, status_dot_effect_,
            [effect = status_dot_effect_](qreal v) { effect->setOpacity(STATUS_PULSE_LOW + (1.0 - STATUS_PULSE_LOW) * v); });

    // The header's widgets must exist before their signals can be connected, so this follows
    // build_widgets.
    connect_header();

    status_timer_ = new QTimer(this);
    status_timer_->setInterval(rc::STATUS_REFRESH_MS);
    // While a routing action is under way its own texts ("Sortwell stopping…") stay until it ends.
    connect(status_timer_, &QTimer::timeout, this, [this] {
        if (!routing_busy_) refresh_status();
    });
    status_timer_->start();
    schedule_timer_ = new QTimer(this);
    schedule_timer_->setInterval(rc::SCHEDULE_ENFORCE_MS);
    connect(schedule_timer_, &QTimer::timeout, this, &MainWindow::enforce_schedule);
    schedule_timer_->start();
    heartbeat_timer_ = new QTimer(this);
    heartbeat_timer_->setInterval(rc::ROUTER_LOCK_HEARTBEAT_MS);
    connect(heartbeat_timer_, &QTimer::timeout, this, &MainWindow::router_lock_heartbeat);
    heartbeat_timer_->start();

    // A QTimer first fires after a full interval, so the status is fetched once here rather than
    // leaving the header on its built-in "stopped" text until then. The switches are likewise
    // built in the off position and take their real state from the configuration here.
    refresh_status();
    set_header_from_config();

    // Quit requests from the application menu or the dock reach the window through this.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

// The members go first, engine_ among them, and the QMainWindow base deletes the child widgets and
// timers after that. Code that runs while a child is being destroyed must therefore not reach back
// into this class's members. Dropping engine_ gives up this window's share; a background task
// holding another keeps the supervisor alive.
MainWindow::~MainWindow() = default;

// --- layout ---------------------------------------------------------------------------------

void MainWindow::build_widgets()
{
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralRoot"));
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    row->addWidget(build_sidebar());
    // Both columns are built before the platform branch because the sizing below needs
    // activity_panel_, which build_activity_pane sets. They have no parent yet; the splitter or
    // the row's layout gives them one.
    QFrame* content = build_content();
    QFrame* pane = build_activity_pane();

    if (is_windows_ui()) {
        splitter_ = new QSplitter(Qt::Horizontal, central);
        splitter_->setObjectName(QStringLiteral("windowsActivitySplitter"));
        splitter_->setHandleWidth(WINDOWS_SPLITTER_HANDLE_WIDTH);
        splitter_->setChildrenCollapsible(false);
        splitter_->addWidget(content);
        splitter_->addWidget(pane);
        // Extra width goes to the content when the window grows, and the activity column keeps its
        // size until the user drags the handle.
        splitter_->setStretchFactor(0, 1);
        splitter_->setStretchFactor(1, 0);
        // The minimums first: a size below a column's minimum (its contents' own, without one
        // given) would be raised to it.
        content->setMinimumWidth(WINDOWS_CONTENT_MIN_WIDTH);
        pane->setMinimumWidth(WINDOWS_ACTIVITY_PANE_MIN_WIDTH);
        // The pane's side margins are 12 + 20 = 32, so the panel's minimum of 208 fits exactly in
        // the pane's 240. The fixed widths of the other branch follow the same sum: 500 + 32 =
        // 532. Changing the margins in build_activity_pane means changing these constants too.
        activity_panel_->setMinimumWidth(WINDOWS_ACTIVITY_PANEL_MIN_WIDTH);
        activity_panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // What is left of the initial width once the sidebar, the activity column and the
        // handle are taken out.
        const int content_width =
            WINDOWS_INITIAL_SIZE.width() - SIDEBAR_WIDTH - ACTIVITY_WRAP_WIDTH - WINDOWS_SPLITTER_HANDLE_WIDTH;
        splitter_->setSizes({content_width, ACTIVITY_WRAP_WIDTH});
        // Handle 0 of a QSplitter lies before the first widget and stays hidden, so the one
        // between the two columns has index 1.
        splitter_->handle(1)->setCursor(Qt::SplitHCursor);
        row->addWidget(splitter_, 1);
    } else {
        pane->setFixedWidth(ACTIVITY_WRAP_WIDTH);
        activity_panel_->setFixedWidth(ACTIVITY_PANEL_WIDTH);
        row->addWidget(content, 1);
        row->addWidget(pane);
    }
    setCentralWidget(central);

    // Comes last because it needs the navigation buttons from build_sidebar and the page layout
    // from build_content.
    render_view(current_view_);
}

QWidget* MainWindow::build_sidebar()
{
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setSpacing(6);
    layout->setContentsMargins(20, 30, 20, 20);

    auto* logo_row = new QHBoxLayout;
    logo_row->setSpacing(6);
    QPixmap logo(logo_path());
    if (!logo.isNull()) {
        // The logo is scaled in device pixels and then tagged with the ratio, which keeps it sharp
        // on dense screens: at a ratio of 2 it is fitted into 52 by 52 pixels and drawn within 26
        // by 26. If the image cannot be loaded, the row shows the name alone.
        const qreal ratio = screen() ? screen()->devicePixelRatio() : devicePixelRatioF();
        QPixmap scaled =
            logo.scaled(QSize(26, 26) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        auto* image = new QLabel;
        image->setObjectName(QStringLiteral("sidebarLogo"));
        image->setFixedSize(30, 30);
        image->setAlignment(Qt::AlignCenter);
        image->setPixmap(scaled);
        logo_row->addWidget(image);
    }
    auto* name = new QLabel(QStringLiteral("Sortwell"));
    name->setObjectName(QStringLiteral("sidebarName"));
    name->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700; color: %1;").arg(theme::ink_strong));
    logo_row->addWidget(name);
    logo_row->addStretch(1);
    layout->addLayout(logo_row);
    layout->addSpacing(26);

    // A list of the pages to assistive technology, each named without its glyph.
    auto* pages = new QWidget;
    pages->setObjectName(QStringLiteral("navList"));
    pages->setAccessibleName(QStringLiteral("Pages"));
    a11y::set_role(pages, QAccessible::List);
    auto* page_column = new QVBoxLayout(pages);
    page_column->setContentsMargins(0, 0, 0, 0);
    page_column->setSpacing(layout->spacing());
    // Matched to view_names() by position, so a page added, removed or moved there needs the same
    // change here. The loop is bounded by the names, and a shorter glyph list would be read past
    // its end.
    static const char* const icons[] = {"♙", "▽", "⌘", "★", "⚙", "◌"};
    for (qsizetype i = 0; i < view_names().size(); ++i) {
        const QString view = view_names()[i];
        auto* button = new QPushButton(QString::fromUtf8(icons[i]) + QStringLiteral("  ") + view);
        button->setObjectName(QStringLiteral("navButton"));
        button->setCheckable(true);
        button->setAccessibleName(view);
        a11y::set_role(button, QAccessible::ListItem);
        // The name is captured by value since the loop variable is gone when the click comes. A
        // click on the checked button unchecks it first, and render_view then checks it again, so
        // the page on show stays marked.
        connect(button, &QPushButton::clicked, this, [this, view] { render_view(view); });
        nav_buttons_[view] = button;
        page_column->addWidget(button);
    }
    layout->addWidget(pages);
    layout->addStretch(1);
    return sidebar;
}

QFrame* MainWindow::build_content()
{
    auto* content = new QFrame;
    content->setObjectName(QStringLiteral("content"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(34, 34, 34, 34);
    layout->setSpacing(10);

    layout->addWidget(build_header());
    layout->addSpacing(2);

    view_scroll_ = new QScrollArea;
    view_scroll_->setObjectName(QStringLiteral("viewScroll"));
    view_scroll_->setFrameShape(QFrame::NoFrame);
    // The container follows the viewport's width, and with the horizontal bar off a page has to
    // fit that width; what is wider is cut off rather than scrolled to.
    view_scroll_->setWidgetResizable(true);
    view_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_scroll_->viewport()->setAutoFillBackground(false);
    // Tab goes through the page's controls (each scrolled into view), not the area itself.
    view_scroll_->setFocusPolicy(Qt::NoFocus);
    auto* container = new QWidget;
    container->setObjectName(QStringLiteral("viewContainer"));
    view_layout_ = new QVBoxLayout(container);
    view_layout_->setContentsMargins(0, 0, 0, 0);
    view_layout_->setSpacing(18);
    view_layout_->setAlignment(Qt::AlignTop);
    // QScrollArea needs the container to have its layout before it is handed over; a layout added
    // afterwards would leave the container invisible unless it were resized by hand.
    view_scroll_->setWidget(container);
    layout->addWidget(view_scroll_, 1);
    return content;
}

MainWindow::HeaderToggle MainWindow::make_toggle(const QString& text, const QString& help, bool secondary)
{
    // The switch starts off whatever the configuration says, and the caller places the group in a
    // layout, which gives it a parent. The visible text is a separate label, so the switch and the
    // info dot are each given it too, to be identifiable on their own.
    HeaderToggle t;
    t.group = new QWidget;
    auto* layout = new QHBoxLayout(t.group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    t.toggle = new widgets::ToggleSwitch(false, theme::color(theme::accent));
    t.label = new QLabel(text);
    t.label->setStyleSheet(secondary ? QStringLiteral("font-weight: 600; color: %1;").arg(theme::muted)
                                     : QStringLiteral("font-weight: 600;"));
    t.info = new InfoDot(help);
    t.toggle->setAccessibleName(text);
    t.info->set_topic(text);
    layout->addWidget(t.toggle, 0, Qt::AlignVCenter);
    layout->addWidget(t.label, 0, Qt::AlignVCenter);
    layout->addWidget(t.info, 0, Qt::AlignVCenter);
    return t;
}

QFrame* MainWindow::build_header()
{
    const HeaderMetrics m = header_metrics(ui_platform());
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("headerSurface"));
    auto* rows = new QVBoxLayout(header);
    rows->setContentsMargins(m.margins);
    rows->setSpacing(m.row_spacing);

    // Row 1: status group, toast, Start and Stop.
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(12);
    auto* status = new QFrame;
    status->setObjectName(QStringLiteral("routerStatusWrap"));
    auto* status_layout = new QHBoxLayout(status);
    status_layout->setContentsMargins(10, 6, 10, 6);
    status_layout->setSpacing(10);

    status_dot_ = new QLabel(QStringLiteral("●"));
    status_dot_->setObjectName(QStringLiteral("routerStatusDot"));
    status_dot_->setFixedWidth(16);
    status_dot_->setAlignment(Qt::AlignCenter);
    // Colours the label made just above, so it must follow the creation of status_dot_.
    set_status_dot(rc::DotColour::grey);
    state_text_ = new QLabel(qstr(rc::STATE_STOPPED));
    state_text_->setObjectName(QStringLiteral("routerStateText"));
    state_text_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 800;"));
    detail_text_ = new QLabel;
    detail_text_->setObjectName(QStringLiteral("routerDetailText"));
    detail_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(theme::muted));
    // An explicit hide survives being added to a layout and the window being shown, so the detail
    // text, and the reconnect button below, stay out of sight until something shows them.
    detail_text_->hide();
    reconnect_button_ = new QPushButton(QStringLiteral("Reconnect Microsoft"));
    reconnect_button_->setObjectName(QStringLiteral("reconnectButton"));
    reconnect_button_->setFixedHeight(28);
    reconnect_button_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; color: white; font-weight: 700; "
                       "border-radius: 9px; padding: 5px 12px; } QPushButton:hover { background: %2; }")
            .arg(theme::state_red, theme::state_red_dark) +
        focus_ring_rule(QStringLiteral("QPushButton"), QStringLiteral("4px 11px")));
    reconnect_button_->hide();
    last_activity_text_ = new QLabel;
    last_activity_text_->setObjectName(QStringLiteral("lastActivityText"));
    last_activity_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(theme::muted));
    // The casts give the braced list one element type, which mixed QLabel and QPushButton pointers
    // would not have. The order of the list is the order from left to right.
    for (QWidget* w : {static_cast<QWidget*>(status_dot_), static_cast<QWidget*>(state_text_),
                       static_cast<QWidget*>(detail_text_), static_cast<QWidget*>(reconnect_button_),
                       static_cast<QWidget*>(last_activity_text_)})
        status_layout->addWidget(w);
    row1->addWidget(status);
    row1->addStretch(1);

    toast_label_ = new QLabel;
    toast_label_->setObjectName(QStringLiteral("headerToast"));
    toast_label_->setFixedHeight(16);
    toast_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row1->addWidget(toast_label_, 0, Qt::AlignVCenter);
    start_button_ = new QPushButton(QStringLiteral("Start"));
    start_button_->setObjectName(QStringLiteral("startButton"));
    stop_button_ = new QPushButton(QStringLiteral("Stop"));
    stop_button_->setObjectName(QStringLiteral("stopButton"));
    row1->addWidget(start_button_);
    row1->addWidget(stop_button_);
    rows->addLayout(row1);

    // Row 2: the left toggle group; the right (schedule) group follows it, or has a row of its
    // own on Windows where the column is narrower.
    test_mode_ = make_toggle(
        QStringLiteral("Test mode"),
        help_text({"When ON:", "• Sortwell checks what would happen, but does not change the mailbox",
                   "• No emails are forwarded, moved, marked or renamed", "• Activity is shown as simulated", "",
                   "When OFF:", "Sortwell is live and will process emails normally.", "",
                   "Use Test mode when setting up or checking rules."}),
        false);
    move_ = make_toggle(QStringLiteral("Move to Allocated"),
                        help_text({"When ON:", "Moves the original email to the Allocated folder after processing.",
                                   "", "When OFF:", "The original email remains in the inbox.", "", "Default: ON."}),
                        true);
    prefix_ = make_toggle(
        QStringLiteral("Add prefix"),
        help_text({"When ON:", "Adds the assigned person's prefix to the original email subject after processing.", "",
                   "When OFF:", "No prefix is added to the original email.", "", "Default: ON."}),
        true);
    schedule_ = make_toggle(QStringLiteral("Schedule"),
                            help_text({"When ON:", "Sortwell only processes emails during the configured schedule.",
                                       "", "Use 'Edit schedule' to choose days and hours."}),
                            true);
    test_mode_.toggle->setObjectName(QStringLiteral("testModeToggle"));
    move_.toggle->setObjectName(QStringLiteral("moveToAllocatedToggle"));
    prefix_.toggle->setObjectName(QStringLiteral("addPrefixToggle"));
    schedule_.toggle->setObjectName(QStringLiteral("scheduleToggle"));

    auto* row2 = new QHBoxLayout;
    row2->setSpacing(m.second_row_spacing);
    auto* left = new QHBoxLayout;
    left->setSpacing(m.left_group_spacing);
    left->addWidget(test_mode_.group);
    left->addWidget(move_.group);
    left->addWidget(prefix_.group);
    row2->addLayout(left);

    auto* right = new QHBoxLayout;
    right->setSpacing(m.right_group_spacing);
    right->addWidget(schedule_.group);
    schedule_summary_ = new QLabel;
    schedule_summary_->setObjectName(QStringLiteral("scheduleSummary"));
    schedule_summary_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(theme::muted));
    schedule_summary_->setMinimumWidth(m.summary_min_width);
    schedule_summary_->setMaximumWidth(m.summary_max_width);
    right->addWidget(schedule_summary_);
    edit_schedule_button_ = new QPushButton(QStringLiteral("Edit schedule"));
    edit_schedule_button_->setObjectName(QStringLiteral("editScheduleButton"));
    edit_schedule_button_->setFixedHeight(34);
    edit_schedule_button_->setMinimumWidth(m.edit_schedule_min_width);
    right->addWidget(edit_schedule_button_);

    if (m.schedule_on_own_row) {
        // The stretch at the end of each row takes up the spare width and keeps the switches
        // packed to the left.
        row2->addStretch(1);
        rows->addLayout(row2);
        auto* row3 = new QHBoxLayout;
        row3->setSpacing(m.second_row_spacing);
        row3->addLayout(right);
        row3->addStretch(1);
        rows->addLayout(row3);
    } else {
        row2->addSpacing(m.group_gap);
        row2->addLayout(right);
        row2->addStretch(1);
        rows->addLayout(row2);
    }

    return header;
}

QFrame* MainWindow::build_activity_pane()
{
    auto* pane = new QFrame;
    pane->setObjectName(QStringLiteral("activityPane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(12, 20, 20, 20);
    ActivityPanel::Options options;
    // The panel starts with the configuration loaded by the constructor; after a saved change,
    // apply_change passes it the new one through set_config.
    options.cfg = cfg_;
    options.limit = ACTIVITY_ROW_LIMIT;
    options.refresh_ms = ACTIVITY_REFRESH_MS;
    options.first_refresh_when_shown = true;
    activity_panel_ = new ActivityPanel(std::move(options));
    layout->addWidget(activity_panel_);
    return pane;
}

bool MainWindow::focusNextPrevChild(bool next)
{
    // The page on show is built after the window, its cards again by their refresh: Tab goes by
    // the window's layouts, not by when the widgets were made.
    return focus_in_reading_order(this, next);
}

// --- navigation -----------------------------------------------------------------------------

void MainWindow::set_view_factory(const QString& name, ViewFactory factory)
{
    // Replaces an earlier factory of the same name. The page on show is not redrawn; the new
    // factory is used the next time render_view is called for that name.
    view_factories_[name] = std::move(factory);
}

QWidget* MainWindow::page_parent() const
{
    return view_layout_->parentWidget();
}

void MainWindow::render_view(const QString& name)
{
    current_view_ = name;
    // The old page is discarded before the new one is built, so a caller must not rely on the old
    // page's widgets afterwards. apply_change therefore records the focus before it calls this.
    discard_layout_widgets(view_layout_);
    // Sets every button, not just the one clicked, so calls made from code keep the sidebar in
    // step too. A name without a button leaves them all unchecked.
    for (auto& [view, button] : nav_buttons_) button->setChecked(view == name);

    QWidget* view = nullptr;
    // Looks the name up with find, since indexing the map would add an empty entry for an unknown
    // name. A missing factory, an empty one and one that returns null all lead to the blank widget
    // below.
    if (auto it = view_factories_.find(name); it != view_factories_.end() && it->second) view = it->second();
    if (!view) view = new QWidget;
    view_layout_->addWidget(view);
    view_layout_->addStretch(1);
}

// --- change pipeline ------------------------------------------------------------------------

bool MainWindow::apply_change(const Mutator& mutator)
{
    // Views and header handlers call this from Qt slots: nothing may escape into the event loop.
    try {
        // Works on a fresh copy from disk, so a change stored there since the window last loaded
        // is kept, not overwritten with older values from cfg_. If the mutator throws, the
        // half-edited copy is dropped before anything is written. The reload after the save makes
        // cfg_ what the loader returns for the stored document, not what the mutator left in
        // memory.
        ojson doc = backend::load_config();
        mutator(doc);
        backend::save_config(doc);
        cfg_ = backend::load_config();
    } catch (const std::exception& e) {
        toast(first_line(e.what()), true);
        // A switch has already moved by the time its handler asks for the change, so it has to be
        // put back to what cfg_ holds.
        set_header_from_config();
        return false;
    } catch (...) {
        toast(first_line(nullptr), true);
        set_header_from_config();
        return false;
    }
    activity_panel_->set_config(cfg_);
    toast(QStringLiteral("Changes saved."));
    set_header_from_config();
    refresh_status();
    // Just the Options page is built again after a save; the other pages stay as they are and have
    // to show their own changes. It comes after cfg_ has been replaced, so the new page is built
    // from the saved values.
    if (current_view_ == VIEW_OPTIONS) {
        // A switch flipped from the keyboard keeps the focus on the page built again.
        const FocusKeeper focus(view_scroll_->widget());
        render_view(VIEW_OPTIONS);
        focus.restore();
    }
    return true;
}

MainWindow::ApplyChange MainWindow::apply_change_fn()
{
    // The returned function holds a plain pointer to the window, so whoever keeps it must not call
    // it after the window is gone. The same goes for toast_fn.
    return [this](const Mutator& mutator) { return apply_change(mutator); };
}

// --- toasts ---------------------------------------------------------------------------------

void MainWindow::toast(const QString& msg, bool is_error)
{
    toast_label_->setStyleSheet(
        is_error ? QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(theme::state_red)
                 : QStringLiteral("color: %1; font-size: 12px;").arg(theme::accent));
    toast_label_->setText(msg);
    // Each toast's timer empties whatever is on show then, so a later toast goes with it.
    QTimer::singleShot(toast_ms_, toast_label_, [label = toast_label_] { label->clear(); });
}

MainWindow::Toast MainWindow::toast_fn()
{
    return [this](const QString& msg, bool is_error) { toast(msg, is_error); };
}

}  // namespace sortwell::ui
