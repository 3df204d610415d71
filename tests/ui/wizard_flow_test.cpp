// The setup wizard from sign-in to Finish with a fake outside world: the device-code sign-in
// and its boxes as a sequence of tasks that never hold the window (closing it mid-wait gives the
// wait up and writes nothing), the Finish checks and their failures, and one walk through all
// seven pages ending with the configuration on disk and the control panel started.

#include "ui/wizard/wizard_window.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_panel/wizard_config.h"
#include "core/paths.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"
#include "ui/ui_platform.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/azure_setup_page.h"
#include "ui/wizard/finish_page.h"
#include "ui/wizard/inbox_option_card.h"
#include "ui/wizard/inbox_selection_page.h"
#include "ui/wizard/microsoft_login_page.h"
#include "ui/wizard/routing_mode_page.h"
#include "ui/wizard/team_setup_page.h"
#include "ui/wizard_fakes.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::BoxAnswerer;
using test::FakeWizardServices;
using testing::read_file;

// These tests drive a real WizardWindow over FakeWizardServices, while BoxAnswerer clicks every
// message box so that none waits for a person. The fixture's helpers build on one another: open(),
// to_sign_in(), sign_in() and to_finish() each expect the page the one before left showing. A test
// sets the fake's answers first, clicks, lets settle() run the event loop until the window is
// idle, and then reads the fake's counters, the boxes seen and the files on disk. TearDown closes
// the window and waits for its tasks before anything is destroyed.
const QString CLIENT = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString TENANT = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Tests that expect no configuration file at the start rely on the base fixture for that. Members
// are destroyed in reverse order, so the window, declared last, goes before the list of opened
// links and the box answerer it can still reach through callbacks.
class WizardFlowTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        // The order matters. The first address is the one the fake signs in with, so its card is
        // preselected; the second is the shared inbox that tests pick as cards()[1].
        fake->mailboxes = {{"Your inbox", "owner@contoso.example", "Your main mailbox"},
                           {"Shared inbox", "help@contoso.example", "Shared team mailbox"}};
    }

    void TearDown() override
    {
        // Closing comes first because it makes a held sign-in give up; without it the wait below
        // would run into its limit. Only when no task is left is the window destroyed, and then
        // the deletions Qt had deferred are carried out.
        if (window) window->close();
        ASSERT_TRUE(QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000)) << "a wizard task was left running";
        window.reset();
        test::flush_deferred_deletes();
    }

    WizardWindow& open()
    {
        WizardWindow::Options options;
        // Links are recorded here instead of reaching a browser.
        options.open_url = [this](const std::string& url) { opened.push_back(url); };
        window = std::make_unique<WizardWindow>(fake, options);
        window->show();
        // An ASSERT needs a function returning void, so this helper can only report the failure
        // and carry on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    template <class Page>
    Page* page(int index)
    {
        // The cast is unchecked, so index and type must agree: 1 is AzureSetupPage, 2
        // MicrosoftLoginPage, 3 InboxSelectionPage, 4 TeamSetupPage and 5 RoutingModePage.
        return static_cast<Page*>(window->page(index));
    }

    void settle()
    {
        // The condition is tried before any waiting, so this helps only after a click that has
        // already made the window busy. While it waits, events are processed, which lets the tasks
        // deliver their results and the boxes be answered. A failure here ends the helper, not the
        // calling test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 10000));
    }

    // Welcome → Azure (ids typed) → sign-in page.
    void to_sign_in()
    {
        WizardWindow& w = *window;
        w.next_button()->click();
        page<AzureSetupPage>(1)->client_id_input()->setText(CLIENT);
        page<AzureSetupPage>(1)->tenant_id_input()->setText(TENANT);
        w.next_button()->click();
        // Still being on page 1 would mean the ids were not accepted, and the later casts by index
        // would go on from the wrong page.
        ASSERT_EQ(w.current_index(), 2);
    }

    void sign_in()
    {
        // With nothing queued in boxes.clicks, each box is answered with its accept button, so
        // this goes through to the end unless the fake has been given an error.
        page<MicrosoftLoginPage>(2)->sign_in_button()->click();
        settle();
    }

    // From the sign-in page, signed in, to the finish page with one person and the options given.
    void to_finish(bool move_to_allocated)
    {
        WizardWindow& w = *window;
        // Leaving the sign-in page fetches the mailboxes in a task, so this step has to settle
        // before the cards exist. The later pages move on at once.
        w.next_button()->click();
        settle();
        ASSERT_EQ(w.current_index(), 3);
        QTest::mouseClick(page<InboxSelectionPage>(3)->cards()[1], Qt::LeftButton);
        w.next_button()->click();
        auto* team = page<TeamSetupPage>(4);
        team->name_input()->setText(QStringLiteral("Amy"));
        team->email_input()->setText(QStringLiteral("amy@contoso.example"));
        team->add_button()->click();
        w.next_button()->click();
        // The switch starts on, so it is clicked only to turn the move off.
        if (!move_to_allocated) QTest::mouseClick(page<RoutingModePage>(5)->move_switch(), Qt::LeftButton);
        w.next_button()->click();
        ASSERT_EQ(w.current_index(), 6);
    }

    std::shared_ptr<FakeWizardServices> fake = std::make_shared<FakeWizardServices>();
    std::vector<std::string> opened;
    BoxAnswerer boxes;
    std::unique_ptr<WizardWindow> window;
};

