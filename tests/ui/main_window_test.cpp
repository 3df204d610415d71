// Main window: sizes and layout by platform, navigation, the change pipeline against a real
// data directory (saved and refused changes), toasts and dimming.

#include "ui/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>

#include "control_panel/backend.h"
#include "control_panel/version.h"
#include "core/paths.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/activity_panel.h"
#include "ui/qt_test_main.h"
#include "ui/ui_platform.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// A valid document with Test mode off, so the action switches are live.
const char* const LIVE_CONFIG = R"({
  "shared_inbox": "shared@example.com",
  "dry_run": false,
  "move_to_allocated": false,
  "colour_code_original": true,
  "master_control": {"enabled": false, "days": ["mon", "tue", "wed", "thu", "fri"], "start": "09:00", "end": "18:00"},
  "people": {"ann": {"name": "Ann", "email": "ann@example.com", "active": true}},
  "rules": [{"type": "round_robin"}]
})";

// Fixture for tests that need a window on a real data directory. SetUp stores a valid document,
// open() builds the window from it, and the tests then compare three things that have to agree
// after a change: the file, the window's copy from cfg(), and the header's controls. A test that
// needs a different starting state writes its files before it calls open().
class MainWindowTest : public testing::DataDirTest {
protected:
    void SetUp() override { write_file(config_path(), LIVE_CONFIG); }

    // Destroys the window here rather than with the fixture's members, so its teardown still finds
    // the data directory and the lock address in place. The flush then runs deletions that were
    // queued with deleteLater.
    void TearDown() override
    {
        window_.reset();
        test::flush_deferred_deletes();
    }

    // Builds a window and keeps it in window_. The returned reference is good until the next
    // open() or reset. On a repeated call the new window is complete before the assignment
    // destroys the old one, so both exist for a moment. toast_ms lets a test shorten the time a
    // toast stays up.
    MainWindow& open(int toast_ms = TOAST_MS)
    {
        MainWindow::Services services;
        services.toast_ms = toast_ms;
        window_ = std::make_unique<MainWindow>(std::move(services));
        return *window_;
    }

    static QString toast_text(const MainWindow& w) { return w.toast_label()->text(); }

    // Counts the entries in the backup folder. A missing folder means no backups yet; it is
    // checked first because directory_iterator throws on a path that does not exist.
    static size_t backup_count()
    {
        if (!fs::exists(paths::backups_dir())) return 0;
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(paths::backups_dir())) ++n;
        return n;
    }

    // Nothing may reach the router-lock service of the vendor.
    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
};

// Reads the opacity set on the widget itself. Without an effect, or with one of another kind such
// as a blur, the result is 1.0, so a test that cares which effect is present has to look at
// graphicsEffect() as well.
double opacity_of(QWidget* w)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// Top edge of a widget in window coordinates.
int top_in_window(QWidget* w)
{
    // Widgets with different parents have y values on different scales; mapping both to their
    // window makes them comparable.
    return w->mapTo(w->window(), QPoint(0, 0)).y();
}

// ---- sizes -----------------------------------------------------------------------------------

