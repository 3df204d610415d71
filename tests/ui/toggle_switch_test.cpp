// The two on/off switches: same name, different behaviour, and the owners rely on each; and
// what both do for the keyboard and assistive technology.

#include "ui/widgets/toggle_switch.h"

#include <QAccessible>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <string>
#include <vector>

#include "ui/qt_test_main.h"

namespace sortwell::ui {
namespace {

using ComponentsToggle = components::ToggleSwitch;
using WidgetsToggle = widgets::ToggleSwitch;

// grab() renders the widget into an image by itself, so this also works for a switch that hasn't
// been shown. x and y count from the widget's top left corner.
QColor pixel(QWidget& w, int x, int y)
{
    return w.grab().toImage().pixelColor(x, y);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        // False lets the event go on to the widget, so counting doesn't stop it from painting.
        return false;
    }
};

class ComponentsToggleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This switch reports through a plain callback member, not a Qt signal, so there is room
        // for one listener and assigning another replaces it.
        toggle.toggled = [this](bool on) { reports.push_back(on); };
        toggle.show();
    }

    ComponentsToggle toggle;
    std::vector<bool> reports;
};

TEST_F(ComponentsToggleTest, SetCheckedPlacesTheKnobAtOnceAndNeverReports)
{
    EXPECT_EQ(toggle.size(), QSize(46, 26));
    EXPECT_EQ(toggle.offset(), 2);

    toggle.setChecked(true);
    EXPECT_TRUE(toggle.isChecked());
    // Width less knob less margin: 46 - 22 - 2 = 22. The knob is 22 because the height of 26
    // leaves a margin of 2 above and below.
    EXPECT_EQ(toggle.offset(), 46 - 22 - 2);
    // Setting the same state twice is included, so neither a repeat nor a real change may reach
    // the callback.
    toggle.setChecked(true);
    toggle.setChecked(false);
    EXPECT_EQ(toggle.offset(), 2);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ComponentsToggleTest, FlipsOnPressOfAnyButtonAndReportsOnce)
{
    // The press alone already flips and reports; the owner doesn't have to wait for the release.
    QTest::mousePress(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(reports, std::vector<bool>{true});

    QTest::mouseRelease(&toggle, Qt::LeftButton);
    EXPECT_EQ(reports, std::vector<bool>{true}) << "the release must not flip it back";

    // A click is a press and a release. The state flips once, which shows that the right button
    // works like the left and that the release adds nothing.
    QTest::mouseClick(&toggle, Qt::RightButton);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST_F(ComponentsToggleTest, DisabledIgnoresClicks)
{
    toggle.setEnabled(false);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_TRUE(reports.empty());
}

TEST_F(ComponentsToggleTest, KnobSlidesAndASecondClickTurnsItBackFromWhereItIs)
{
    QTest::mouseClick(&toggle, Qt::LeftButton);
    // The state has changed at once, but the knob hasn't left its place, because the slide needs
    // the event loop to run. The wait below lets it.
    EXPECT_EQ(toggle.offset(), 2) << "the knob slides, it does not jump";
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggle.offset() > 2; }, 2000));

    // The position is kept so that the check after the second click can tell a turn from a jump:
    // the knob starts back from here and not from either end.
    const int mid_slide = toggle.offset();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(toggle.offset(), mid_slide);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return toggle.offset() == 2; }, 2000));
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST_F(ComponentsToggleTest, SetCheckedDuringASlideWins)
{
    QTest::mouseClick(&toggle, Qt::LeftButton);
    toggle.setChecked(false);
    // Waits longer than a whole slide. If setChecked() had left the animation running, the knob
    // would by now have reached the on position instead of staying at 2.
    QTest::qWait(ComponentsToggle::SLIDE_MS + 100);
    EXPECT_EQ(toggle.offset(), 2);
}

TEST(ComponentsToggle, CustomSizeAndTrackColour)
{
    ComponentsToggle small(true, QColor("#16A34A"), nullptr, 30, 16);
    EXPECT_EQ(small.size(), QSize(30, 16));
    EXPECT_EQ(small.minimumSize(), small.maximumSize());
    // The knob follows the height: 16 - 2 × 2 = 12, so the on position is 30 - 12 - 2 = 16.
    EXPECT_EQ(small.offset(), 30 - 12 - 2);
    EXPECT_FALSE(small.testAttribute(Qt::WA_SetCursor)) << "the cursor is inherited";

    // With the knob covering 16 to 28, x = 5 lies on the track and x = 22 is the knob's centre.
    // Switched off it covers 2 to 14, so x = 8 becomes the centre and x = 22 shows the grey track.
    EXPECT_EQ(pixel(small, 5, 8), QColor("#16A34A"));
    EXPECT_EQ(pixel(small, 22, 8), QColor(Qt::white));  // knob centre, on
    small.setChecked(false);
    EXPECT_EQ(pixel(small, 22, 8), QColor("#D8D2E0"));
    EXPECT_EQ(pixel(small, 8, 8), QColor(Qt::white));  // knob centre, off
}