TEST_F(WizardFlowTest, SignInShowsTheCodeOpensThePageAndConnects)
{
    ScopedUiPlatform other(UiPlatform::Other);  // the Windows box has its own test below
    WizardWindow& w = open();
    to_sign_in();
    auto* login = page<MicrosoftLoginPage>(2);
    EXPECT_EQ(login->status_pill()->text(), QStringLiteral("Not signed in yet"));
    EXPECT_EQ(login->account_line()->text(), QStringLiteral("No account connected"));

    // Next is tried before any sign-in: it must raise one box and stay on the page.
    w.next_button()->click();
    EXPECT_EQ(w.current_index(), 2) << "no sign-in, no next page";
    EXPECT_EQ(boxes.titles(), QStringList{QStringLiteral("Sign in required")});
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Please sign in to Microsoft before continuing."));
    // Cleared so that the title list below holds only the boxes of the sign-in itself.
    boxes.seen.clear();

    // Markup in the address must come through untouched. The label and the boxes use plain text,
    // so the tags are shown as characters, and the stored address keeps them too.
    fake->signed_in = {"<b>owner</b>@contoso.example", "token-1"};
    sign_in();
    EXPECT_EQ(boxes.titles(), (QStringList{QStringLiteral("Sign in to Microsoft"), QStringLiteral("Finish sign-in")}));
    const auto& code_box = boxes.seen[0];
    EXPECT_EQ(code_box.text,
              QStringLiteral("Sortwell needs you to sign in with Microsoft.\n\nCode: WXYZ-1234\n\nClick below to open "
                             "the Microsoft sign-in page. You’ll enter this code there, then come back here."));
    EXPECT_EQ(code_box.buttons, (QStringList{QStringLiteral("Open sign-in page"), QStringLiteral("Cancel")}))
        << "no Copy code outside Windows";
    EXPECT_EQ(code_box.format, Qt::PlainText);
    EXPECT_EQ(boxes.seen[1].text,
              QStringLiteral("Finish signing in using the page that just opened, then come back and click OK."));
    // One entry shows that the link was opened once, and that it is the address that came with the
    // code.
    EXPECT_EQ(opened, std::vector<std::string>{"https://microsoft.example/devicelogin"});
    EXPECT_EQ(login->status_pill()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(login->account_line()->textFormat(), Qt::PlainText);
    EXPECT_EQ(login->account_line()->text(), QStringLiteral("<b>owner</b>@contoso.example"));
    EXPECT_EQ(w.context().data.signed_in_email, "<b>owner</b>@contoso.example");
    EXPECT_EQ(w.context().access_token, "token-1");
    // Both buttons are off during the wait and have to come back once it ends.
    EXPECT_TRUE(login->sign_in_button()->isEnabled());
    EXPECT_TRUE(w.next_button()->isEnabled());
}

TEST_F(WizardFlowTest, AFailedSignInSaysWhyAndLeavesTheWizardSignedOut)
{
    WizardWindow& w = open();
    to_sign_in();
    // A first sign-in that works gives the failures below a token and an address to drop.
    sign_in();
    ASSERT_EQ(w.context().access_token, "token-from-sign-in");
    boxes.seen.clear();

    // Each row sets one of the two errors: start_error fails before any code is shown,
    // finish_error after the code box has been accepted.
    struct Row {
        const char* name;
        std::optional<std::string> start_error;
        std::optional<std::string> finish_error;
    };
    const Row rows[] = {
        {"cache unreadable", std::nullopt, "<b>Token cache</b> could not be read."},
        {"no device flow", "Failed to create device flow.", std::nullopt},
    };
    auto* login = page<MicrosoftLoginPage>(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes.seen.clear();
        // Both are assigned for every row, so an empty one also clears what the previous row left
        // in the fake.
        fake->start_error = row.start_error;
        fake->finish_error = row.finish_error;
        sign_in();
        // Looked up by title because the number of boxes differs: the first row shows the code box
        // before it fails, the second fails before there is a code to show.
        const auto* failed = boxes.last(QStringLiteral("Microsoft sign-in failed"));
        ASSERT_NE(failed, nullptr) << boxes.titles().join(QStringLiteral(", ")).toStdString();
        const std::string error = row.start_error ? *row.start_error : *row.finish_error;
        EXPECT_EQ(failed->text, QStringLiteral("Sortwell could not complete Microsoft sign-in.\n\n%1\n\nNothing has "
                                               "been changed. You can try signing in again.")
                                    .arg(QString::fromStdString(error)));
        EXPECT_EQ(failed->format, Qt::PlainText);
        EXPECT_EQ(failed->icon, QMessageBox::Warning);
        // The wording differs from the first visit, where the pill says "Not signed in yet".
        EXPECT_EQ(login->status_pill()->text(), QStringLiteral("Not signed in"));
        EXPECT_EQ(login->account_line()->text(), QStringLiteral("No account connected"));
        EXPECT_TRUE(w.context().data.signed_in_email.empty());
        EXPECT_FALSE(w.context().access_token.has_value()) << "a failed sign-in drops the earlier token";
    }
    // A sign-in, whether it works or fails, leaves no configuration behind; only Finish writes
    // one.
    EXPECT_FALSE(fs::exists(config_path()));
}

// A sign-in that gave no token, or a token but no readable "/me", says so in a box of its own,
// once, and never as "Microsoft sign-in failed".
TEST_F(WizardFlowTest, ADeclinedSignInOrAnUnreadableAccountSaysSoOnceAndEndsSignedOut)
{
    // The two cases set different fields of the fake, so each row carries a function that arranges
    // it. The fake turns them into two exception types, SignInRefused and UserInfoUnavailable, and
    // the wizard gives each its own title.
    struct Row {
        const char* name;
        std::function<void(FakeWizardServices&)> arrange;
        QString title;
        QString text;
    };
    const std::vector<Row> rows = {
        {"declined",
         [](FakeWizardServices& f) { f.finish_refused = "<b>AADSTS70000</b>: the user declined to authorize."; },
         QStringLiteral("Login failed"), QStringLiteral("<b>AADSTS70000</b>: the user declined to authorize.")},
        {"me unreadable", [](FakeWizardServices& f) { f.finish_without_user_info = true; }, QStringLiteral("Error"),
         QStringLiteral("Failed to fetch signed-in user info.")},
    };
    WizardWindow& w = open();
    to_sign_in();
    auto* login = page<MicrosoftLoginPage>(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's refusal is taken back so that the next sign-in works. Every row thus
        // starts with a token, and its loss at the end is caused by that row alone.
        fake->finish_refused.reset();
        fake->finish_without_user_info = false;
        sign_in();
        ASSERT_EQ(w.context().access_token, "token-from-sign-in");
        // Drops the boxes of the successful sign-in, so that what is looked up below belongs to
        // the failing one.
        boxes.seen.clear();
        row.arrange(*fake);
        sign_in();
        const auto* failed = boxes.last(row.title);
        ASSERT_NE(failed, nullptr) << boxes.titles().join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(failed->text, row.text);
        EXPECT_EQ(failed->format, Qt::PlainText);
        EXPECT_EQ(failed->icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.last(QStringLiteral("Microsoft sign-in failed")), nullptr) << "one message, not two";
        EXPECT_EQ(login->status_pill()->text(), QStringLiteral("Not signed in"));
        EXPECT_EQ(login->account_line()->text(), QStringLiteral("No account connected"));
        EXPECT_TRUE(w.context().data.signed_in_email.empty());
        EXPECT_FALSE(w.context().access_token.has_value());
    }
}

TEST_F(WizardFlowTest, CancellingTheCodeBoxEndsSignedOutWithoutAWord)
{
    WizardWindow& w = open();
    to_sign_in();
    // The queued text must match the button's text exactly, or the answerer finds nothing to
    // click.
    boxes.clicks[QStringLiteral("Sign in to Microsoft")] = {QStringLiteral("Cancel")};
    sign_in();
    EXPECT_EQ(boxes.titles(), QStringList{QStringLiteral("Sign in to Microsoft")});
    // Cancel stops the sequence before the link is opened and before the wait for the sign-in
    // begins, hence the zero calls below.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(fake->finish_calls, 0);
    EXPECT_EQ(page<MicrosoftLoginPage>(2)->status_pill()->text(), QStringLiteral("Not signed in"));
    EXPECT_TRUE(w.context().data.signed_in_email.empty());
}

TEST_F(WizardFlowTest, OnWindowsCopyCodeCopiesAndShowsTheBoxAgain)
{
    // Chosen before the sign-in, since the platform decides whether the code box offers Copy code.
    // The scope object keeps the choice for the length of the test.
    ScopedUiPlatform windows(UiPlatform::Windows);
    open();
    to_sign_in();
    // Emptied so that the code found there afterwards can only come from this run.
    QApplication::clipboard()->clear();
    // The answers are used in order, one per showing. Each Copy code brings the box back, so two
    // copies and one open make three code boxes, followed by the finishing box.
    boxes.clicks[QStringLiteral("Sign in to Microsoft")] = {QStringLiteral("Copy code"), QStringLiteral("Copy code"),
                                                            QStringLiteral("Open sign-in page")};
    sign_in();
    EXPECT_EQ(boxes.titles(), (QStringList{QStringLiteral("Sign in to Microsoft"), QStringLiteral("Sign in to Microsoft"),
                                           QStringLiteral("Sign in to Microsoft"), QStringLiteral("Finish sign-in")}));
    EXPECT_TRUE(boxes.seen[0].buttons.contains(QStringLiteral("Copy code")));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("WXYZ-1234"));
    EXPECT_EQ(page<MicrosoftLoginPage>(2)->status_pill()->text(), QStringLiteral("Connected"));
}

