/*
 * Signs the user in with a device code, in two background steps with message boxes between them.
 * handle_sign_in requests the code; code_ready shows it, opens the browser and starts the wait;
 * the attempt then ends in finished or signed_out, which set or clear the shared token and address
 * together. Each attempt has its own stop_, and once a stop is requested the callbacks end without
 * a message. set_waiting brackets both background steps.
 */
#include "ui/wizard/microsoft_login_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "ui/message_box.h"
#include "ui/task_runner.h"
#include "ui/text_util.h"
#include "ui/ui_platform.h"
#include "ui/wizard/wizard_boxes.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

const QString NOT_SIGNED_IN_YET = QStringLiteral("Not signed in yet");
const QString NO_ACCOUNT = QStringLiteral("No account connected");

// What the wait for the browser sign-in ended with.
struct SignInOutcome {
    // Filled only when the sign-in gave both a token and an address. Otherwise one of the fields
    // below says why, and each leads to a different ending on the page.
    std::optional<wizard::SignedIn> signed_in;
    bool cancelled = false;
    std::string refused;       // why the sign-in gave no token
    std::string no_user_info;  // signed in, but the account's address could not be read
};

// The "Sign in to Microsoft" box; true when the user chose to open the sign-in page. On
// Windows "Copy code" copies the code and shows the box again.
bool ask_to_open_sign_in_page(QWidget* parent, const QString& user_code)
{
    const QString text = QStringLiteral(
                             "Sortwell needs you to sign in with Microsoft.\n\nCode: %1\n\nClick below to open the "
                             "Microsoft sign-in page. You’ll enter this code there, then come back here.")
                             .arg(user_code);
    for (;;) {
        auto box = message_box::create(parent, QStringLiteral("Sign in to Microsoft"), text, QMessageBox::Information);
        // The code comes from the sign-in service, so the text is shown literally and not
        // interpreted as rich text.
        box->setTextFormat(Qt::PlainText);
        QPushButton* open = box->addButton(QStringLiteral("Open sign-in page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        // Stays null outside Windows, where the box has no "Copy code" button.
        QPushButton* copy = nullptr;
        if (is_windows_ui()) {
            box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            copy = box->addButton(QStringLiteral("Copy code"), QMessageBox::ActionRole);
        }
        box->setDefaultButton(open);
        message_box::exec(*box);
        QAbstractButton* clicked = box->clickedButton();
        // The null test matters: clickedButton can be null too, and without the test two nulls
        // would compare equal and the box would come back as if "Copy code" had been pressed.
        if (copy && clicked == copy) {
            QGuiApplication::clipboard()->setText(user_code);
            continue;
        }
        // Anything but the open button, including a box closed without a button, counts as
        // cancelling.
        return clicked == open;
    }
}

}  // namespace

MicrosoftLoginPage::MicrosoftLoginPage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Sign in to Microsoft"),
                 QStringLiteral("Sign in with your Microsoft account to connect your inbox."), parent)
{
    QVBoxLayout* card = add_card(12);
    pill_ = styled(plain_label(NOT_SIGNED_IN_YET, QStringLiteral("signInStatusPill")), "StatusPill");
    card->addWidget(pill_, 0, Qt::AlignLeft);
    account_ = plain_label(NO_ACCOUNT, QStringLiteral("signInAccount"));
    account_->setWordWrap(true);
    card->addWidget(account_);
    button_ = new QPushButton(QStringLiteral("Open Microsoft sign-in"));
    button_->setObjectName(QStringLiteral("signInButton"));
    card->addWidget(button_, 0, Qt::AlignLeft);
    connect(button_, &QPushButton::clicked, this, &MicrosoftLoginPage::handle_sign_in);
    card->addWidget(styled(plain_label(QStringLiteral("This will open a secure Microsoft page in your browser."),
                                       QStringLiteral("signInHint")),
                           "MutedLabel"));
}

MicrosoftLoginPage::~MicrosoftLoginPage()
{
    // Lets a wait still running on the worker end early. The worker's stop token shares ownership
    // of the stop state, so it stays valid after stop_ is destroyed.
    stop_.request_stop();
}

// Only asks for the stop and returns at once. The page leaves its waiting state later, when the
// running step's callback arrives.
void MicrosoftLoginPage::stop_waiting()
{
    stop_.request_stop();
}

// Keeps the flag, the button and the busy signal in step; changing one alone could leave the
// button enabled during a wait.
void MicrosoftLoginPage::set_waiting(bool waiting, const QString& status)
{
    signing_in_ = waiting;
    button_->setEnabled(!waiting);
    emit busy_changed(waiting, status);
}

void MicrosoftLoginPage::handle_sign_in()
{
    if (signing_in_) return;
    // The detour through QString is for trimmed(), which std::string lacks. An ID made only of
    // spaces thus counts as missing.
    const std::string client = QString::fromStdString(context().data.azure_client_id).trimmed().toStdString();
    const std::string tenant = QString::fromStdString(context().data.azure_tenant_id).trimmed().toStdString();
    if (client.empty() || tenant.empty()) {
        warn(QStringLiteral("Azure setup required"),
             QStringLiteral("Directory (tenant) ID and Application (client) ID are missing."));
        signed_out(QString());
        return;
    }
    // A stop request cannot be taken back, so each attempt needs a fresh source. With the old one,
    // a single stop would make every later attempt end silently. It must be in place before
    // code_ready takes its token.
    stop_ = std::stop_source();
    set_waiting(true, QStringLiteral("Starting Microsoft sign-in…"));
    tasks::run(
        this, [services = context().services, client, tenant] { return services->start_sign_in(client, tenant); },
        [this](TaskResult<wizard::DeviceCode> result) {
            // Comes before the checks so that every way out of the callback, early returns
            // included, enables the button again.
            set_waiting(false);
            if (stop_.stop_requested()) return;
            if (!result.ok()) {
                signed_out(qstr(result.error));
                return;
            }
            code_ready(*result.value);
        });
}