class WidgetsToggleTest : public ::testing::Test {
protected:
    void SetUp() override { toggle.show(); }

    WidgetsToggle toggle;
    // Declared after toggle, which must exist before the spy can connect to it. Unlike the other
    // switch, this one reports by a signal.
    QSignalSpy spy{&toggle, &WidgetsToggle::toggled};
};

TEST_F(WidgetsToggleTest, FixedSizeAndPointingHand)
{
    EXPECT_EQ(toggle.size(), QSize(44, 24));
    EXPECT_EQ(toggle.sizeHint(), QSize(44, 24));
    EXPECT_EQ(toggle.minimumSize(), toggle.maximumSize());
    EXPECT_EQ(toggle.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(WidgetsToggleTest, FlipsOnLeftReleaseOnlyAndEmitsOnce)
{
    // The reverse of the other switch: here the release makes the change, and an owner that relied
    // on the press would see nothing yet.
    QTest::mousePress(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked()) << "a press alone does nothing";
    QTest::mouseRelease(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);

    // A full click with another button leaves both the state and the count of signals alone.
    QTest::mouseClick(&toggle, Qt::RightButton);
    QTest::mouseClick(&toggle, Qt::MiddleButton);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(WidgetsToggleTest, DisabledIgnoresClicks)
{
    toggle.setEnabled(false);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(WidgetsToggleTest, SetCheckedNeverEmitsAndRepaintsOnlyOnChange)
{
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&toggle));
    // The first paint of a newly shown window must be over before counting starts, or it would be
    // taken for a repaint caused by setChecked().
    QCoreApplication::processEvents();
    PaintCounter counter;
    toggle.installEventFilter(&counter);

    toggle.setChecked(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0) << "setting the current state is a no-op";

    toggle.setChecked(true);
    // Qt gathers repaints and delivers them from the event loop, so the test waits for one instead
    // of looking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 2000));
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(spy.count(), 0);
}

TEST(WidgetsToggle, KnobJumpsAndTrackUsesAccentOrGreys)
{
    WidgetsToggle toggle(false, QColor("#5B2EA6"));
    // The switch hasn't been shown yet. Its knob covers 3 to 21 with its centre at 12, so x = 33
    // is bare track.
    EXPECT_EQ(pixel(toggle, 33, 12), QColor("#E3E0E8"));  // off track
    EXPECT_EQ(pixel(toggle, 12, 12), QColor(Qt::white));  // knob: left 3, diameter 18

    toggle.show();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    // No animation: the very next paint shows the knob at its end.
    EXPECT_EQ(pixel(toggle, 32, 12), QColor(Qt::white));
    EXPECT_EQ(pixel(toggle, 10, 12), QColor("#5B2EA6"));
}

// ---- the keyboard and assistive technology: the same for both switches --------------------

// One kind of switch, made inside `parent`, whose change reports land in `reports`.
struct SwitchKind {
    // Becomes the last part of the test's name, so it must be unique among the kinds and hold
    // nothing but letters, digits or underscores.
    const char* name;
    // A plain function pointer, which a lambda can turn into only if it captures nothing. That is
    // why the report list is passed in as an argument. The common base class lets the tests treat
    // both switches alike.
    QAbstractButton* (*make)(QWidget* parent, std::vector<bool>* reports);
};

const SwitchKind KINDS[] = {
    {"widgets",
     [](QWidget* parent, std::vector<bool>* reports) -> QAbstractButton* {
         auto* t = new WidgetsToggle(false, QColor("#5B2EA6"), parent);
         // The one real difference between the two makers: a signal connection here, an assigned
         // callback below. Both append to the same kind of list, so the tests needn't know which
         // switch they have.
         QObject::connect(t, &WidgetsToggle::toggled, [reports](bool on) { reports->push_back(on); });
         return t;
     }},
    {"components",
     [](QWidget* parent, std::vector<bool>* reports) -> QAbstractButton* {
         auto* t = new ComponentsToggle(false, QColor("#5B2EA6"), parent);
         t->toggled = [reports](bool on) { reports->push_back(on); };
         return t;
     }},
};

// Each test runs once for each kind of switch. The switch sits between two line edits, so there is
// a field before it to tab from and to hold the focus.
class SwitchKeyboardTest : public ::testing::TestWithParam<SwitchKind> {
protected:
    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        before = new QLineEdit;
        layout->addWidget(before);
        // Made without a parent; adding it to the layout hands it to the window, which deletes it
        // along with the line edits.
        toggle = GetParam().make(nullptr, &reports);
        toggle->setAccessibleName(QStringLiteral("Test mode"));
        layout->addWidget(toggle);
        layout->addWidget(new QLineEdit);
        window.show();
        window.activateWindow();
        // Without an active window no widget has the keyboard focus, and the hasFocus() checks
        // would fail for a reason unrelated to the switch.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        before->setFocus();
    }

    QWidget window;
    QLineEdit* before = nullptr;
    QAbstractButton* toggle = nullptr;
    std::vector<bool> reports;
};

TEST_P(SwitchKeyboardTest, TabReachesItSpaceFlipsItAndAClickLeavesTheFocusWhereItWas)
{
    EXPECT_TRUE(toggle->isCheckable());
    // The key goes to the line edit, and Qt's own Tab order must lead to the switch, which proves
    // more than calling setFocus() on it would.
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(toggle->hasFocus());
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_TRUE(toggle->isChecked());
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(reports, (std::vector<bool>{true, false})) << "each Space is the user's flip, reported once";

    QTest::keyClick(toggle, Qt::Key_Return);
    EXPECT_FALSE(toggle->isChecked()) << "only Space flips a check box";

    before->setFocus();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle->isChecked());
    // Together with the Tab check above this means that the switch takes the focus from the
    // keyboard but not from the mouse.
    EXPECT_TRUE(before->hasFocus()) << "a click does not take the focus from a field being edited";

    toggle->setEnabled(false);
    toggle->setFocus();
    EXPECT_FALSE(toggle->hasFocus()) << "a disabled switch is not a Tab stop";
    // Two flips by Space and one by the click make three; Return and the disabled switch added
    // none.
    EXPECT_EQ(reports.size(), 3u);
}

