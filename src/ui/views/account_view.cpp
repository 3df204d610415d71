/*
 * Builds the Account page as a column of cards and keeps it in step with work done in the
 * background. The constructor makes the widgets and schedules the first check; check_for_updates
 * hands a request to the task runner, and show_update_result turns the outcome into texts, button
 * state and download_. That field decides what the update button does next: open an address or ask
 * again. The flags checking_ and exporting_ allow one job of each kind at a time, and the jobs
 * work on copies, leaving the widgets to their result callbacks.
 */
#include "ui/views/account_view.h"

#include <iostream>
#include <stdexcept>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "control_panel/platform_utils.h"
#include "control_panel/update_check.h"
#include "control_panel/vendor.h"
#include "control_panel/version.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "core/text.h"
#include "ui/focus_style.h"
#include "ui/message_box.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/ui_platform.h"
#include "ui/widgets/card.h"
#include "ui/widgets/labels.h"

namespace sortwell::ui {

namespace {

// Hands back two things: the card as the result and its new layout through the reference. The
// constructor passes the same box pointer each time, so a card's widgets must be added before the
// next call points box elsewhere.
Card* card(QVBoxLayout*& layout, int spacing)
{
    auto* c = new Card;
    layout = new QVBoxLayout(c);
    layout->setContentsMargins(28, 22, 28, 22);
    layout->setSpacing(spacing);
    return c;
}

// The first arg call fills %1 to %9 in one pass and leaves %10, which the second call fills with
// the grey for disabled buttons. Selectors go by object name or by the accountAction and problem
// properties, so renaming one of those in the code below silently drops its styling.
QString page_style()
{
    return QStringLiteral(
               "QLabel#accountVersion { font-size: 14px; font-weight: 700; color: %1; }"
               "QLabel#accountBuild, QLabel#accountMailbox { font-size: 14px; font-weight: 600; color: %1; }"
               "QLabel#accountMicrosoftState, QLabel#accountUpdateStatus { font-size: 15px; font-weight: 700; "
               "color: %2; }"
               "QLabel#accountUpdateStatus[problem=\"true\"] { color: %3; }"
               "QLabel#accountCurrentVersion, QLabel#accountLastChecked, QLabel#accountSupportLinks { "
               "font-size: 13px; color: %4; }"
               "QPushButton[accountAction=\"true\"] { background: %5; border: 1px solid %6; border-radius: 10px; "
               "padding: 8px 13px; color: %7; font-weight: 700; }"
               "QPushButton[accountAction=\"true\"]:hover { background: %8; border: 1px solid %2; }"
               "QPushButton[accountAction=\"true\"]:pressed { background: %9; }"
               "QPushButton[accountAction=\"true\"]:disabled { color: %10; background: %8; border: 1px solid %6; }")
        .arg(theme::ink, theme::accent, theme::state_red, theme::muted, theme::white, theme::border, theme::ink_strong,
             theme::page, theme::surface_selected)
        .arg(theme::state_grey) +
           focus_ring_rule(QStringLiteral("QPushButton[accountAction=\"true\"]"), QStringLiteral("7px 12px")) +
           // The links' paragraph is ringed while Tab is on one of its links; the transparent border
           // keeps the text where it is.
           QStringLiteral("QLabel#accountSupportLinks { border: %1px solid transparent; border-radius: 6px; }")
               .arg(theme::focus_ring_width) +
           focus_ring_rule(QStringLiteral("QLabel#accountSupportLinks"));
}

QLabel* styled_label(const QString& text, const char* object_name)
{
    return plain_label(text, QString::fromLatin1(object_name));
}

QPushButton* action_button(const QString& text, const char* object_name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setProperty("accountAction", true);
    return button;
}

// The support paragraphs with the help centre and the support address as links; built from
// the vendor's own constants only.
QString support_links_html()
{
    const QString link_style =
        QStringLiteral("color: %1; text-decoration: none; font-weight: 600;").arg(theme::accent);
    const QString help = qstr(html_escape(vendor::HELP_CENTRE_URL));
    const QString mail = qstr(html_escape(vendor::SUPPORT_EMAIL));
    const QStringList paragraphs = {
        QStringLiteral("Questions, setup support, feedback and issue reports are always welcome."),
        QStringLiteral("We aim to respond within one business day, Monday to Friday, 09:00 to 17:30 UK time, "
                       "excluding UK public holidays."),
        QStringLiteral("For an urgent routing or security issue, please put <b>URGENT</b> in the subject line. "
                       "We aim to acknowledge urgent requests within four business hours during normal support "
                       "hours."),
        QStringLiteral("<a href=\"%1\" style=\"%2\">Open the Sortwell Help Centre</a>").arg(help, link_style),
        QStringLiteral("<a href=\"mailto:%1\" style=\"%2\">%1</a>").arg(mail, link_style),
    };
    // The joined paragraphs go in last, so a percent sign in an address is not taken for a marker.
    // The one in 150% is no marker either, because no digit follows it.
    return QStringLiteral("<div style=\"line-height: 150%;\">%1</div>")
        .arg(paragraphs.join(QStringLiteral("<br><br>")));
}

}  // namespace

// The initialisers rely on the member order in the class: services_ is declared before
// build_identity_, so the build override is read from the member and not from the moved-from
// parameter. Build and feed address are fixed here, and each check uses these same values.
AccountView::AccountView(PageContext context, AccountServices services, QWidget* parent)
    : QWidget(parent),
      context_(std::move(context)),
      services_(std::move(services)),
      build_identity_(services_.build ? *services_.build : update::running_build()),
      feed_url_(update::feed_url())
{
    setObjectName(QStringLiteral("accountView"));
    setStyleSheet(page_style());
    const QString version = qstr(APP_VERSION);

    last_checked_timer_ = new QTimer(this);
    last_checked_timer_->setInterval(UPDATE_LAST_CHECKED_REFRESH_MS);
    connect(last_checked_timer_, &QTimer::timeout, this, &AccountView::refresh_update_last_checked);
    last_checked_timer_->start();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->addWidget(new SectionTitle(QStringLiteral("Account")));

    QVBoxLayout* box = nullptr;
    Card* about = card(box, 12);
    box->addWidget(new SectionTitle(QStringLiteral("Sortwell")));
    version_ = styled_label(QStringLiteral("Sortwell ") + version, "accountVersion");
    box->addWidget(version_);
    build_ = styled_label(QStringLiteral("Build: ") + qstr(build_identity_.label), "accountBuild");
    box->addWidget(build_);
    layout->addWidget(about);

    Card* mailbox = card(box, 12);
    box->addWidget(new SectionTitle(QStringLiteral("Connected mailbox")));
    const std::string inbox = ConfigView(context_.config()).shared_inbox;
    mailbox_ = styled_label(inbox.empty() ? QStringLiteral("Not configured") : qstr(inbox), "accountMailbox");
    box->addWidget(mailbox_);
    layout->addWidget(mailbox);

    Card* microsoft = card(box, 12);
    box->addWidget(new SectionTitle(QStringLiteral("Microsoft connection")));
    box->addWidget(styled_label(QStringLiteral("Connected to Microsoft"), "accountMicrosoftState"));
    auto* microsoft_note = new SubtleLabel(QStringLiteral(
        "Sortwell uses Microsoft sign-in to access the shared Outlook mailbox. If Microsoft ever needs you to sign "
        "in again, Sortwell will show a reconnect message at the top of the app."));
    microsoft_note->setWordWrap(true);
    box->addWidget(microsoft_note);
    layout->addWidget(microsoft);

    Card* updates = card(box, 8);
    box->addWidget(new SectionTitle(QStringLiteral("Updates")));
    update_status_ = styled_label(QString(), "accountUpdateStatus");
    set_update_status(QStringLiteral("Sortwell is up to date"), false);
    box->addWidget(update_status_);
    current_version_ = styled_label(QStringLiteral("Current version: v") + version, "accountCurrentVersion");
    box->addWidget(current_version_);
    last_checked_ = styled_label(QString(), "accountLastChecked");
    box->addWidget(last_checked_);
    // The notes are the feed's text: never read as markup.
    notes_ = new SubtleLabel(QString());
    notes_->setObjectName(QStringLiteral("accountReleaseNotes"));
    notes_->setTextFormat(Qt::PlainText);
    notes_->setWordWrap(true);
    notes_->hide();
    box->addWidget(notes_);
    auto* update_row = new QHBoxLayout;
    // One button serves for checking, retrying and downloading. Its label is changed by the check
    // methods, but the click handler goes by download_, not by the label.
    update_button_ = action_button(QStringLiteral("Check for updates"), "accountUpdateButton");
    connect(update_button_, &QPushButton::clicked, this, &AccountView::handle_update_button);
    update_row->addWidget(update_button_);
    update_row->addStretch(1);
    box->addLayout(update_row);
    layout->addWidget(updates);

    Card* support = card(box, 14);
    box->addWidget(new SectionTitle(QStringLiteral("Support")));
    auto* support_note = new SubtleLabel(
        QStringLiteral("Need help with Sortwell? Export diagnostics to create a safe support ZIP with sensitive "
                       "details redacted where possible, then send it to ") +
        qstr(vendor::SUPPORT_EMAIL) + QStringLiteral(" if requested."));
    support_note->setObjectName(QStringLiteral("accountSupportNote"));
    support_note->setTextFormat(Qt::PlainText);
    support_note->setWordWrap(true);
    box->addWidget(support_note);
    auto* support_row = new QHBoxLayout;
    support_row->setSpacing(10);
    open_diagnostics_ = action_button(QStringLiteral("Open diagnostics"), "accountOpenDiagnostics");
    connect(open_diagnostics_, &QPushButton::clicked, this, &AccountView::open_logs);
    support_row->addWidget(open_diagnostics_);
    export_button_ = action_button(QStringLiteral("Export diagnostics"), "accountExportDiagnostics");
    connect(export_button_, &QPushButton::clicked, this, &AccountView::export_diagnostics);
    support_row->addWidget(export_button_);
    support_row->addStretch(1);
    box->addLayout(support_row);
    support_links_ = new QLabel(support_links_html());
    support_links_->setObjectName(QStringLiteral("accountSupportLinks"));
    support_links_->setTextFormat(Qt::RichText);
    support_links_->setWordWrap(true);
    // With this set the label opens its links itself, so they do not pass through
    // services_.open_url as the download does. The interaction flags below also make the links
    // reachable with Tab, which the focus ring in page_style depends on.
    support_links_->setOpenExternalLinks(true);
    support_links_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    box->addWidget(support_links_);
    layout->addWidget(support);
    layout->addStretch(1);

    refresh_update_last_checked();
    // The page is the timer's context object, so nothing fires if it is destroyed first. A press
    // can overlap with this: pressed at 1000 ms, the button's check is due at 1700, while this one
    // starts at 1500. If it is still running then, checking_ makes the later call return at once.
    QTimer::singleShot(UPDATE_FIRST_CHECK_MS, this, &AccountView::check_for_updates);
}

// The problem property picks the colour: true matches the red rule in page_style, false falls back
// to the accent colour. Change the status through this method, since setting the text alone would
// keep the previous colour.
void AccountView::set_update_status(const QString& text, bool problem)
{
    update_status_->setText(text);
    update_status_->setProperty("problem", problem);
    // The colour hangs on the property: the style has to be worked out again.
    update_status_->style()->unpolish(update_status_);
    update_status_->style()->polish(update_status_);
}

void AccountView::hide_notes()
{
    notes_->clear();
    notes_->hide();
}

void AccountView::refresh_update_last_checked()
{
    // An empty age means that no check has been started. Otherwise it is the difference in
    // seconds: a check at 1000 seen at 1090 passes 90 to last_checked_text, which words it.
    std::optional<double> age;
    if (last_check_) age = current_clock().unix_seconds() - *last_check_;
    last_checked_->setText(qstr(update::last_checked_text(age)));
}

void AccountView::check_for_updates()
{
    // The flag is set before the task starts and cleared in its result callback, so the
    // first-check timer and the button cannot start two requests side by side.
    if (checking_) return;
    checking_ = true;
    last_check_ = current_clock().unix_seconds();
    refresh_update_last_checked();
    // The button stays off until show_update_result sets its final text and state. Each path there
    // has to do so, or the label would be left at "Checking...".
    update_button_->setEnabled(false);
    update_button_->setText(QStringLiteral("Checking..."));
    // The request may take its full time limit: it runs off the GUI thread with copies only.
    tasks::run(
        this,
        [url = feed_url_, build = build_identity_] {
            return update::check_for_update(url, APP_VERSION, build);
        },
        [this](TaskResult<update::UpdateInfo> result) {
            checking_ = false;
            show_update_result(result);
        });
}

// Three outcomes: the check failed, the running build is current, or a newer one exists. The first
// two drop the address and notes of an earlier check, so that the button goes back to checking
// instead of opening an old download.
void AccountView::show_update_result(const TaskResult<update::UpdateInfo>& result)
{
    if (!result.ok()) {
        std::cout << "UPDATE CHECK ERROR: " << result.error << std::endl;
        download_.reset();
        hide_notes();
        update_button_->setText(QStringLiteral("Try again"));
        update_button_->setEnabled(true);
        set_update_status(QStringLiteral("Could not check for updates"), true);
        return;
    }
    const update::UpdateInfo& info = *result.value;
    if (!info.newer) {
        download_.reset();
        hide_notes();
        update_button_->setText(QStringLiteral("Check for updates"));
        update_button_->setEnabled(true);
        set_update_status(QStringLiteral("Sortwell is up to date"), false);
        return;
    }
    // Assigned even when empty, so an address from an earlier check cannot survive. The button
    // follows it: with an address it reads "Download update" and is enabled; for a newer version
    // without one it reads "No download available" and is disabled.
    download_ = info.download;
    set_update_status(QStringLiteral("Update available: v") + qstr(info.latest), false);
    if (info.notes.empty()) {
        hide_notes();
    } else {
        notes_->setText(qstr(update::notes_text(info.notes)));
        notes_->show();
    }
    update_button_->setText(download_ ? QStringLiteral("Download update") : QStringLiteral("No download available"));
    update_button_->setEnabled(download_.has_value());
}

void AccountView::handle_update_button()
{
    if (download_) {
        if (services_.open_url) services_.open_url(*download_);
        else platform_utils::open_url(*download_);
        return;
    }
    if (checking_) return;
    // checking_ is still false during the 700 ms wait, so it is the disabled button that stops a
    // second press from queuing another check. The label already reads as check_for_updates will
    // set it.
    update_button_->setEnabled(false);
    update_button_->setText(QStringLiteral("Checking..."));
    QTimer::singleShot(UPDATE_RECHECK_DELAY_MS, this, &AccountView::check_for_updates);
}

void AccountView::open_logs()
{
    // This plain path is the fallback: if ensure_logs_dir throws, the exception is swallowed, logs
    // keeps this value and the file browser is asked to open it anyway.
    std::filesystem::path logs = paths::logs_dir();
    // The folder exists once the engine has run; before that it is made so the browser opens.
    try {
        logs = ensure_logs_dir();
    } catch (const std::exception&) {
    }
    if (services_.open_folder) services_.open_folder(logs);
    else platform_utils::open_path(logs);
}

void AccountView::export_diagnostics()
{
    if (exporting_) return;
    exporting_ = true;
    export_button_->setEnabled(false);
    tasks::run(
        this,
        [work = services_.export_diagnostics]() -> std::filesystem::path {
            // An empty function becomes an exception inside the task, so a build without the
            // export ends in the same failure branch as an export that threw. work is a copy, so
            // the worker does not reach into the page for it.
            if (!work) throw std::runtime_error("Diagnostics export is not available in this build.");
            return work();
        },
        [this](TaskResult<std::filesystem::path> result) {
            // Flag and button are reset before the outcome is looked at, so a failed export can be
            // tried again.
            exporting_ = false;
            export_button_->setEnabled(true);
            if (!result.ok()) {
                if (is_windows_ui()) std::cout << "Diagnostics export could not be completed." << std::endl;
                else std::cout << "EXPORT ERROR: " << result.error << std::endl;
                return;
            }
            const std::filesystem::path folder = result.value->parent_path();
            if (services_.open_folder) services_.open_folder(folder);
            else platform_utils::open_path(folder);
            message_box::information(this, QStringLiteral("Diagnostics exported"),
                                     QStringLiteral("Your safe diagnostics ZIP has been created.\n\nPlease email it "
                                                    "to ") +
                                         qstr(vendor::SUPPORT_EMAIL) + QStringLiteral(" if requested."));
        });
}

}  // namespace sortwell::ui
