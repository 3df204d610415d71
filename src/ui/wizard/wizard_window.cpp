/*
 * Runs the setup wizard: it owns the shared context, builds the pages over it, and moves between
 * them with Back, Next and Finish. Going forward asks the current page to validate, and showing a
 * page calls its on_enter(). Pages report waits through busy_changed, which are counted and lock
 * the navigation until the last one ends. Finish writes the configuration and prepares the mailbox
 * in a background task, then opens the main window and closes this one. Closing the window asks
 * every wait and the Finish task to stop.
 */
#include "ui/wizard/wizard_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "control_panel/platform_utils.h"
#include "core/paths.h"
#include "ui/focus_style.h"
#include "ui/reading_order.h"
#include "ui/task_runner.h"
#include "ui/text_util.h"
#include "ui/wizard/azure_setup_page.h"
#include "ui/wizard/finish_page.h"
#include "ui/wizard/inbox_selection_page.h"
#include "ui/wizard/microsoft_login_page.h"
#include "ui/wizard/routing_mode_page.h"
#include "ui/wizard/team_setup_page.h"
#include "ui/wizard/welcome_page.h"
#include "ui/wizard/wizard_boxes.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

// Taken once from the whole width and height, which leaves 24 pixels a side when the window is
// centred.
constexpr int SCREEN_MARGIN = 48;
constexpr QSize MIN_SIZE{520, 420};
constexpr QSize MAX_SIZE{920, 640};

// What the Finish task got to: nothing when the window closed before it began.
struct FinishOutcome {
    bool written = false;
};

}  // namespace

// Takes the margin off, then raises to the minimum, then caps at the maximum. A screen of 800 by
// 600 gives 752 by 552, and 1920 by 1040 gives 920 by 640. On 500 by 400 the minimum wins with 520
// by 420, even though that is larger than the screen.
QSize wizard_window_size(std::optional<QSize> available)
{
    if (!available) return MAX_SIZE;
    return {std::min(MAX_SIZE.width(), std::max(MIN_SIZE.width(), available->width() - SCREEN_MARGIN)),
            std::min(MAX_SIZE.height(), std::max(MIN_SIZE.height(), available->height() - SCREEN_MARGIN))};
}

