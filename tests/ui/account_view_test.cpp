// The Account page against a feed served on 127.0.0.1: up to date, a newer version with notes
// (shown as plain text) and with or without a download for this build, unreadable and
// unreachable feeds, the last-checked line ageing with the clock, a result for a page that
// was closed meanwhile, the support buttons with an injected export, and the page in the
// real main window.

#include "ui/views/account_view.h"

#include <future>
#include <memory>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>

#include "control_panel/vendor.h"
#include "core/clock.h"
#include "core/paths.h"
#include "support/fake_http_server.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"
#include "ui/theme.h"
#include "ui/ui_platform.h"
#include "ui/views/views.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScopedEnv;
using testing::write_file;
using ::testing::HasSubstr;

// Upper limit for the waits in these tests. A wait ends as soon as its condition holds, so the
// long limit costs time only when something has already failed.
constexpr int WAIT_MS = 15000;

// The same version as the one the page names as its own, but with notes, so that hidden notes are
// the page's decision and not the result of an empty feed.
const char* const UP_TO_DATE = R"({"latest_version": "v1.0.2", "release_notes": ["Old news"]})";
// The version and the address are padded with spaces and the second note is blank. The page has to
// trim the first two and drop the third: three notes in, two bullets out.
const char* const NEWER_WITH_NOTES = R"({"latest_version": " v1.0.3 ",
    "release_notes": ["<b>Faster</b> start & <a href='https://evil.example'>more</a>", "  ", "Second"],
    "downloads": {"windows_x64_exe": " https://downloads.example/sortwell-1.0.3.exe "}})";

// The colour the style sheet gave the label, as "#RRGGBB".
QString text_colour(QLabel* label)
{
    // Qt applies a style sheet to a widget when it is polished, normally at its first show. These
    // pages are not shown, so without this call the palette would still hold the default colour.
    // QColor::name() gives lower-case hex, hence the toUpper().
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText).name().toUpper();
}

// What the page did outside itself (on the GUI thread).
struct Outside {
    std::vector<std::string> urls;
    std::vector<fs::path> folders;
};

