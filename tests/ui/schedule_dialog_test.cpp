// The "Edit schedule" dialog: pre-filled from the configuration, quick buttons, its value and
// how it closes.

#include "ui/schedule_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ui/qt_test_main.h"
#include "ui/widgets/time_input.h"

namespace sortwell::ui {
namespace {

using Value = ScheduleDialog::Value;

// Flags come back in day_button order, index 0 for Monday up to 6 for Sunday, the order that the
// Look test pins through the button labels.
std::vector<bool> checked_days(const ScheduleDialog& dialog)
{
    std::vector<bool> out;
    for (int i = 0; i < 7; ++i) out.push_back(dialog.day_button(i)->isChecked());
    return out;
}

// Finds a button by its Qt object name, not its visible text, so renaming an object in the dialog
// breaks these tests even when the screen looks the same. EXPECT_NE is used because ASSERT_NE
// needs a function returning void; a missing button is recorded with its name and null is still
// returned.
QPushButton* button_named(const ScheduleDialog& dialog, const char* name)
{
    auto* b = dialog.findChild<QPushButton*>(QString::fromLatin1(name));
    EXPECT_NE(b, nullptr) << name;
    return b;
}

TEST(ScheduleDialog, DefaultsWithoutASchedule)
{
    // Three ways of having no usable schedule: no master_control key, hours that are blank (a lone
    // space counts as blank), and a master_control that is a string instead of an object.
    for (const ojson& cfg : {ojson{{"dry_run", false}}, ojson{{"master_control", {{"start", " "}, {"end", ""}}}},
                             ojson{{"master_control", "broken"}}}) {
        SCOPED_TRACE(cfg.dump());
        ScheduleDialog dialog(cfg);
        EXPECT_EQ(checked_days(dialog), std::vector<bool>(7, false));
        EXPECT_EQ(dialog.start_input()->text(), "09:00");
        EXPECT_EQ(dialog.end_input()->text(), "17:30");
        // The extra parentheses keep the commas inside the braces from being split into separate
        // macro arguments.
        EXPECT_EQ(dialog.value(), (Value{{}, "09:00", "17:30"}));
    }
}

TEST(ScheduleDialog, PrefilledFromTheScheduleAndValueInWeekOrder)
{
    // The days are out of order and include two unusable entries, "Tuesday" and the number 3,
    // which must be skipped without losing the good ones. The start uses a dot and one hour digit,
    // so "8.30" has to show as "08:30".
    const ojson cfg = {{"master_control",
                        {{"enabled", true}, {"days", {"sun", "fri", "mon", "Tuesday", 3}}, {"start", "8.30"},
                         {"end", "17:45"}}}};
    ScheduleDialog dialog(cfg);
    EXPECT_EQ(checked_days(dialog), (std::vector<bool>{true, false, false, false, true, false, true}));
    EXPECT_EQ(dialog.start_input()->text(), "08:30");
    EXPECT_EQ(dialog.end_input()->text(), "17:45");
    EXPECT_EQ(dialog.value(), (Value{{"mon", "fri", "sun"}, "08:30", "17:45"}));

    // A click toggles one day; a field that holds no time gives an empty hour.
    QTest::mouseClick(dialog.day_button(2), Qt::LeftButton);
    // Index 2 turns Wednesday on and index 6 turns Sunday off, so mon, fri, sun becomes mon, wed,
    // fri.
    QTest::mouseClick(dialog.day_button(6), Qt::LeftButton);
    dialog.end_input()->setText("7pm");
    EXPECT_EQ(dialog.value(), (Value{{"mon", "wed", "fri"}, "08:30", ""}));
}

TEST(ScheduleDialog, QuickButtons)
{
    // Starting with Saturday and Tuesday means the first Weekdays click must also uncheck a day,
    // not just add some.
    ScheduleDialog dialog(ojson{{"master_control", {{"days", {"sat", "tue"}}}}});
    struct Step {
        const char* button;
        std::vector<std::string> days;
    };
    // The steps share one dialog, so each starts from the previous result: Clear empties a full
    // week, Every day fills an empty one, and the last Weekdays must drop Saturday and Sunday.
    const Step steps[] = {
        {"scheduleWeekdays", {"mon", "tue", "wed", "thu", "fri"}},
        {"scheduleEveryDay", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
        {"scheduleClear", {}},
        {"scheduleEveryDay", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
        {"scheduleWeekdays", {"mon", "tue", "wed", "thu", "fri"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button);
        QTest::mouseClick(button_named(dialog, step.button), Qt::LeftButton);
        EXPECT_EQ(dialog.value().days, step.days);
    }
    // The hours are left alone.
    EXPECT_EQ(dialog.value().start, "09:00");
    EXPECT_EQ(dialog.value().end, "17:30");
}

TEST(ScheduleDialog, SaveAcceptsAndCancelRejects)
{
    for (const auto& [name, result] : {std::pair{"scheduleSave", QDialog::Accepted},
                                       std::pair{"scheduleCancel", QDialog::Rejected}}) {
        SCOPED_TRACE(name);
        // A new dialog for each button, since the click closes it.
        ScheduleDialog dialog(ojson::object());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(button_named(dialog, name), Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
        // Rejected is also the result of a dialog nobody has answered, so for Cancel it is the
        // visibility check above that proves the click worked.
        EXPECT_EQ(dialog.result(), result);
    }

    // Return in a time field saves too (Save is the default button), with the typed time.
    ScheduleDialog dialog(ojson::object());
    dialog.show();
    dialog.activateWindow();
    // Waits for activation, not just exposure, because a field gains keyboard focus only in the
    // active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.start_input()->setFocus();
    dialog.start_input()->setText("730");
    QTest::keyClick(dialog.start_input(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.value().start, "07:30");
}

TEST(ScheduleDialog, Look)
{
    ScheduleDialog dialog(ojson::object());
    EXPECT_EQ(dialog.windowTitle(), "Edit schedule");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumWidth(), 520);

    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>()) texts << label->text();
    for (const char* text : {"Choose when Sortwell is allowed to process emails.", "Days", "Hours", "Start", "End"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;

    const char* labels[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(labels[i]);
        QPushButton* day = dialog.day_button(i);
        EXPECT_EQ(day->text(), labels[i]);
        EXPECT_TRUE(day->isCheckable());
        // Equal minimum and maximum sizes fix the button at 48 by 30, whatever the layout offers.
        EXPECT_EQ(day->minimumSize(), QSize(48, 30));
        EXPECT_EQ(day->maximumSize(), QSize(48, 30));
        // Shows only that the colour occurs somewhere in the style sheet, not which button state
        // uses it.
        EXPECT_TRUE(day->styleSheet().contains("#8B5CF6"));
    }
    EXPECT_EQ(button_named(dialog, "scheduleWeekdays")->text(), "Weekdays");
    EXPECT_EQ(button_named(dialog, "scheduleEveryDay")->text(), "Every day");
    EXPECT_EQ(button_named(dialog, "scheduleClear")->text(), "Clear");
    EXPECT_EQ(button_named(dialog, "scheduleSave")->text(), "Save");
    EXPECT_EQ(button_named(dialog, "scheduleCancel")->text(), "Cancel");
}

}  // namespace
}  // namespace sortwell::ui