TEST_F(WizardFlowTest, TheWindowStaysAliveDuringTheWaitAndClosingGivesItUp)
{
    WizardWindow& w = open();
    to_sign_in();
    // Held this way, finish_sign_in returns only when its stop token is triggered, so the wizard
    // stays in the wait for as long as the test needs.
    fake->hold_finish = true;
    auto* login = page<MicrosoftLoginPage>(2);
    login->sign_in_button()->click();
    // settle() would not do here, because the window stays busy until the wait is given up. The
    // flag is set by the fake's worker just before it blocks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake->finish_waiting.load(); }, 10000));

    // The event loop runs while the sign-in waits, and the window shows that it waits.
    bool fired = false;
    // The timer can fire only if the window's thread is free to process events, so a sign-in that
    // blocked it would leave the flag unset.
    QTimer::singleShot(10, [&] { fired = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000)) << "the event loop is blocked";
    EXPECT_TRUE(w.busy());
    EXPECT_TRUE(login->signing_in());
    EXPECT_FALSE(login->sign_in_button()->isEnabled());
    EXPECT_FALSE(w.next_button()->isEnabled());
    EXPECT_FALSE(w.back_button()->isEnabled());
    EXPECT_FALSE(w.status_label()->text().isEmpty());
    EXPECT_EQ(w.cursor().shape(), Qt::BusyCursor);
    // Both buttons are disabled, and a click() on a disabled button does nothing; the page and the
    // single start call confirm it.
    w.next_button()->click();
    login->sign_in_button()->click();
    EXPECT_EQ(w.current_index(), 2);
    EXPECT_EQ(fake->start_calls, 1) << "no second sign-in while one waits";
    const auto boxes_before_close = boxes.seen.size();

    // Closing must pass a stop request to the task. The window object itself lives on until
    // TearDown, so w can still be read below.
    w.close();
    ASSERT_TRUE(QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000)) << "the wait did not give up";
    // The fake stores this after waking and before it throws SignInCancelled, so with no task
    // pending the value is final.
    EXPECT_TRUE(fake->finish_saw_stop);
    EXPECT_EQ(boxes.seen.size(), boxes_before_close) << "nothing is said after the window closed";
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_FALSE(fs::exists(paths::wizard_backup()));
}