// One local feed server, one configuration and one page per test. The order of the members
// matters: the feed address is built from the server, and the page, whose callbacks point back
// into the fixture, is declared last so that it is destroyed first.
class AccountViewTest : public testing::DataDirTest {
protected:
    // The feed must be in place before a page opens, because the page starts a check by itself. A
    // test that wants another answer calls feed() again.
    void SetUp() override { feed(UP_TO_DATE); }
    void TearDown() override
    {
        // The page goes first, then whatever was left to deleteLater(), then the wait for
        // background tasks. A check still in flight uses the server and the environment settings,
        // which are destroyed after this returns.
        view_.reset();
        test::flush_deferred_deletes();
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, WAIT_MS);
    }

    void feed(const std::string& body, int status = 200)
    {
        // A later call changes the answer for the next request, which lets one page see several
        // feeds in a row.
        server_.on("GET", "/feed.json", FakeResponse::json(status, body));
    }

    // Replaces everything the page does outside itself with recording. The export function is
    // copied here, so a test has to set export_ before it calls open(). The build is fixed to
    // Windows x64 so that the expected download key and build label are the same on whichever
    // system the tests run.
    AccountServices services()
    {
        AccountServices s;
        s.open_url = [this](const std::string& url) { outside_.urls.push_back(url); };
        s.open_folder = [this](const fs::path& folder) { outside_.folders.push_back(folder); };
        s.export_diagnostics = export_;
        s.build = update::build_identity_for("windows", "AMD64");
        return s;
    }

    // Opens a page and replaces the one before it. The new page is built before the assignment
    // destroys the old one, and references from an earlier open() are invalid afterwards.
    AccountView& open()
    {
        PageContext context;
        // A write to the configuration is reported as a failure, but ADD_FAILURE does not stop the
        // test; returning false lets the page carry on as after a refused change.
        context.apply_change = [](const std::function<void(ojson&)>&) {
            ADD_FAILURE() << "the page only reads the configuration";
            return false;
        };
        context.toast = [](const QString&, bool) {};
        // Hands out the fixture's own object by reference, so a test changes config_ first and
        // then opens the page that reads it.
        context.config = [this]() -> const ojson& { return config_; };
        view_ = std::make_unique<AccountView>(std::move(context), services());
        return *view_;
    }

    // Waits for the check the page schedules itself, or one started by the test.
    static void wait_for_check(AccountView& v)
    {
        // Both halves are needed. Before the scheduled check begins nothing is running either, so
        // the line must also have left "Never". This works for the first check of a page only;
        // later ones go through check_again(). A failed ASSERT leaves this helper, not the test
        // that called it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return v.last_checked_label()->text() != QStringLiteral("Last checked: Never") &&
                       !v.update_check_running();
            },
            WAIT_MS));
    }

    // A check started now, its output on standard output.
    static std::string check_again(AccountView& v)
    {
        ::testing::internal::CaptureStdout();
        // The wait below relies on the check counting as running by the time this call returns;
        // otherwise its condition would hold at once and the captured output would be cut short.
        v.check_for_updates();
        // EXPECT and not ASSERT: ASSERT cannot be used in a function that returns a value, and the
        // capture has to be ended after a timeout too.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !v.update_check_running(); }, WAIT_MS));
        return ::testing::internal::GetCapturedStdout();
    }

    // Declared before feed_url_, whose initialiser asks it for its address; members are
    // initialised in the order of their declaration.
    FakeHttpServer server_;
    ScopedEnv feed_url_{"SORTWELL_UPDATE_FEED_URL", server_.base_url() + "/feed.json"};
    // A loopback address, so a request for the router lock does not leave this machine.
    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    ojson config_ = ojson{{"shared_inbox", "shared@example.com"}};
    std::function<fs::path()> export_;
    // Outlives view_, because the page's callbacks write into it.
    Outside outside_;
    std::unique_ptr<AccountView> view_;
};

TEST_F(AccountViewTest, ShowsVersionBuildMailboxAndChecksSoonAfterOpening)
{
    // Up to wait_for_check() the event loop has not run, so the lines below see the page as it was
    // built: it already says "up to date" although nothing has been asked yet.
    AccountView& v = open();
    EXPECT_EQ(v.version_label()->text(), QStringLiteral("Sortwell 1.0.2"));
    EXPECT_EQ(v.build_label()->text(), QStringLiteral("Build: Windows x64"));
    EXPECT_EQ(v.mailbox_label()->text(), QStringLiteral("shared@example.com"));
    EXPECT_EQ(v.current_version_label()->text(), QStringLiteral("Current version: v1.0.2"));
    EXPECT_EQ(v.last_checked_label()->text(), QStringLiteral("Last checked: Never"));
    EXPECT_EQ(v.update_status()->text(), QStringLiteral("Sortwell is up to date"));
    EXPECT_EQ(server_.request_count(), 0u) << "the first check waits until the page is on show";

    wait_for_check(v);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(server_.last_request().path, "/feed.json");
    EXPECT_EQ(v.last_checked_label()->text(), QStringLiteral("Last checked: Just now"));
    EXPECT_EQ(v.update_status()->text(), QStringLiteral("Sortwell is up to date")) << "v1.0.2 is this version";
    EXPECT_EQ(text_colour(v.update_status()), QString(theme::accent));
    EXPECT_EQ(v.update_button()->text(), QStringLiteral("Check for updates"));
    EXPECT_TRUE(v.update_button()->isEnabled());
    EXPECT_TRUE(v.release_notes_label()->isHidden()) << "notes of a version that is not newer are not shown";
    EXPECT_FALSE(v.download_address().has_value());

    // Without a known download the button checks again, after a short pause.
    QTest::mouseClick(v.update_button(), Qt::LeftButton);
    // Checked straight after the click, before the event loop runs again: the button has to lock
    // itself in the click, or a second click could start another check.
    EXPECT_EQ(v.update_button()->text(), QStringLiteral("Checking..."));
    EXPECT_FALSE(v.update_button()->isEnabled());
    // The server counts a request before the page has its answer, so the count alone would be too
    // early; "not running" alone could hold before the second check has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.request_count() == 2u && !v.update_check_running(); }, WAIT_MS));
    EXPECT_EQ(v.update_button()->text(), QStringLiteral("Check for updates"));
    EXPECT_TRUE(outside_.urls.empty());
}