TEST(WindowSizes, ByPlatformAndCutToASmallerScreen)
{
    // One screen and the sizes expected on it. An invalid QSize as the available area stands for
    // no known screen, where the sizes stay uncut.
    struct Row {
        const char* name;
        UiPlatform platform;
        QSize available;
        QSize minimum;
        QSize initial;
    };
    // Width and height are cut separately, each to the smaller of the platform's size and the
    // screen. On 1366x728 Windows keeps its 1180x720 minimum, while the initial 1480x860 becomes
    // 1366x728. On 2560x900 only the heights change, from 920 and 980 to 900.
    const Row rows[] = {
        {"Windows on a large screen", UiPlatform::Windows, {1920, 1040}, {1180, 720}, {1480, 860}},
        {"other on a large screen", UiPlatform::Other, {2560, 1400}, {1860, 920}, {1960, 980}},
        {"macOS on a large screen", UiPlatform::MacOS, {2560, 1415}, {1860, 920}, {1960, 980}},
        {"Windows laptop narrower than the initial size", UiPlatform::Windows, {1366, 728}, {1180, 720}, {1366, 728}},
        {"Windows screen smaller than the minimum", UiPlatform::Windows, {1024, 700}, {1024, 700}, {1024, 700}},
        {"macOS laptop smaller than both", UiPlatform::MacOS, {1440, 875}, {1440, 875}, {1440, 875}},
        {"only the height is short", UiPlatform::Other, {2560, 900}, {1860, 900}, {1960, 900}},
        {"no screen known", UiPlatform::Other, QSize(), {1860, 920}, {1960, 980}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WindowSizes sizes = window_sizes(row.platform, row.available);
        EXPECT_EQ(sizes.minimum, row.minimum);
        EXPECT_EQ(sizes.initial, row.initial);
    }
}

TEST_F(MainWindowTest, WindowFitsOnTheAvailableScreen)
{
    for (UiPlatform platform : {UiPlatform::Windows, UiPlatform::Other}) {
        // Set before open(), so the window is built under this platform, and undone at the end of
        // each pass.
        ScopedUiPlatform scoped(platform);
        MainWindow& w = open();
        const QSize available = w.screen()->availableGeometry().size();
        SCOPED_TRACE(std::to_string(available.width()) + "x" + std::to_string(available.height()));
        // Worked out from the screen the test is running on, so the test holds for any screen
        // size.
        const WindowSizes expected = window_sizes(platform, available);
        EXPECT_EQ(w.minimumSize(), expected.minimum);
        EXPECT_EQ(w.size(), expected.initial);
        // A minimum larger than the screen would leave a window the user could not shrink to fit.
        EXPECT_LE(w.minimumWidth(), available.width());
        EXPECT_LE(w.minimumHeight(), available.height());
    }
}

// ---- layout ----------------------------------------------------------------------------------

TEST_F(MainWindowTest, LayoutAndObjectNamesByPlatform)
{
    // Builds the window once per platform and compares structure first, then real positions. The
    // parts common to both come before the branch; the splitter exists on Windows alone.
    for (UiPlatform platform : {UiPlatform::Windows, UiPlatform::Other}) {
        const bool windows = platform == UiPlatform::Windows;
        SCOPED_TRACE(windows ? "Windows" : "other");
        ScopedUiPlatform scoped(platform);
        MainWindow& w = open();

        EXPECT_EQ(w.windowTitle(), QStringLiteral("Sortwell v") + QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()));
        for (const char* name : {"sidebar", "content", "headerSurface", "routerStatusWrap", "headerToast",
                                 "viewScroll", "viewContainer", "activityPane", "activityPanel"}) {
            EXPECT_NE(w.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
        }

        auto* sidebar = w.findChild<QWidget*>(QStringLiteral("sidebar"));
        // Equal minimum and maximum widths fix the sidebar, so a wider window gives its extra room
        // to the other columns.
        EXPECT_EQ(sidebar->minimumWidth(), SIDEBAR_WIDTH);
        EXPECT_EQ(sidebar->maximumWidth(), SIDEBAR_WIDTH);

        QStringList labels;
        // findChildren returns the buttons in child order, so the comparison below checks their
        // sequence as well as their texts.
        for (QPushButton* b : sidebar->findChildren<QPushButton*>(QStringLiteral("navButton"))) labels << b->text();
        EXPECT_EQ(labels, (QStringList{QStringLiteral("♙  People"), QStringLiteral("▽  Filter"),
                                       QStringLiteral("⌘  Sticky"), QStringLiteral("★  Special"),
                                       QStringLiteral("⚙  Options"), QStringLiteral("◌  Account")}));
        EXPECT_EQ(w.current_view(), QStringLiteral("People"));
        for (const auto& [view, button] : w.nav_buttons())
            EXPECT_EQ(button->isChecked(), view == QStringLiteral("People")) << view.toStdString();

        EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
        // isHidden() is true only for a widget that was hidden explicitly. The window has not been
        // shown yet, so isVisible() would be false for every widget and prove nothing.
        EXPECT_TRUE(w.detail_text()->isHidden());
        EXPECT_TRUE(w.reconnect_button()->isHidden());
        EXPECT_EQ(w.last_activity_text()->text(), QStringLiteral("Waiting for new emails"));
        EXPECT_TRUE(toast_text(w).isEmpty());

        auto* header = w.findChild<QWidget*>(QStringLiteral("headerSurface"));
        EXPECT_EQ(header->layout()->contentsMargins(),
                  windows ? QMargins(14, 12, 14, 14) : QMargins(16, 14, 16, 16));
        EXPECT_EQ(w.edit_schedule_button()->minimumWidth(), windows ? 116 : 130);
        EXPECT_EQ(w.schedule_summary()->maximumWidth(), windows ? 170 : 190);

        auto* pane = w.findChild<QWidget*>(QStringLiteral("activityPane"));
        if (windows) {
            QSplitter* splitter = w.activity_splitter();
            ASSERT_NE(splitter, nullptr);
            EXPECT_EQ(splitter->objectName(), QStringLiteral("windowsActivitySplitter"));
            EXPECT_EQ(splitter->handleWidth(), 16);
            EXPECT_FALSE(splitter->childrenCollapsible());
            // Handle 0 of a QSplitter is always hidden; handle 1 is the one between the two panes
            // that a user drags.
            EXPECT_EQ(splitter->handle(1)->cursor().shape(), Qt::SplitHCursor);
            EXPECT_EQ(w.findChild<QWidget*>(QStringLiteral("content"))->minimumWidth(), 560);
            // The pane's minimum is 32 pixels more than that of the panel inside it. The panel's
            // Expanding policy lets it grow when the user widens the pane.
            EXPECT_EQ(pane->minimumWidth(), 240);
            EXPECT_EQ(w.activity_panel()->minimumWidth(), 208);
            EXPECT_EQ(w.activity_panel()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            EXPECT_THAT(w.styleSheet().toStdString(), HasSubstr("QSplitter#windowsActivitySplitter::handle"));
        } else {
            // Elsewhere there is no splitter at all: pane and panel both have a fixed width, and
            // the style sheet carries no rule for a handle.
            EXPECT_EQ(w.activity_splitter(), nullptr);
            EXPECT_EQ(w.findChild<QSplitter*>(), nullptr);
            EXPECT_EQ(pane->minimumWidth(), ACTIVITY_WRAP_WIDTH);
            EXPECT_EQ(pane->maximumWidth(), ACTIVITY_WRAP_WIDTH);
            EXPECT_EQ(w.activity_panel()->minimumWidth(), ACTIVITY_PANEL_WIDTH);
            EXPECT_EQ(w.activity_panel()->maximumWidth(), ACTIVITY_PANEL_WIDTH);
            EXPECT_THAT(w.styleSheet().toStdString(), ::testing::Not(HasSubstr("windowsActivitySplitter")));
        }

        // The schedule group has a row of its own on Windows and follows the toggles elsewhere.
        w.resize(1960, 980);
        w.show();
        // Positions mean something only after the window has been shown and laid out, so this wait
        // has to come before the two measurements.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const int test_mode_top = top_in_window(w.test_mode_toggle());
        const int schedule_top = top_in_window(w.schedule_toggle());
        // On Windows the schedule switch must start below the bottom edge of the test mode switch;
        // a merely larger y could still mean one row with uneven alignment. Elsewhere both tops
        // are equal.
        if (windows) EXPECT_GT(schedule_top, test_mode_top + w.test_mode_toggle()->height());
        else EXPECT_EQ(schedule_top, test_mode_top);
        w.hide();
    }
}

TEST_F(MainWindowTest, WindowsSplitterAtTheInitialWidth)
{
    ScopedUiPlatform windows(UiPlatform::Windows);
    MainWindow& w = open();
    w.resize(1480, 860);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The two widths add up to 1214 of the window's 1480 pixels. sizes() leaves out the 16 pixel
    // handle, so 250 remain for what lies outside the splitter. Both panes are above their
    // minimums of 560 and 240, so a change to margins or sidebar width shifts these numbers.
    EXPECT_THAT(w.activity_splitter()->sizes(), ElementsAre(682, 532));
}

// The activity list takes the column's spare height: a window of normal size shows a
// screenful of entries, not one entry above an empty column.
TEST_F(MainWindowTest, TheActivityListFillsTheColumn)
{
    // The log's folder may not exist yet, and the log has to be in place before open() so that the
    // panel finds its entries.
    fs::create_directories(paths::routing_log().parent_path());
    std::string log;
    // One JSON object per line, with distinct message ids and rising ts values, so that the
    // entries give fifteen separate rows.
    for (int i = 0; i < 15; ++i)
        log += ojson{{"ts", 1704448800 + i}, {"message_id", "m" + std::to_string(i)},
                     {"subject", "Order " + std::to_string(i)}, {"matched_rule", "RR"}, {"assignee", "Ann"},
                     {"display_sender", "customer" + std::to_string(i) + "@shop.test"}, {"dry_run", false}}
                   .dump() +
               "\n";
    write_file(paths::routing_log(), log);

    for (UiPlatform platform : {UiPlatform::Windows, UiPlatform::Other}) {
        SCOPED_TRACE(platform == UiPlatform::Windows ? "Windows" : "other");
        ScopedUiPlatform scoped(platform);
        MainWindow& w = open();
        w.resize(platform == UiPlatform::Windows ? QSize(1480, 860) : QSize(1960, 980));
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        auto* scroll = w.activity_panel()->findChild<QScrollArea*>(QStringLiteral("activityScroll"));
        ASSERT_NE(scroll, nullptr);
        QList<QWidget*> rows;
        // The rows may not be there as soon as the window is, so the list is searched again on
        // each poll. rows is captured by reference and holds the last result once the wait ends.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            rows = scroll->widget()->findChildren<QWidget*>(QStringLiteral("activityRow"));
            return rows.size() == 15;
        }));
        // Lets pending layout work finish; otherwise rows that were just created could be measured
        // before they have their final places.
        QCoreApplication::processEvents();
        int shown = 0;
        for (QWidget* row : rows) {
            // The row's rectangle in viewport coordinates. contains() requires all of it to be
            // inside, so a row cut off at the edge is not counted.
            const QRect in_view(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
            if (scroll->viewport()->rect().contains(in_view)) ++shown;
        }
        EXPECT_GE(shown, 5) << "list height " << scroll->height() << " in a pane of "
                            << w.activity_panel()->height();
        // Destroyed inside the loop, while this pass's platform setting still applies.
        window_.reset();
        test::flush_deferred_deletes();
    }
}

