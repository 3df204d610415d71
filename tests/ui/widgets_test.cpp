// The small widgets of the kit: the time field with its loose parsing, the info dots with
// their one shared popup, and the card and label styles.

#include <QAccessible>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <optional>

#include "ui/qt_test_main.h"
#include "ui/widgets/card.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/time_input.h"

namespace sortwell::ui {
namespace {

// The time tests feed a table of texts straight to normalise_time_text, then watch the same rules
// through a TimeInput, where typed text is normalised once the edit finishes. The info dot tests
// share a fixture window, because InfoDot::open_popup() is one reference common to all dots:
// opening, focus changes and destruction must leave it at the visible popup or at null. Tests that
// depend on focus show and activate their window and wait for it, since widgets in an inactive
// window do not report focus.
struct TimeCase {
    const char* text;
    // Empty means the text must be refused.
    std::optional<const char*> expected;
};

TEST(NormaliseTimeText, Table)
{
    // Without a separator, one or two digits are an hour, and of three or four the last two are
    // minutes: "930" gives 9 and 30, "960" fails on minute 60 and "2400" on hour 24. Spaces do not
    // count even between digits, so "17 30" reads like "1730". With a separator both sides are
    // required, extra leading zeros pass ("009:30"), and full-width digits or an hour too long for
    // a 64-bit integer are refused.
    const TimeCase cases[] = {
        {"9", "09:00"},       {"17", "17:00"},      {"930", "09:30"},    {"1730", "17:30"},
        {"9.3", "09:30"},     {"9:3", "09:30"},     {"17 30", "17:30"},  {" 8.15 ", "08:15"},
        {"009:30", "09:30"},  {"9:030", "09:30"},   {"000", "00:00"},    {"0", "00:00"},
        {"23:59", "23:59"},   {"0:00", "00:00"},    {"12.05", "12:05"},  {"1 7 . 3 0", "17:30"},
        {"24:00", {}},        {"12:60", {}},        {"960", {}},         {"2400", {}},
        {"1:2:3", {}},        {":30", {}},          {"12:", {}},         {"12345", {}},
        {"7pm", {}},          {"", {}},             {"  ", {}},          {"-1:00", {}},
        {"12:-5", {}},        {"１２:００", {}},    {"99999999999999999999:00", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        // One row holds full-width digits, so the bytes must be decoded as UTF-8.
        const auto got = normalise_time_text(QString::fromUtf8(row.text));
        if (row.expected) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->toStdString(), *row.expected);
        } else {
            // The streamed text is evaluated only when the expectation fails, which is just when
            // got holds a value to dereference.
            EXPECT_FALSE(got.has_value()) << got->toStdString();
        }
    }
}

TEST(TimeInput, SetTimeShowsTheNormalFormOrNineOClock)
{
    TimeInput input;
    EXPECT_EQ(input.text(), "09:00");
    input.set_time("1730");
    EXPECT_EQ(input.text(), "17:30");
    // Refused text does not leave the earlier 17:30 standing; it falls back to nine o'clock, as
    // the constructor does below.
    input.set_time("7pm");
    EXPECT_EQ(input.text(), "09:00");

    TimeInput end("25:00");
    EXPECT_EQ(end.text(), "09:00");
}

TEST(TimeInput, FinishingAnEditNormalisesValidTextAndKeepsInvalidText)
{
    QWidget window;
    // The layout hands the widgets to the window as children, so the raw pointers need no delete.
    auto* layout = new QVBoxLayout(&window);
    auto* input = new TimeInput("09:00");
    auto* other = new QLineEdit();
    layout->addWidget(input);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    input->setFocus();
    // setText alone does not finish an edit; the Return key does, and that triggers the rewrite.
    input->setText("930");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), "09:30");
    EXPECT_EQ(input->time_text(), "09:30");

    input->setText("7pm");
    // Invalid text reads as empty even before the edit is finished, while the field goes on
    // showing what was typed.
    EXPECT_EQ(input->time_text(), "");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), "7pm");

    // Losing the focus finishes the edit too.
    input->setText("8.15");
    other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 2000));
    EXPECT_EQ(input->text(), "08:15");
}

TEST(TimeInput, GainingFocusSelectsAllText)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit();
    auto* input = new TimeInput("17:30");
    layout->addWidget(other);
    layout->addWidget(input);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();

    // The press also places the text cursor, which would drop a selection made on gaining focus,
    // so the selection has to outlast the click. The wait allows for it being made a little later.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(5, input->height() / 2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return input->selectedText() == "17:30"; }, 2000));
}

TEST(TimeInput, Look)
{
    TimeInput input;
    EXPECT_EQ(input.objectName(), "timeInput");
    EXPECT_EQ(input.placeholderText(), "09:00");
    EXPECT_EQ(input.minimumWidth(), 92);
    EXPECT_EQ(input.maximumWidth(), 92);
    EXPECT_EQ(input.minimumHeight(), 38);
    EXPECT_EQ(input.maxLength(), 5);
    // The alignment carries a vertical flag too, so only the horizontal one is compared.
    EXPECT_EQ(input.alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
}

// Two dots show how one popup displaces another, and two line edits let the focus move without
// touching a dot. The window owns all four; a test that deletes one itself must null the pointer.
// Their order in the layout is also the tab order the keyboard test walks.
class InfoDotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        first = new InfoDot("First explanation");
        second = new InfoDot("Second explanation");
        edit = new QLineEdit();
        other_edit = new QLineEdit();
        layout->addWidget(first);
        layout->addWidget(second);
        layout->addWidget(edit);
        layout->addWidget(other_edit);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QWidget window;
    InfoDot* first = nullptr;
    InfoDot* second = nullptr;
    QLineEdit* edit = nullptr;
    QLineEdit* other_edit = nullptr;
};