TEST_F(AccountViewTest, MailboxIsPlainTextOrNotConfigured)
{
    // The key is present in all of these rows. Spaces and tabs around the address are trimmed, and
    // an address of nothing but spaces counts as none, while markup is shown letter by letter.
    const std::pair<const char*, QString> rows[] = {
        {"", QStringLiteral("Not configured")},
        {"   ", QStringLiteral("Not configured")},
        {"<b>boss</b>@example.com", QStringLiteral("<b>boss</b>@example.com")},
        {"  office@firm.example \t", QStringLiteral("office@firm.example")},  // as the engine reads it
    };
    for (const auto& [inbox, shown] : rows) {
        SCOPED_TRACE(inbox);
        config_ = ojson{{"shared_inbox", inbox}};
        AccountView& v = open();
        EXPECT_EQ(v.mailbox_label()->text(), shown);
        EXPECT_EQ(v.mailbox_label()->textFormat(), Qt::PlainText);
    }
    // The key missing altogether, as opposed to present and blank, must give the same text.
    config_ = ojson::object();
    EXPECT_EQ(open().mailbox_label()->text(), QStringLiteral("Not configured"));
}

TEST_F(AccountViewTest, NewerVersionShowsNotesAsPlainTextAndOffersTheDownload)
{
    feed(NEWER_WITH_NOTES);
    AccountView& v = open();
    wait_for_check(v);
    EXPECT_EQ(v.update_status()->text(), QStringLiteral("Update available: v1.0.3"))
        << "one v, however the feed spells it";
    EXPECT_EQ(text_colour(v.update_status()), QString(theme::accent));
    QLabel* notes = v.release_notes_label();
    EXPECT_FALSE(notes->isHidden());
    EXPECT_EQ(notes->textFormat(), Qt::PlainText) << "the feed's text must never be read as markup";
    // The blank second note leaves no empty bullet, and the tags of the first stay visible as
    // typed.
    EXPECT_EQ(notes->text(), QString::fromUtf8("What\u2019s new:\n\u2022 <b>Faster</b> start & <a "
                                               "href='https://evil.example'>more</a>\n\u2022 Second"));
    EXPECT_EQ(v.update_button()->text(), QStringLiteral("Download update"));
    ASSERT_TRUE(v.update_button()->isEnabled());

    QTest::mouseClick(v.update_button(), Qt::LeftButton);
    // Trimmed: the feed has a space on either side of this address.
    EXPECT_EQ(outside_.urls, std::vector<std::string>{"https://downloads.example/sortwell-1.0.3.exe"});
    EXPECT_EQ(server_.request_count(), 1u) << "a known download is opened, not checked again";

    // The next check finds nothing newer: download, notes and button go back.
    feed(UP_TO_DATE);
    // Empty output is part of the result, since a failed check would have printed a line. The old
    // offer must go completely, as the button would otherwise still open the download of a version
    // no longer on offer.
    EXPECT_EQ(check_again(v), "");
    EXPECT_FALSE(v.download_address().has_value());
    EXPECT_TRUE(v.release_notes_label()->isHidden());
    EXPECT_TRUE(v.release_notes_label()->text().isEmpty());
    EXPECT_EQ(v.update_button()->text(), QStringLiteral("Check for updates"));
}