TEST_F(MainWindowTest, SidebarShowsTheLogoBuiltIntoTheProgram)
{
    // Older builds copied the images into an assets folder beside the program; without it (as
    // in an installed program) the logo still comes from the program itself.
    QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/assets")).removeRecursively();
    ASSERT_FALSE(QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/assets")).exists());
    // A path starting with ":/" is a Qt resource compiled into the program, so it needs no file on
    // disk.
    ASSERT_TRUE(logo_path().startsWith(QStringLiteral(":/"))) << logo_path().toStdString();
    ASSERT_TRUE(QFile::exists(logo_path())) << logo_path().toStdString();
    MainWindow& w = open();
    auto* logo = w.findChild<QLabel*>(QStringLiteral("sidebarLogo"));
    ASSERT_NE(logo, nullptr);
    const QPixmap pixmap = logo->pixmap();
    ASSERT_FALSE(pixmap.isNull());
    // Compares the size after dividing by the pixel ratio: on a display with scale 2, a pixmap of
    // 52x52 pixels still counts as 26x26.
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(26, 26));
    EXPECT_EQ(logo->size(), QSize(30, 30));
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("sidebarName"))->text(), QStringLiteral("Sortwell"));
}

// ---- navigation ------------------------------------------------------------------------------

TEST_F(MainWindowTest, NavigationRebuildsTheViewEveryTime)
{
    MainWindow& w = open();
    int people_builds = 0;
    int filter_builds = 0;
    // A QPointer turns null when its object is deleted, which is how the test sees that a page is
    // really gone.
    QPointer<QWidget> last_people;
    // Registered after open(), so the page the window built while starting up is not in the count.
    w.set_view_factory(QStringLiteral("People"), [&] {
        ++people_builds;
        auto* v = new QLabel(QStringLiteral("people page"));
        last_people = v;
        return v;
    });
    w.set_view_factory(QStringLiteral("Filter"), [&] {
        ++filter_builds;
        return new QLabel(QStringLiteral("filter page"));
    });
    auto* container = w.findChild<QWidget*>(QStringLiteral("viewContainer"));
    // Item 0 of the container's layout is the current page. The text is empty if that page is not
    // a label.
    auto shown_text = [&] {
        auto* label = qobject_cast<QLabel*>(container->layout()->itemAt(0)->widget());
        return label ? label->text() : QString();
    };

    w.render_view(QStringLiteral("People"));
    // Remembers the first page before the second render_view makes last_people point to its
    // successor.
    QPointer<QWidget> first = last_people;
    w.render_view(QStringLiteral("People"));
    // A replaced page may only be queued for deletion, so the queue has to run before the check
    // that it is gone.
    test::flush_deferred_deletes();
    EXPECT_EQ(people_builds, 2);
    EXPECT_TRUE(first.isNull()) << "the earlier page is thrown away, with any unsaved edits";
    EXPECT_EQ(shown_text(), QStringLiteral("people page"));
    // The page and the stretch below it, nothing left over from before.
    EXPECT_EQ(container->layout()->count(), 2);

    // The sidebar button shows its page and is the only one checked.
    QTest::mouseClick(w.nav_buttons().at(QStringLiteral("Filter")), Qt::LeftButton);
    EXPECT_EQ(w.current_view(), QStringLiteral("Filter"));
    EXPECT_EQ(filter_builds, 1);
    EXPECT_EQ(shown_text(), QStringLiteral("filter page"));
    for (const auto& [view, button] : w.nav_buttons())
        EXPECT_EQ(button->isChecked(), view == QStringLiteral("Filter")) << view.toStdString();

    // A page without a builder, and a name that is no page, show an empty widget.
    w.set_view_factory(QStringLiteral("Account"), nullptr);
    for (const QString& name : {QStringLiteral("Account"), QStringLiteral("Nowhere")}) {
        SCOPED_TRACE(name.toStdString());
        w.render_view(name);
        // The name is taken over even if no such page exists. For "Nowhere" the loop below
        // therefore expects every sidebar button to be unchecked.
        EXPECT_EQ(w.current_view(), name);
        QWidget* page = container->layout()->itemAt(0)->widget();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->children().isEmpty());
        EXPECT_EQ(container->layout()->count(), 2);
        for (const auto& [view, button] : w.nav_buttons())
            EXPECT_EQ(button->isChecked(), view == name) << view.toStdString();
    }
}