// Runs once the code has arrived. The page is not marked as waiting while the boxes are open; the
// second wait starts only after the user has confirmed the last one.
void MicrosoftLoginPage::code_ready(const wizard::DeviceCode& code)
{
    if (!ask_to_open_sign_in_page(this, qstr(code.user_code))) {
        signed_out(QString());
        return;
    }
    // A browser that cannot be opened ends the attempt with the usual failure box. Uncaught, the
    // exception would escape into Qt's event loop.
    try {
        if (context().open_url) context().open_url(code.verification_uri);
    } catch (const std::exception& e) {
        signed_out(qstr(e.what()));
        return;
    }
    wizard_boxes::information(this, QStringLiteral("Finish sign-in"),
                              QStringLiteral("Finish signing in using the page that just opened, then come back "
                                             "and click OK."));
    // The boxes above run their own event loop, so a stop can be requested while they are open.
    // Checking here avoids starting a wait that is no longer wanted.
    if (stop_.stop_requested()) return;

    set_waiting(true, QStringLiteral("Waiting for you to finish signing in to Microsoft…"));
    tasks::run(
        this,
        [services = context().services, stop = stop_.get_token()]() -> SignInOutcome {
            // The three expected exceptions become separate outcome fields because each ends
            // differently: cancelling is silent, a refusal shows "Login failed", and a missing
            // address shows "Error". A failed TaskResult has just one ending, the "Microsoft
            // sign-in failed" box.
            try {
                return SignInOutcome{services->finish_sign_in(stop), false, {}, {}};
            } catch (const wizard::SignInCancelled&) {
                return SignInOutcome{std::nullopt, true, {}, {}};
            } catch (const wizard::SignInRefused& e) {
                return SignInOutcome{std::nullopt, false, e.what(), {}};
            } catch (const wizard::UserInfoUnavailable& e) {
                return SignInOutcome{std::nullopt, false, {}, e.what()};
            }
        },
        [this](TaskResult<SignInOutcome> result) {
            set_waiting(false);
            // Tested before the result is looked at, so even a sign-in that succeeded just after
            // the stop is dropped.
            if (stop_.stop_requested()) {
                // The window is closing: the sign-in is given up without a word.
                signed_out(QString());
                return;
            }
            if (!result.ok()) {
                signed_out(qstr(result.error));
                return;
            }
            if (!result.value->refused.empty()) {
                // Declined or expired: said once, as "Login failed", and the page ends signed out.
                signed_out(QString());
                wizard_boxes::warning(this, QStringLiteral("Login failed"), qstr(result.value->refused));
                return;
            }
            if (!result.value->no_user_info.empty()) {
                // Its own "Error" box, not the "Microsoft sign-in failed" one.
                signed_out(QString());
                wizard_boxes::warning(this, QStringLiteral("Error"), qstr(result.value->no_user_info));
                return;
            }
            // The second test also protects the dereference below, should an outcome carry neither
            // a result nor a reason.
            if (result.value->cancelled || !result.value->signed_in) {
                signed_out(QString());
                return;
            }
            finished(result.value->signed_in->email, result.value->signed_in->access_token);
        });
}

// Publishes the result to the other pages: the inbox page looks up mailboxes with the token and
// falls back on the address when no inbox has been saved.
void MicrosoftLoginPage::finished(const std::string& email, const std::string& token)
{
    context().access_token = token;
    context().data.signed_in_email = email;
    pill_->setText(QStringLiteral("Connected"));
    account_->setText(qstr(email));
}

// Undoes finished, even for an earlier sign-in that worked: a second attempt that fails leaves no
// account connected. An empty error means there is nothing to report, because the user cancelled
// or the caller shows its own box.
void MicrosoftLoginPage::signed_out(const QString& error)
{
    context().access_token.reset();
    context().data.signed_in_email.clear();
    pill_->setText(QStringLiteral("Not signed in"));
    account_->setText(NO_ACCOUNT);
    // Comes after the reset, so the silent endings clear the token and address as well.
    if (error.isEmpty() || stop_.stop_requested()) return;
    wizard_boxes::warning(this, QStringLiteral("Microsoft sign-in failed"),
                          QStringLiteral("Sortwell could not complete Microsoft sign-in.\n\n%1\n\nNothing has been "
                                         "changed. You can try signing in again.")
                              .arg(error));
}

bool MicrosoftLoginPage::validate_page()
{
    // The address stands for the whole sign-in, which holds because finished and signed_out change
    // it together with the token.
    if (!context().data.signed_in_email.empty()) return true;
    warn(QStringLiteral("Sign in required"), QStringLiteral("Please sign in to Microsoft before continuing."));
    return false;
}

}  // namespace sortwell::ui