WizardWindow::WizardWindow(std::shared_ptr<wizard::WizardServices> services, Options options, QWidget* parent)
    : QMainWindow(parent)
{
    context_.services = std::move(services);
    // An empty opener in the options falls back to the platform's own way of opening an address.
    context_.open_url = options.open_url ? std::move(options.open_url)
                                         : [](const std::string& url) { platform_utils::open_url(url); };

    setObjectName(QStringLiteral("WizardWindow"));
    setWindowTitle(QStringLiteral("Sortwell Setup"));
    setStyleSheet(wizard_style_sheet());
    use_focus_colour(this);
    // Without a screen of its own the window uses the primary one; with neither, the size falls
    // back to the maximum.
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    resize(wizard_window_size(where ? std::optional<QSize>(where->availableGeometry().size()) : std::nullopt));

    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("WizardCentral"));
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);

    auto* shell = new QFrame;
    shell->setObjectName(QStringLiteral("WizardShell"));
    auto* shell_layout = new QVBoxLayout(shell);
    shell_layout->setContentsMargins(0, 0, 0, 0);
    shell_layout->setSpacing(0);
    stack_ = new QStackedWidget;
    shell_layout->addWidget(stack_);
    outer->addWidget(shell, 1);

    // The order here is the order of the steps. The same index is used for pages_, scrolls_ and
    // stack_, and the last one must be PAGE_COUNT - 1.
    pages_ = {new WelcomePage(context_),        new AzureSetupPage(context_),  new MicrosoftLoginPage(context_),
              new InboxSelectionPage(context_), new TeamSetupPage(context_),   new RoutingModePage(context_),
              new FinishPage(context_)};
    for (WizardPage* page : pages_) {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("WizardScroll"));
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->viewport()->setAutoFillBackground(false);
        // Tab goes through the page's controls (each scrolled into view), not the area itself.
        scroll->setFocusPolicy(Qt::NoFocus);
        // The scroll area takes ownership of the page, so pages_ only borrows the pointers.
        scroll->setWidget(page);
        stack_->addWidget(scroll);
        scrolls_.push_back(scroll);
        connect(page, &WizardPage::busy_changed, this, &WizardWindow::set_busy);
    }

    auto* nav = new QHBoxLayout;
    nav->setSpacing(10);
    step_ = styled(plain_label(QString(), QStringLiteral("wizardStep")), "MutedLabel");
    nav->addWidget(step_);
    status_ = styled(plain_label(QString(), QStringLiteral("wizardStatus")), "MutedLabel");
    nav->addWidget(status_);
    nav->addStretch(1);
    back_ = new QPushButton(QStringLiteral("Back"));
    back_->setObjectName(QStringLiteral("wizardBack"));
    next_ = styled(new QPushButton(QStringLiteral("Next")), "PrimaryButton");
    next_->setObjectName(QStringLiteral("wizardNext"));
    finish_ = styled(new QPushButton(QStringLiteral("Finish")), "PrimaryButton");
    finish_->setObjectName(QStringLiteral("wizardFinish"));
    nav->addWidget(back_);
    nav->addWidget(next_);
    nav->addWidget(finish_);
    outer->addLayout(nav);
    connect(back_, &QPushButton::clicked, this, &WizardWindow::back);
    connect(next_, &QPushButton::clicked, this, &WizardWindow::next);
    connect(finish_, &QPushButton::clicked, this, &WizardWindow::finish);

    setCentralWidget(central);
    // Comes last because it uses the stack, the scroll areas and the navigation buttons, which
    // must all exist by then.
    show_page(0);
}

WizardWindow::~WizardWindow()
{
    // The window can be destroyed without a close event, so the stops are requested here too; a
    // second request on the same source has no effect. The pages are still alive at this point, as
    // child widgets are deleted later by the base class.
    finish_stop_.request_stop();
    for (WizardPage* page : pages_) page->stop_waiting();
}

int WizardWindow::current_index() const
{
    return stack_->currentIndex();
}

void WizardWindow::show_page(int index)
{
    stack_->setCurrentIndex(index);
    QScrollBar* bar = scrolls_[static_cast<std::size_t>(index)]->verticalScrollBar();
    bar->setValue(bar->minimum());
    pages_[static_cast<std::size_t>(index)]->on_enter();
    // on_enter() may rebuild the page's contents, as the team page does, so the bar is put back to
    // the top once more.
    bar->setValue(bar->minimum());
    update_navigation();
}

void WizardWindow::update_navigation()
{
    const int index = current_index();
    const bool last = index == PAGE_COUNT - 1;
    step_->setText(QStringLiteral("Step %1 of %2").arg(index + 1).arg(PAGE_COUNT));
    back_->setEnabled(index > 0 && !busy());
    next_->setVisible(!last);
    next_->setEnabled(!busy());
    finish_->setVisible(last);
    finish_->setEnabled(!busy());
}

void WizardWindow::set_busy(bool busy, const QString& status)
{
    // Waits can overlap, so they are counted: after two starts and one end the count is 1, the
    // buttons stay locked and the last status stays up. An end without a start can't take the
    // count below zero.
    busy_ = std::max(0, busy_ + (busy ? 1 : -1));
    if (busy_ > 0) {
        setCursor(Qt::BusyCursor);
        if (busy) status_->setText(status);
    } else {
        unsetCursor();
        status_->clear();
    }
    update_navigation();
}

void WizardWindow::back()
{
    // Going back doesn't validate, so a page that stores its answers in validate_page() keeps the
    // earlier ones.
    if (busy() || current_index() == 0) return;
    show_page(current_index() - 1);
}