// ---- change pipeline -------------------------------------------------------------------------

TEST_F(MainWindowTest, SavedChangeReachesDiskWindowAndHeader)
{
    MainWindow& w = open();
    // Both switches must start opposite to what the change sets, or the checks after the save
    // would pass without anything having happened.
    ASSERT_FALSE(w.move_toggle()->isChecked());
    ASSERT_TRUE(w.prefix_toggle()->isChecked());

    // apply_change hands back the mutator's own return value in an optional, so 42 shows both that
    // the save succeeded and that the value came through.
    const std::optional<int> result = w.apply_change([](ojson& doc) {
        doc["move_to_allocated"] = true;
        doc["colour_code_original"] = false;
        return 42;
    });
    EXPECT_EQ(result, 42);

    const ojson stored = ojson::parse(read_file(config_path()));
    EXPECT_EQ(stored["move_to_allocated"], true);
    EXPECT_EQ(stored["colour_code_original"], false);
    EXPECT_EQ(stored["shared_inbox"], "shared@example.com") << "the rest of the stored document is kept";
    EXPECT_EQ(w.cfg(), stored);
    EXPECT_EQ(w.activity_panel()->config(), stored) << "the activity column reads the saved document";
    // One save makes one backup.
    EXPECT_EQ(backup_count(), 1u);
    EXPECT_EQ(toast_text(w), QStringLiteral("Changes saved."));
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr("#5B2EA6"));
    EXPECT_TRUE(w.move_toggle()->isChecked());
    EXPECT_FALSE(w.prefix_toggle()->isChecked());

    // The change is applied to the stored document, not to the window's copy.
    ojson edited = ojson::parse(read_file(config_path()));
    edited["sticky_ignore"] = ojson::array({"noreply@example.com"});
    write_file(config_path(), edited.dump(2));
    ASSERT_TRUE(w.apply_change([](ojson& doc) { doc["dry_run"] = true; }));
    // The window's copy did not have this key when the change was made. Finding it there now shows
    // that the file was read again, so edits made outside the window are not overwritten.
    EXPECT_EQ(w.cfg()["sticky_ignore"], ojson::array({"noreply@example.com"}));

    // Test mode now locks the action switches, Schedule and "Edit schedule" out, dimmed.
    EXPECT_TRUE(w.test_mode_toggle()->isChecked());
    // The casts give the list one element type, without which the loop would not compile.
    for (QWidget* locked : {static_cast<QWidget*>(w.move_toggle()), static_cast<QWidget*>(w.prefix_toggle()),
                            static_cast<QWidget*>(w.schedule_toggle()),
                            static_cast<QWidget*>(w.edit_schedule_button())})
        EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
    // The opacity is set on the switch's parent, so whatever shares that parent is dimmed with it;
    // the summary and the button carry their own.
    EXPECT_DOUBLE_EQ(opacity_of(w.move_toggle()->parentWidget()), DIMMED_OPACITY);
    EXPECT_DOUBLE_EQ(opacity_of(w.schedule_summary()), DIMMED_OPACITY);
    EXPECT_DOUBLE_EQ(opacity_of(w.edit_schedule_button()), DIMMED_OPACITY);

    // Leaving test mode has to undo both parts of the lock, the disabled state and the dimming.
    ASSERT_TRUE(w.apply_change([](ojson& doc) { doc["dry_run"] = false; }));
    EXPECT_TRUE(w.move_toggle()->isEnabled());
    EXPECT_DOUBLE_EQ(opacity_of(w.move_toggle()->parentWidget()), 1.0);
}