TEST_F(AccountViewTest, NewerVersionWithoutADownloadForThisBuild)
{
    struct Row {
        const char* name;
        const char* feed;
    };
    const Row rows[] = {
        {"no windows key", R"({"latest_version": "1.0.10", "release_notes": " ",
            "downloads": {"macos_apple_silicon_dmg": "https://d/mac.dmg"}, "download_url": "https://d/any"})"},
        {"not a web address", R"({"latest_version": "1.0.2.0",
            "downloads": {"windows_x64_exe": "file:///C:/Windows/System32/calc.exe"}})"},
    };
    // One page goes through all rows. Its own first check is waited for, so that it cannot overlap
    // with the checks of the rows.
    AccountView& v = open();
    wait_for_check(v);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        feed(row.feed);
        EXPECT_EQ(check_again(v), "");
        EXPECT_THAT(v.update_status()->text().toStdString(), HasSubstr("Update available: v1.0."));
        EXPECT_EQ(v.update_button()->text(), QStringLiteral("No download available"));
        EXPECT_FALSE(v.update_button()->isEnabled());
        EXPECT_TRUE(v.release_notes_label()->isHidden());
    }
    EXPECT_TRUE(outside_.urls.empty());
}

TEST_F(AccountViewTest, UnreadableFeedOffersTryAgain)
{
    struct Row {
        const char* name;
        std::string body;
        int status;
        const char* said;  // part of the line on standard output
    };
    // The 503 row carries a readable, newer version: the status has to decide before the body is
    // looked at. The last row opens 100000 arrays and closes none; it must end in an ordinary
    // error and not in a parser that recurses until the stack runs out.
    const Row rows[] = {
        {"not JSON", "<html>maintenance</html>", 200, "parse error"},
        {"not an object", R"(["1.0.3"])", 200, "Update information must be a JSON object."},
        {"letters after the digits", R"({"latest_version": "1.0.3b"})", 200, "Invalid version: 1.0.3b"},
        {"version missing", R"({"release_notes": "x"})", 200, "Invalid version: "},
        {"error status", R"({"latest_version": "9.0"})", 503, "HTTP 503"},
        {"nested without end", "{\"a\": " + std::string(100000, '['), 200, "nested too deeply"},
    };
    // Starts from a good answer, so each expectation below shows that the failure replaced what
    // was on the page.
    AccountView& v = open();
    wait_for_check(v);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int boxes = 0;
        // Counts a box and answers it, so one that should not be there shows up in the count
        // instead of waiting for a user.
        ScopedMessageBoxAnswerer answer([&](QMessageBox&) {
            ++boxes;
            return 0;
        });
        feed(row.body, row.status);
        const std::string out = check_again(v);
        // rfind with position 0 can only match at the very start, so this asks whether the output
        // begins with the prefix.
        EXPECT_EQ(out.rfind("UPDATE CHECK ERROR: ", 0), 0u) << out;
        EXPECT_THAT(out, HasSubstr(row.said));
        EXPECT_EQ(v.update_status()->text(), QStringLiteral("Could not check for updates"));
        EXPECT_EQ(text_colour(v.update_status()), QString(theme::state_red));
        EXPECT_EQ(v.update_button()->text(), QStringLiteral("Try again"));
        EXPECT_TRUE(v.update_button()->isEnabled());
        EXPECT_TRUE(v.release_notes_label()->isHidden());
        EXPECT_EQ(boxes, 0) << "a failed check is shown on the page only";
    }

    // "Try again" checks again, and a good answer puts the page right.
    feed(NEWER_WITH_NOTES);
    QTest::mouseClick(v.update_button(), Qt::LeftButton);
    EXPECT_FALSE(v.update_button()->isEnabled());
    // Waits for the text that only the good answer brings. That is a sound end whether or not the
    // check has begun when the click returns.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return v.update_button()->text() == QStringLiteral("Download update"); }, WAIT_MS));
    EXPECT_EQ(text_colour(v.update_status()), QString(theme::accent));
}