TEST_F(WizardFlowTest, FinishWithoutTheMoveOptionSkipsTheFolderButStillChecksSending)
{
    open();
    to_sign_in();
    sign_in();
    to_finish(false);
    window->finish_button()->click();
    settle();
    // The token from the sign-in may be old by the time Finish is pressed, so a new one is fetched
    // first and used for what follows.
    EXPECT_EQ(fake->refresh_calls, 1);
    EXPECT_EQ(fake->folder_calls, 0);
    EXPECT_EQ(fake->send_calls, 1);
    // The fake records a token for the folder check and for the send check alike, so a single
    // entry means that only the send check ran.
    EXPECT_EQ(fake->checked_tokens(), std::vector<std::string>{"token-refreshed"}) << "a fresh token for the checks";
    EXPECT_EQ(fake->checked_mailboxes(), std::vector<std::string>{"help@contoso.example"});
    EXPECT_EQ(boxes.titles().constLast(), QStringLiteral("Setup complete"));
    EXPECT_EQ(fake->launch_calls, 1);
    const ojson written = ojson::parse(read_file(config_path()));
    EXPECT_FALSE(written["move_to_allocated"].get<bool>());
}

TEST_F(WizardFlowTest, AFailedCheckSaysSoAndKeepsTheWizardAndTheWrittenConfig)
{
    open();
    to_sign_in();
    sign_in();
    to_finish(true);
    // Finish works in a fixed order: refresh the token, make the folder, check sending. The first
    // failure ends it, so the expected calls tell how far it got: 0 and 0 for the refresh, 1 and 0
    // for the folder, 1 and 1 for sending.
    struct Row {
        const char* name;
        std::optional<std::string> refresh_error, folder_error, send_error;
        int folder_calls, send_calls;
    };
    // The tags are there to show that the text of an error reaches the box as plain text.
    const std::string send_text = "Sortwell can read help@contoso.example, but Microsoft has not allowed this account "
                                  "to send from it yet.\n\n• <b>Grant</b> 'Send As'";
    const Row rows[] = {
        {"no send permission", std::nullopt, std::nullopt, send_text, 1, 1},
        {"no folder", std::nullopt, "Could not create Inbox/Allocated for help@contoso.example.", std::nullopt, 1, 0},
        {"token expired for good", "The sign-in has expired.", std::nullopt, std::nullopt, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes.seen.clear();
        // The counters add up over the whole test, so they start from zero for each row.
        fake->folder_calls = 0;
        fake->send_calls = 0;
        fake->refresh_error = row.refresh_error;
        fake->folder_error = row.folder_error;
        fake->send_error = row.send_error;
        window->finish_button()->click();
        settle();
        // Picks the one error the row has set, in the order in which Finish would meet them.
        const std::string error = row.refresh_error ? *row.refresh_error
                                  : row.folder_error ? *row.folder_error
                                                     : *row.send_error;
        // The whole list is compared, so a "Setup complete" box before or after the failure would
        // be noticed.
        ASSERT_EQ(boxes.titles(), QStringList{QStringLiteral("Setup failed")});
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
        EXPECT_EQ(boxes.seen[0].text,
                  QStringLiteral("Sortwell could not finish setup.\n\n") + QString::fromStdString(error));
        EXPECT_EQ(fake->folder_calls, row.folder_calls);
        EXPECT_EQ(fake->send_calls, row.send_calls);
        EXPECT_EQ(fake->launch_calls, 0);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->current_index(), 6);
        EXPECT_TRUE(window->finish_button()->isEnabled()) << "the user can try again";
        // The file is written although the send check of the first row failed, and a failure does
        // not take it away again.
        EXPECT_TRUE(fs::exists(config_path())) << "the written configuration stays";
    }
    // The second Finish replaced the first one's file and kept it as the backup.
    EXPECT_TRUE(fs::exists(paths::wizard_backup()));
}