TEST_F(MainWindowTest, HeaderSwitchSavesThroughThePipeline)
{
    MainWindow& w = open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // A real click on the switch rather than a call to apply_change. It depends on LIVE_CONFIG
    // having test mode off, since a disabled switch would ignore the mouse.
    QTest::mouseClick(w.move_toggle(), Qt::LeftButton);
    EXPECT_EQ(ojson::parse(read_file(config_path()))["move_to_allocated"], true);
    EXPECT_TRUE(w.move_toggle()->isChecked());
    EXPECT_EQ(toast_text(w), QStringLiteral("Changes saved."));
}

// Counts how often each page is built. The Options page is built again when a save happens while
// it is on show; the Filter page stays as it is, and Options is left alone once another page is
// shown.
TEST_F(MainWindowTest, OnlyTheOptionsPageIsRebuiltAfterASave)
{
    MainWindow& w = open();
    std::map<QString, int> builds;
    // name is captured by value because the factories run after this loop variable is gone; builds
    // outlives them in use and is captured by reference.
    for (const QString& name : {QStringLiteral("Options"), QStringLiteral("Filter")})
        w.set_view_factory(name, [&builds, name] {
            ++builds[name];
            return new QWidget;
        });

    w.render_view(QStringLiteral("Options"));
    ASSERT_TRUE(w.apply_change([](ojson& doc) { doc["prefer_cc_over_sticky"] = false; }));
    EXPECT_EQ(builds[QStringLiteral("Options")], 2) << "shown once, then again with the saved values";

    w.render_view(QStringLiteral("Filter"));
    ASSERT_TRUE(w.apply_change([](ojson& doc) { doc["prefer_cc_over_sticky"] = true; }));
    EXPECT_EQ(builds[QStringLiteral("Filter")], 1);
    EXPECT_EQ(builds[QStringLiteral("Options")], 2);
}