TEST_F(AccountViewTest, UnreachableOrEmptyFeedAddressFails)
{
    // A server that is started, asked for its address and stopped again gives a port on which
    // nothing listens any more. The address is copied before stop().
    FakeHttpServer gone;
    const std::string closed = gone.base_url() + "/feed.json";
    gone.stop();
    for (const std::string& url : {closed, std::string()}) {
        SCOPED_TRACE(url);
        // Set before the page opens, so both the page's own check and the one started here meet
        // the changed address.
        feed_url_.set(url);
        AccountView& v = open();
        const std::string out = check_again(v);
        EXPECT_EQ(out.rfind("UPDATE CHECK ERROR: ", 0), 0u) << out;
        EXPECT_EQ(v.update_status()->text(), QStringLiteral("Could not check for updates"));
        EXPECT_EQ(v.update_button()->text(), QStringLiteral("Try again"));
    }
    // The usual server is still running, so a count of zero shows that an empty address did not
    // fall back to the earlier one.
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AccountViewTest, ResultForAClosedPageIsDropped)
{
    // The delay leaves time to close the page while the request is under way. The body is
    // unreadable on purpose of the check at the end: had the result reached a page, it would have
    // printed an error line.
    server_.on("GET", "/feed.json", [](const testing::RecordedRequest&) {
        FakeResponse r(200, "not json");
        r.delay = std::chrono::milliseconds(800);
        return r;
    });
    AccountView& v = open();
    QPointer<AccountView> page(&v);
    ::testing::internal::CaptureStdout();
    v.check_for_updates();
    // Closing the page before the request has arrived would test a check that never started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.request_count() == 1u; }, WAIT_MS));
    view_.reset();  // the user went to another page while the feed was still answering
    // The task has to finish and its result has to get its turn in the event loop; only then does
    // empty output mean that the result was dropped.
    ASSERT_TRUE(QTest::qWaitFor([] { return tasks::pending() == 0; }, WAIT_MS));
    QCoreApplication::processEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the failed check reached a page that is gone";
    EXPECT_TRUE(page.isNull());
}

TEST_F(AccountViewTest, LastCheckedLineAgesWithTheClock)
{
    // Time moves only where the test advances it. The clock has to be in place before the page
    // opens, because the first check takes its time from it.
    auto clock = std::make_shared<FixedClock>(1'800'000'000.0, LocalDateTime{});
    ScopedClock scoped(clock);
    AccountView& v = open();
    EXPECT_EQ(v.last_checked_timer()->interval(), 30000);
    EXPECT_TRUE(v.last_checked_timer()->isActive());
    wait_for_check(v);

    // Seconds added at each step, not ages. They sum to 59, 61, 150 and 7205 since the check:
    // under a minute, then 1 minute, then 2 minutes (2.5 rounded down), then 2 hours.
    const std::pair<double, const char*> steps[] = {
        {59, "Last checked: Just now"},     {2, "Last checked: 1 minute ago"},
        {89, "Last checked: 2 minutes ago"}, {7200 - 150 + 5, "Last checked: 2 hours ago"}};
    for (const auto& [advance, text] : steps) {
        SCOPED_TRACE(text);
        clock->advance(advance);
        v.refresh_update_last_checked();
        EXPECT_EQ(v.last_checked_label()->text(), QString::fromUtf8(text));
    }

    // The page's timer does the refreshing.
    clock->advance(3600);
    // The age is now 7205 + 3600 = 10805 seconds, which is 3 hours. Restarting the page's own
    // timer at 10 ms shows that it is connected without waiting 30 seconds.
    v.last_checked_timer()->start(10);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return v.last_checked_label()->text() == QStringLiteral("Last checked: 3 hours ago"); }, WAIT_MS));
}

TEST_F(AccountViewTest, OpenDiagnosticsOpensTheLogsFolder)
{
    AccountView& v = open();
    QTest::mouseClick(v.open_diagnostics_button(), Qt::LeftButton);
    ASSERT_EQ(outside_.folders.size(), 1u);
    EXPECT_EQ(outside_.folders.front(), paths::logs_dir());
    // The folder has to exist by the time it is handed over, even when nothing has been logged
    // yet.
    EXPECT_TRUE(fs::is_directory(paths::logs_dir()));
}