TEST_F(WizardFlowTest, ALauncherFailureSaysTheSetupIsSavedAndHowToOpenIt)
{
    open();
    to_sign_in();
    sign_in();
    to_finish(true);
    // The fake counts the launch before it throws, which is why one call is still expected below.
    fake->launch_error = "could not start /opt/sortwell/sortwell";
    boxes.seen.clear();
    window->finish_button()->click();
    settle();
    // "Setup complete" is shown before the launch is tried, so a launcher that fails adds a second
    // box rather than replacing the first.
    ASSERT_EQ(boxes.titles(), (QStringList{QStringLiteral("Setup complete"), QStringLiteral("Setup saved")}));
    EXPECT_EQ(boxes.seen[1].text, QStringLiteral("Setup is saved, but Sortwell could not open the main window.\n\n"
                                                 "could not start /opt/sortwell/sortwell\n\nStart Sortwell again to "
                                                 "open it."));
    EXPECT_EQ(fake->launch_calls, 1);
    EXPECT_FALSE(window->isVisible()) << "the wizard closes all the same";
    EXPECT_TRUE(fs::exists(config_path()));
}

TEST_F(WizardFlowTest, AWalkThroughAllSevenPagesWritesTheConfigAndOpensThePanel)
{
    WizardWindow& w = open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Sortwell Setup"));
    const QStringList titles = {QStringLiteral("Let’s set up Sortwell"),
                                QStringLiteral("Connect Sortwell to Azure"),
                                QStringLiteral("Sign in to Microsoft"),
                                QStringLiteral("Which inbox should Sortwell manage?"),
                                QStringLiteral("Who should receive emails?"),
                                QStringLiteral("Routing & original email settings"),
                                QStringLiteral("Ready to finish")};
    // Checks what every page has in common. Index 0 reads "Step 1 of 7" with Back off; index 6
    // reads "Step 7 of 7" with Finish in place of Next. A failed ASSERT leaves only this lambda,
    // and the walk goes on.
    auto check_page = [&](int index) {
        ASSERT_EQ(w.current_index(), index);
        EXPECT_EQ(w.page(index)->title(), titles[index]);
        EXPECT_EQ(w.step_label()->text(), QStringLiteral("Step %1 of 7").arg(index + 1));
        EXPECT_EQ(w.back_button()->isEnabled(), index > 0);
        EXPECT_EQ(w.next_button()->isVisible(), index < 6);
        EXPECT_EQ(w.finish_button()->isVisible(), index == 6);
    };
    check_page(0);
    // This walk finds its controls by object name and types with key events, as a user would, so
    // renaming a control breaks it. The check that follows ties the name to the accessor the other
    // tests use.
    auto* next = w.findChild<QPushButton*>(QStringLiteral("wizardNext"));
    ASSERT_EQ(next, w.next_button());
    next->click();

    check_page(1);
    // The leading space is deliberate: the expected configuration holds the id without it, so the
    // wizard has to trim what is typed.
    QTest::keyClicks(w.findChild<QLineEdit*>(QStringLiteral("clientIdInput")), QStringLiteral(" ") + CLIENT);
    QTest::keyClicks(w.findChild<QLineEdit*>(QStringLiteral("tenantIdInput")), TENANT);
    w.findChild<QPushButton*>(QStringLiteral("openEntraButton"))->click();
    EXPECT_EQ(opened, std::vector<std::string>{ENTRA_APP_REGISTRATIONS_URL});
    opened.clear();
    next->click();

    check_page(2);
    w.findChild<QPushButton*>(QStringLiteral("signInButton"))->click();
    // Two separate tasks run here, the sign-in and then the loading of the mailboxes, and each
    // must finish before the next click.
    settle();
    next->click();
    settle();

    check_page(3);
    auto cards = w.findChildren<InboxOptionCard*>(QStringLiteral("inboxOptionCard"));
    ASSERT_EQ(cards.size(), 2);
    EXPECT_TRUE(cards[0]->is_selected()) << "the signed-in account's inbox is preselected";
    QTest::mouseClick(cards[1], Qt::LeftButton);
    next->click();

    check_page(4);
    auto* name = w.findChild<QLineEdit*>(QStringLiteral("teamNameInput"));
    auto* email = w.findChild<QLineEdit*>(QStringLiteral("teamEmailInput"));
    auto* add = w.findChild<QPushButton*>(QStringLiteral("addTeamMemberButton"));
    QTest::keyClicks(name, QStringLiteral("Amy Baker"));
    QTest::keyClicks(email, QStringLiteral("amy@contoso.example"));
    add->click();
    // Typing adds to what a field holds, so the plain "Ben" expected in the configuration also
    // shows that adding Amy emptied both fields.
    QTest::keyClicks(name, QStringLiteral("Ben"));
    QTest::keyClicks(email, QStringLiteral("ben@contoso.example"));
    // The switch starts on. Amy was added that way and is active; Ben is added after this click
    // and is not, which gives the "1 active now" in the summary.
    QTest::mouseClick(w.findChild<widgets::ToggleSwitch*>(QStringLiteral("teamActiveSwitch")), Qt::LeftButton);
    add->click();
    next->click();

    check_page(5);
    // This switch starts on as well, so one click gives the false expected below. The move switch
    // is left alone and stays true.
    QTest::mouseClick(w.findChild<widgets::ToggleSwitch*>(QStringLiteral("colourCodeSwitch")), Qt::LeftButton);
    next->click();

    check_page(6);
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("finishSummary"))->text(),
              QStringLiteral("You’re all set.\n\nSortwell will manage help@contoso.example\n\n2 people added (1 active "
                             "now)\n\nYou can review everything and turn Test mode off in the main app when you're "
                             "ready to go live."));
    EXPECT_FALSE(fs::exists(config_path())) << "nothing is written before Finish";
    w.findChild<QPushButton*>(QStringLiteral("wizardFinish"))->click();
    settle();

    // The expected data is put together by hand from what was typed and clicked, then turned into
    // text by the wizard's own functions. The file must equal that text exactly, so any choice
    // lost on the way through the pages shows up as a difference.
    wizard::WizardData expected;
    expected.signed_in_email = "owner@contoso.example";
    expected.shared_inbox = "help@contoso.example";
    expected.azure_client_id = CLIENT.toStdString();
    expected.azure_tenant_id = TENANT.toStdString();
    expected.move_to_allocated = true;
    expected.colour_code_original = false;
    expected.team_members = {{"Amy Baker", "amy@contoso.example", true, {}}, {"Ben", "ben@contoso.example", false, {}}};
    EXPECT_EQ(read_file(config_path()), wizard::config_text(wizard::build_config(expected)));
    // A backup is made when Finish replaces an existing file, and here there was none.
    EXPECT_FALSE(fs::exists(paths::wizard_backup())) << "no earlier file, no backup";
    EXPECT_EQ(fake->folder_calls, 1);
    EXPECT_EQ(fake->send_calls, 1);
    // Every box of the walk in order: two for the sign-in and one for Finish, with no warning in
    // between.
    EXPECT_EQ(boxes.titles(), (QStringList{QStringLiteral("Sign in to Microsoft"), QStringLiteral("Finish sign-in"),
                                           QStringLiteral("Setup complete")}));
    EXPECT_EQ(boxes.seen.back().text, QStringLiteral("Sortwell is ready and will now open in Test mode."));
    EXPECT_EQ(fake->launch_calls, 1);
    EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace sortwell::ui