// A change that cannot be stored leaves the file, the window's copy and the header as they
// were before the click, and says why in a red toast.
TEST_F(MainWindowTest, RefusedChangeIsShownAndChangesNothing)
{
    // One way for a change to fail: a fault put into the data directory, a bad change, or neither
    // field at its default. The expected toast is given whole, or in part where the rest comes
    // from a library or the system.
    struct Row {
        const char* name;
        std::function<void()> break_store;  // run after the window is open
        // Empty: the change is a click on "Move to Allocated".
        std::function<void(ojson&)> mutator;
        std::string toast_part;
        bool whole_line;  // the toast is exactly toast_part
    };
    const Row rows[] = {
        {"the change fails validation", [] {},
         [](ojson& doc) {
             // People and rules are both made invalid, yet the toast is exactly the message about
             // people, so a single problem is reported at a time.
             doc["people"] = ojson::object();
             doc["rules"] = ojson::array();
         },
         "people must be a non-empty object", true},
        {"the change itself fails", [] {},
         [](ojson&) { throw std::runtime_error("Person not found: bob\nsecond line"); }, "Person not found: bob",
         true},
        {"the stored document no longer validates",
         [] {
             // The click itself would be a valid change; it is refused because the document it is
             // applied to has no rules.
             ojson doc = ojson::parse(LIVE_CONFIG);
             doc["rules"] = ojson::array();
             write_file(config_path(), doc.dump(2));
         },
         {}, "rules must be a non-empty list", true},
        {"the stored document is not JSON", [] { write_file(config_path(), "{ \"people\": "); }, {},
         "parse error", false},
        {"the backup folder cannot be made",
         [] { write_file(config_path().parent_path() / "backups", "a file in the way"); }, {},
         "cannot create folder", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a good file and no backups, since the row before may have left a
        // broken document behind.
        write_file(config_path(), LIVE_CONFIG);
        fs::remove_all(config_path().parent_path() / "backups");
        MainWindow& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const ojson before = w.cfg();
        // Runs after the window has loaded the good document, so the window's copy and the file
        // can differ from here on.
        row.break_store();
        // Read after the fault is in place: a refused change must leave even a broken file byte
        // for byte as it was.
        const std::string stored_before = read_file(config_path());

        // An empty std::function tests false, which selects the click on the switch instead of a
        // direct call.
        if (row.mutator) {
            EXPECT_FALSE(w.apply_change(row.mutator));
        } else {
            QTest::mouseClick(w.move_toggle(), Qt::LeftButton);
        }

        EXPECT_EQ(read_file(config_path()), stored_before);
        EXPECT_EQ(w.cfg(), before);
        EXPECT_FALSE(w.move_toggle()->isChecked()) << "the switch is back where it was before the click";
        EXPECT_TRUE(w.prefix_toggle()->isChecked());
        if (row.whole_line) EXPECT_EQ(toast_text(w).toStdString(), row.toast_part);
        else EXPECT_THAT(toast_text(w).toStdString(), HasSubstr(row.toast_part));
        // The thrown message has two lines, "Person not found: bob" and "second line"; the toast
        // shows the first one alone.
        EXPECT_FALSE(toast_text(w).contains(QLatin1Char('\n')));
        EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr("#DC2626"));
        // In the last row "backups" is a plain file rather than a folder; remove_all deletes
        // either.
        fs::remove_all(config_path().parent_path() / "backups");
    }
}