TEST_F(AccountViewTest, ExportRunsInTheBackgroundThenOpensTheFolderAndSaysSo)
{
    // Holds the export back until the test has looked at the page in the middle of it. The lambda
    // owns copies of all it uses, as it runs on another thread.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    auto runs = std::make_shared<std::atomic<int>>(0);
    // No such file is made here. The page only takes the parent of this path, so the folder it
    // opens is tmp/exports.
    const fs::path archive = tmp / "exports" / "Sortwell_Diagnostics.zip";
    export_ = [opened, runs, archive] {
        ++*runs;
        opened.wait();
        return archive;
    };
    AccountView& v = open();
    QStringList boxes;
    ScopedMessageBoxAnswerer answer([&](QMessageBox& box) {
        boxes << box.windowTitle() + QStringLiteral("|") + box.text();
        return static_cast<int>(QMessageBox::Ok);
    });
    ::testing::internal::CaptureStdout();

    QTest::mouseClick(v.export_diagnostics_button(), Qt::LeftButton);
    EXPECT_FALSE(v.export_diagnostics_button()->isEnabled()) << "one export at a time";
    EXPECT_TRUE(v.export_running());
    // Called directly, because a disabled button would swallow a click and prove nothing about the
    // method itself. The run count of 1 below is the evidence.
    v.export_diagnostics();  // a second request while one runs does nothing
    // Reaching this line already shows that the export is not on the window's thread: the gate
    // opens only further down, so the click would not have returned.
    QTest::qWait(50);        // the window keeps running meanwhile
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(outside_.folders.empty());

    gate->set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.export_running(); }, WAIT_MS));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(runs->load(), 1);
    EXPECT_TRUE(v.export_diagnostics_button()->isEnabled());
    EXPECT_EQ(outside_.folders, std::vector<fs::path>{tmp / "exports"});
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front(), QStringLiteral("Diagnostics exported|Your safe diagnostics ZIP has been created.\n\n"
                                            "Please email it to support@sortwell.app if requested."));
}

TEST_F(AccountViewTest, FailedExportIsOneLineOnStandardOutput)
{
    struct Row {
        const char* name;
        UiPlatform platform;
        bool has_export;
        const char* line;
    };
    // The platform chooses the wording: Windows gets one fixed line without the cause, elsewhere
    // the exception's text follows the prefix. The third row injects no export at all, and the
    // page must report that in the same way as a failure.
    const Row rows[] = {
        {"elsewhere", UiPlatform::Other, true, "EXPORT ERROR: disk full\n"},
        {"windows", UiPlatform::Windows, true, "Diagnostics export could not be completed.\n"},
        {"no export in this build", UiPlatform::Other, false,
         "EXPORT ERROR: Diagnostics export is not available in this build.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedUiPlatform platform(row.platform);
        // Cleared for every row, since the function of the row before would otherwise still be
        // there for the row without an export.
        export_ = nullptr;
        if (row.has_export) export_ = []() -> fs::path { throw std::runtime_error("disk full"); };
        AccountView& v = open();
        int boxes = 0;
        ScopedMessageBoxAnswerer answer([&](QMessageBox&) {
            ++boxes;
            return 0;
        });
        ::testing::internal::CaptureStdout();
        QTest::mouseClick(v.export_diagnostics_button(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v.export_running(); }, WAIT_MS));
        // Compared whole, including the line break, so a second line or a stray message fails too.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.line);
        EXPECT_EQ(boxes, 0);
        EXPECT_TRUE(outside_.folders.empty());
        EXPECT_TRUE(v.export_diagnostics_button()->isEnabled());
    }
}