// Qt hands state-change events to a listener only while a platform bridge is active, which the
// offscreen platform never is: the state is checked as a reader asks for it.
TEST_P(SwitchKeyboardTest, AssistiveTechnologyKnowsANamedCheckBoxAndReadsEveryChange)
{
    // Qt keeps the interface in its own cache and deletes it with the widget, so the test must not
    // delete it.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::CheckBox);
    EXPECT_EQ(iface->text(QAccessible::Name), "Test mode");
    EXPECT_TRUE(iface->state().checkable);
    EXPECT_TRUE(iface->state().focusable);
    EXPECT_FALSE(iface->state().checked);

    toggle->setChecked(true);
    // The interface asks the switch each time it is read, so one obtained before the change gives
    // the new state. A change from code is visible to a reader even though the owner isn't told.
    EXPECT_TRUE(iface->state().checked);
    EXPECT_TRUE(reports.empty()) << "and not reported";

    toggle->setFocus();
    // The switch was on after setChecked(true), so Space turns it off. This is the first report,
    // the false in the list compared below.
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(iface->state().checked);

    // Its toggle action is a flip by the user: reported, so the owner saves it.
    QAccessibleActionInterface* actions = iface->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));

    toggle->setEnabled(false);
    EXPECT_TRUE(iface->state().disabled);
    // The action is called directly, past any check of the disabled state by the caller, so the
    // refusal has to come from the switch side.
    actions->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(toggle->isChecked()) << "a disabled switch does not flip";
    EXPECT_EQ(reports.size(), 2u);
}

TEST_P(SwitchKeyboardTest, TheFocusRingIsTheThemesAndShowsOnlyWithTheFocus)
{
    const QSize size = toggle->size();
    const QColor ring = theme::color(theme::focus_ring);
    // The middle column meets the ring at its top and bottom edges, away from the ends of the
    // track.
    const int x = size.width() / 2;
    // Both states are tried because the track under the ring has a different colour in each.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        toggle->setChecked(on);
        // Puts the focus elsewhere first, so that the same pixel is seen without the ring before
        // it is seen with it. On the second turn this also takes the focus away from the switch
        // again.
        before->setFocus();
        EXPECT_NE(pixel(*toggle, x, 0), ring);
        toggle->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(toggle->hasFocus());
        EXPECT_EQ(pixel(*toggle, x, 0), ring) << "top edge";
        EXPECT_EQ(pixel(*toggle, x, size.height() - 1), ring) << "bottom edge";
        EXPECT_EQ(toggle->size(), size) << "the ring is drawn inside: the switch keeps its size";
    }
}

// The generator names each run after its kind, so a failure reads ".../widgets" or
// ".../components" instead of a bare index.
INSTANTIATE_TEST_SUITE_P(BothSwitches, SwitchKeyboardTest, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<SwitchKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sortwell::ui