TEST_F(MainWindowTest, RefusedChangeGivesNoResult)
{
    MainWindow& w = open();
    // The mutator finishes and returns a string, and the document is refused only afterwards. The
    // optional must still be empty, so a caller can take a value as proof that the change was
    // stored.
    const std::optional<std::string> result = w.apply_change([](ojson& doc) {
        doc["people"] = "nobody";
        return std::string("unused");
    });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(toast_text(w), QStringLiteral("people must be a non-empty object"));
}

// ---- toasts ----------------------------------------------------------------------------------

TEST_F(MainWindowTest, ToastsExpireTogether)
{
    constexpr int toast_ms = 2000;
    MainWindow& w = open(toast_ms);

    QElapsedTimer since_first;
    // Started before the toast, so the measured time cannot come out shorter than the toast's own
    // timer.
    since_first.start();
    w.toast(QStringLiteral("First"));
    QTest::qWait(toast_ms / 2);
    ASSERT_EQ(toast_text(w), QStringLiteral("First"));

    w.toast(QStringLiteral("Second"), true);
    QElapsedTimer since_second;
    since_second.start();
    EXPECT_EQ(toast_text(w), QStringLiteral("Second")) << "a toast replaces the one on show";
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr("#DC2626"));

    // The limit of 6000 ms is generous; the checks below decide whether the timing was right.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toast_text(w).isEmpty(); }, 3 * toast_ms));
    // Emptied by the first toast's timer, long before its own time was up. Qt's coarse
    // timers may fire up to 5% early.
    EXPECT_GE(since_first.elapsed(), toast_ms - toast_ms / 20 - 20);
    // Less than 1700 ms, where about 1000 is expected. A second toast that got its full 2000 ms
    // would fail here.
    EXPECT_LT(since_second.elapsed(), toast_ms - 300);
}