void WizardWindow::next()
{
    const int index = current_index();
    if (busy() || index >= PAGE_COUNT - 1) return;
    if (!pages_[static_cast<std::size_t>(index)]->validate_page()) return;
    show_page(index + 1);
}

void WizardWindow::finish()
{
    if (busy() || current_index() != PAGE_COUNT - 1) return;
    if (!pages_[static_cast<std::size_t>(current_index())]->validate_page()) return;

    finishing_ = true;
    // A stop request can't be withdrawn, so each run gets a fresh source. This must come before
    // get_token() below, or the task would watch the old one.
    finish_stop_ = std::stop_source();
    set_busy(true, QStringLiteral("Finishing setup…"));
    // The task works on copies of the answers and the token and shares ownership of the services,
    // so it doesn't reach into the window's context while it runs.
    tasks::run(
        this,
        [services = context_.services, data = context_.data, token = context_.access_token,
         stop = finish_stop_.get_token(), path = config_path(), backup = paths::wizard_backup()] {
            // Closed before the task began: closing the wizard writes nothing.
            if (stop.stop_requested()) return FinishOutcome{};
            // The stop request is checked only before this point; a close from here on doesn't
            // interrupt the write or the calls that follow. The file comes first, so an error from
            // the mailbox calls leaves it already written.
            wizard::write_config_atomically(wizard::build_config(data), path, backup);
            // The token only tells whether the user signed in during this wizard; the calls use
            // the refreshed one. Without a sign-in or a shared inbox the mailbox steps are
            // skipped.
            if (token && !data.shared_inbox.empty()) {
                // The sign-in's token may have expired while the user went through the pages.
                const std::string fresh = services->refresh_access_token();
                if (data.move_to_allocated) services->ensure_allocated_folder(fresh, data.shared_inbox);
                services->validate_send_permission(fresh, data.shared_inbox);
            }
            return FinishOutcome{true};
        },
        [this](TaskResult<FinishOutcome> result) {
            finishing_ = false;
            // Balances the set_busy(true) above on every outcome, before any return, or the
            // navigation would stay locked.
            set_busy(false, QString());
            // Checked before the result, because a task stopped early also returns normally and
            // would otherwise be announced as a completed setup.
            if (closing_) return;
            if (!result.ok()) {
                // The window stays open on the last page with its buttons enabled again, so Finish
                // can be pressed once more.
                wizard_boxes::critical(this, QStringLiteral("Setup failed"),
                                       QStringLiteral("Sortwell could not finish setup.\n\n%1").arg(qstr(result.error)));
                return;
            }
            finish_succeeded();
        });
}

void WizardWindow::finish_succeeded()
{
    wizard_boxes::information(this, QStringLiteral("Setup complete"),
                              QStringLiteral("Sortwell is ready and will now open in Test mode."));
    try {
        context_.services->launch_main_ui();
    } catch (const std::exception& e) {
        // The configuration is written: the next start opens the main window by itself.
        wizard_boxes::warning(this, QStringLiteral("Setup saved"),
                              QStringLiteral("Setup is saved, but Sortwell could not open the main window.\n\n%1\n\n"
                                             "Start Sortwell again to open it.")
                                  .arg(qstr(e.what())));
    }
    // Reached whether or not the main window opened, since a launch error was caught and shown
    // above.
    close();
}

bool WizardWindow::focusNextPrevChild(bool next)
{
    // The inbox choices and the team rows are built after the window: Tab goes by the page's
    // layouts, not by when the widgets were made.
    return focus_in_reading_order(this, next);
}

void WizardWindow::closeEvent(QCloseEvent* event)
{
    // Set before the stops are requested, so a Finish result that arrives afterwards shows no
    // message box and doesn't launch the main window.
    closing_ = true;
    finish_stop_.request_stop();
    for (WizardPage* page : pages_) page->stop_waiting();
    QMainWindow::closeEvent(event);
}

}  // namespace sortwell::ui