TEST_F(AccountViewTest, SupportTextsNameTheVendorsAddresses)
{
    AccountView& v = open();
    auto* note = v.findChild<QLabel*>(QStringLiteral("accountSupportNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("Need help with Sortwell? Export diagnostics to create a safe support ZIP "
                                           "with sensitive details redacted where possible, then send it to "
                                           "support@sortwell.app if requested."));
    QLabel* links = v.support_links();
    // The label opens its links itself through Qt, so they do not pass through the recorded
    // open_url.
    EXPECT_TRUE(links->openExternalLinks());
    const std::string html = links->text().toStdString();
    // Built from the vendor constants, so the links follow a change there, while the note above
    // has the address written out and must be changed by hand.
    EXPECT_THAT(html, HasSubstr("href=\"" + std::string(vendor::HELP_CENTRE_URL) + "\""));
    EXPECT_THAT(html, HasSubstr(">Open the Sortwell Help Centre</a>"));
    EXPECT_THAT(html, HasSubstr("href=\"mailto:" + std::string(vendor::SUPPORT_EMAIL) + "\""));
    EXPECT_THAT(html, HasSubstr("<b>URGENT</b>"));
    EXPECT_THAT(html, HasSubstr("Questions, setup support, feedback and issue reports are always welcome.<br><br>"));
    for (QPushButton* b : {v.update_button(), v.open_diagnostics_button(), v.export_diagnostics_button()})
        EXPECT_TRUE(b->property("accountAction").toBool()) << b->objectName().toStdString();
}

TEST_F(AccountViewTest, MainWindowBuildsThePageAfreshEachTime)
{
    // Written before the window is built, as the window reads its configuration from the data
    // directory and not from config_.
    write_file(config_path(), R"({"shared_inbox": "office@firm.example", "dry_run": true,
        "master_control": {"enabled": false},
        "people": {"amy": {"name": "Amy", "email": "amy@team.test", "availability": "active"}},
        "rules": [{"type": "direct_override"}, {"type": "round_robin"}]})");
    MainWindow w;
    w.render_view(QStringLiteral("Account"));
    // Replaced pages may still wait for their deferred deletion. Without the flush the search
    // below could count an old page next to the new one.
    test::flush_deferred_deletes();
    auto pages = w.findChildren<AccountView*>();
    ASSERT_EQ(pages.size(), 1);
    QPointer<AccountView> first = pages.front();
    EXPECT_EQ(first->mailbox_label()->text(), QStringLiteral("office@firm.example"));

    w.render_view(QStringLiteral("Account"));
    test::flush_deferred_deletes();
    pages = w.findChildren<AccountView*>();
    ASSERT_EQ(pages.size(), 1);
    EXPECT_TRUE(first.isNull());
    // The time of the last check belongs to the page and is not carried over to its successor.
    EXPECT_EQ(pages.front()->last_checked_label()->text(), QStringLiteral("Last checked: Never"));
    // This page was not given the fixture's services(); the environment setting is what leads its
    // check to the local server.
    wait_for_check(*pages.front());
    EXPECT_EQ(pages.front()->update_status()->text(), QStringLiteral("Sortwell is up to date"));
}

TEST_F(AccountViewTest, ProgramExportWritesTheArchiveIntoTheDataDirectory)
{
    write_file(config_path(), R"({"shared_inbox": "office@firm.example"})");
    // The program's own services, without any replacement. The empty functions checked below are
    // how the page is told to use the system's own way of opening things.
    const AccountServices real = account_services();
    ASSERT_TRUE(real.export_diagnostics);
    EXPECT_FALSE(real.open_url) << "the program opens addresses with the system's browser";
    EXPECT_FALSE(real.open_folder);
    // Runs the real export on this thread, so the archive is complete when the call returns.
    // file_size() throws if the file is not there.
    const fs::path archive = real.export_diagnostics();
    EXPECT_EQ(archive.parent_path(), paths::exports_dir());
    EXPECT_EQ(archive.extension(), ".zip");
    EXPECT_GT(fs::file_size(archive), 0u);
}

}  // namespace
}  // namespace sortwell::ui