TEST_F(InfoDotTest, LooksLikeARoundButtonThatTabReachesAndAClickDoesNotFocus)
{
    EXPECT_EQ(first->text(), "i");
    EXPECT_EQ(first->objectName(), "infoDot");
    EXPECT_EQ(first->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(first->size(), QSize(18, 18));
    EXPECT_TRUE(first->autoRaise());
    EXPECT_EQ(first->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(first->popup()->windowFlags() & Qt::ToolTip);
    EXPECT_EQ(first->popup()->text(), "First explanation");
    EXPECT_TRUE(first->popup()->wordWrap());
    EXPECT_EQ(first->popup()->maximumWidth(), 320);
}

TEST_F(InfoDotTest, OnePopupAtATimeAndASecondClickCloses)
{
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_TRUE(first->popup()->isVisible());
    EXPECT_EQ(InfoDot::open_popup(), first->popup());
    // The popup sits 8 pixels right of the 18-pixel dot and 2 above its top, so its corner is at
    // (26, -2) in the dot's coordinates.
    EXPECT_EQ(first->popup()->pos(), first->mapToGlobal(QPoint(18 + 8, -2)));

    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_FALSE(first->popup()->isVisible());
    EXPECT_TRUE(second->popup()->isVisible());
    EXPECT_EQ(InfoDot::open_popup(), second->popup());

    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_FALSE(second->popup()->isVisible());
    EXPECT_EQ(InfoDot::open_popup(), nullptr);
}

TEST_F(InfoDotTest, AFocusChangeClosesThePopup)
{
    edit->setFocus();
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_TRUE(first->popup()->isVisible());
    ASSERT_TRUE(edit->hasFocus()) << "a click leaves the focus where it was";
    // The focus goes from one edit to the other and the dot never had it, so the popup has to
    // react to focus changes elsewhere in the window.
    other_edit->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !first->popup()->isVisible(); }, 2000));
    EXPECT_EQ(InfoDot::open_popup(), nullptr);
}

TEST_F(InfoDotTest, TheKeyboardOpensAndClosesTheExplanationAsAClickDoes)
{
    struct Row {
        const char* name;
        Qt::Key key;
    };
    for (const Row row : {Row{"Space", Qt::Key_Space}, Row{"Return", Qt::Key_Return}, Row{"Enter", Qt::Key_Enter}}) {
        SCOPED_TRACE(row.name);
        edit->setFocus();
        // Two steps back from the edit, through the second dot to the first. Setting the focus to
        // the edit at the start of each pass makes every key begin from the same place.
        QTest::keyClick(edit, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(second, Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_TRUE(first->hasFocus()) << "Shift+Tab reaches the dots";
        QTest::keyClick(first, row.key);
        EXPECT_TRUE(first->popup()->isVisible());
        EXPECT_EQ(InfoDot::open_popup(), first->popup());
        QTest::keyClick(first, row.key);
        EXPECT_FALSE(first->popup()->isVisible()) << "the same key closes it again";
    }

    // Escape closes it; Tab on to the next control does too.
    QTest::keyClick(first, Qt::Key_Space);
    QTest::keyClick(first, Qt::Key_Escape);
    EXPECT_FALSE(first->popup()->isVisible());
    QTest::keyClick(first, Qt::Key_Space);
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_TRUE(second->hasFocus());
    EXPECT_FALSE(first->popup()->isVisible());
}

TEST_F(InfoDotTest, AssistiveTechnologyHearsWhatItIsAboutAndTheExplanation)
{
    // Qt owns and caches this interface; the test must not delete it.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(first);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_EQ(iface->text(QAccessible::Name), "More information") << "a dot without a topic";
    EXPECT_EQ(iface->text(QAccessible::Description), "First explanation");
    EXPECT_TRUE(iface->state().focusable);
    second->set_topic(QStringLiteral("Test mode"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(second)->text(QAccessible::Name), "About Test mode");
}

TEST_F(InfoDotTest, DestroyingADotWithAnOpenPopupClearsTheSharedReference)
{
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_NE(InfoDot::open_popup(), nullptr);
    // Deleting a child also takes it out of its parent's list, so the window will not delete it
    // again.
    delete first;
    first = nullptr;
    EXPECT_EQ(InfoDot::open_popup(), nullptr);
    QTest::mouseClick(second, Qt::LeftButton);  // must not touch the destroyed popup
    EXPECT_TRUE(second->popup()->isVisible());
}

TEST(CardAndLabels, StylesStayOnTheirOwnWidget)
{
    Card card;
    EXPECT_EQ(card.objectName(), "card");
    // The selector names the object, so the border and background do not spread to frames inside
    // the card. It works only while the object name stays "card".
    EXPECT_TRUE(card.styleSheet().startsWith("QFrame#card"));
    EXPECT_TRUE(card.styleSheet().contains("#E3E0E8"));

    SectionTitle title("People");
    SubtleLabel subtle("Who takes the mail");
    EXPECT_EQ(title.text(), "People");
    EXPECT_TRUE(title.styleSheet().contains("22px"));
    EXPECT_TRUE(subtle.styleSheet().contains("#67636D"));
}

}  // namespace
}  // namespace sortwell::ui