// ---- dimming ---------------------------------------------------------------------------------

TEST(Dimming, OpacityEffectWithoutDisabling)
{
    QWidget plain;
    set_dimmed(&plain, true);
    EXPECT_DOUBLE_EQ(opacity_of(&plain), DIMMED_OPACITY);
    // Dimming is a matter of looks alone; code that wants the widget locked has to disable it
    // separately.
    EXPECT_TRUE(plain.isEnabled());
    auto* effect = plain.graphicsEffect();
    set_dimmed(&plain, false);
    EXPECT_EQ(plain.graphicsEffect(), effect) << "undimming keeps the opacity effect, at full opacity";
    EXPECT_DOUBLE_EQ(opacity_of(&plain), 1.0);

    QWidget blurred_then_dimmed;
    blurred_then_dimmed.setGraphicsEffect(new QGraphicsBlurEffect);
    set_dimmed(&blurred_then_dimmed, true);
    // A widget holds one graphics effect at a time, so setting the opacity effect deletes the
    // blur.
    EXPECT_DOUBLE_EQ(opacity_of(&blurred_then_dimmed), DIMMED_OPACITY);

    QWidget blurred;
    blurred.setGraphicsEffect(new QGraphicsBlurEffect);
    set_dimmed(&blurred, false);
    // Checked through graphicsEffect(), because opacity_of would report 1.0 even if the blur were
    // still there.
    EXPECT_EQ(blurred.graphicsEffect(), nullptr);

    QWidget untouched;
    set_dimmed(&untouched, false);
    EXPECT_EQ(untouched.graphicsEffect(), nullptr);
}

}  // namespace
}  // namespace sortwell::ui
