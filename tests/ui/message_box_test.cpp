// Message boxes: the Windows look and sizing behind the platform switch, the one-call
// helpers, and answering boxes without a human (the hook, and one real modal run).

#include "ui/message_box.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTest>
#include <QTimer>
#include <functional>

#include "ui/qt_test_main.h"
#include "ui/ui_platform.h"

namespace sortwell::ui {
namespace {

// What an answerer saw of the box it was handed.
struct SeenBox {
    // Tests compare this with 1 to show that a helper hands over exactly one box per call.
    int calls = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QString style_sheet;
    // Not owned and only compared by address, so it is no use once that parent is gone.
    QWidget* parent = nullptr;
};

// The returned callable keeps a copy of `answer` but only a reference to `seen`, so the SeenBox
// must outlive the answerer. The tests declare it first, so it is destroyed last. The fields are
// filled before `answer` runs, so they show the box as the helper prepared it, not as the click
// left it.
MessageBoxAnswerer recording(SeenBox& seen, std::function<int(QMessageBox&)> answer)
{
    return [&seen, answer](QMessageBox& box) {
        ++seen.calls;
        seen.title = box.windowTitle();
        seen.text = box.text();
        seen.icon = box.icon();
        seen.buttons = box.standardButtons();
        // A box with no default button gives a null pointer here, which is recorded as NoButton.
        // Otherwise the pointer is mapped back to its enum value so tests can compare it.
        seen.default_button = box.defaultButton() ? box.standardButton(box.defaultButton()) : QMessageBox::NoButton;
        seen.style_sheet = box.styleSheet();
        seen.parent = box.parentWidget();
        return answer(box);
    };
}

// Presses a button on a box that need not be on screen. The click finishes the dialog, so
// `result()` then holds the pressed button's enum value. A box without that button gives -1, which
// equals no standard button.
int click(QMessageBox& box, QMessageBox::StandardButton which)
{
    QAbstractButton* button = box.button(which);
    if (!button) return -1;
    button->click();
    return box.result();
}

// The loops over this array cover a platform only if it is listed here, so a new enum value has to
// be added by hand.
const UiPlatform all_platforms[] = {UiPlatform::Windows, UiPlatform::MacOS, UiPlatform::Other};

const char* platform_name(UiPlatform p)
{
    return p == UiPlatform::Windows ? "Windows" : p == UiPlatform::MacOS ? "macOS" : "other";
}

// Scopes nest: leaving the inner one brings back Windows, not the platform compiled in, and only
// leaving the outer one brings that back.
TEST(UiPlatform, OverrideAndScope)
{
    const UiPlatform compiled = ui_platform();
    {
        ScopedUiPlatform windows(UiPlatform::Windows);
        EXPECT_TRUE(is_windows_ui());
        {
            ScopedUiPlatform mac(UiPlatform::MacOS);
            EXPECT_EQ(ui_platform(), UiPlatform::MacOS);
        }
        EXPECT_EQ(ui_platform(), UiPlatform::Windows);
    }
    EXPECT_EQ(ui_platform(), compiled);
    // Unlike the scoped form, this setting stays until it is changed, so the test clears it with
    // nullopt to keep it from reaching later tests.
    set_ui_platform_override(UiPlatform::Other);
    EXPECT_EQ(ui_platform(), UiPlatform::Other);
    set_ui_platform_override(std::nullopt);
    EXPECT_EQ(ui_platform(), compiled);
}

TEST(MessageBoxCreate, InformativeTextOnlyWhenGiven)
{
    auto plain = message_box::create(nullptr, "Title", "Main text");
    EXPECT_EQ(plain->windowTitle(), "Title");
    EXPECT_EQ(plain->text(), "Main text");
    EXPECT_EQ(plain->icon(), QMessageBox::NoIcon);
    EXPECT_TRUE(plain->informativeText().isEmpty());
    // Qt gives its internal labels these object names and creates the informative one only when
    // there is text for it. A missing label therefore proves that no empty informative text takes
    // up room.
    EXPECT_EQ(plain->findChild<QLabel*>("qt_msgbox_informativelabel"), nullptr);

    auto detailed = message_box::create(nullptr, "Title", "Main text", QMessageBox::Warning, "More detail");
    EXPECT_EQ(detailed->icon(), QMessageBox::Warning);
    EXPECT_EQ(detailed->informativeText(), "More detail");
    EXPECT_NE(detailed->findChild<QLabel*>("qt_msgbox_informativelabel"), nullptr);
}

TEST(MessageBoxCreate, WindowsLookOnlyOnWindows)
{
    for (UiPlatform platform : all_platforms) {
        SCOPED_TRACE(platform_name(platform));
        ScopedUiPlatform scope(platform);
        auto box = message_box::create(nullptr, "T", "x");
        const QString css = box->styleSheet();
        if (platform == UiPlatform::Windows) {
            // Looks for fragments, not the whole sheet, so rules may be reordered freely, but
            // changing one of these colours or sizes means changing this list too.
            for (const char* part : {"#E3E0E8", "#211827", "#24113A", "#F8F7FA", "#5B2EA6", "#F5F4F7",
                                     "border-radius: 8px", "padding: 6px 14px", "min-width: 72px", "font-weight: 700"})
                EXPECT_TRUE(css.contains(part)) << part;
        } else {
            EXPECT_TRUE(css.isEmpty());
        }
    }
}

struct OneCallCase {
    const char* name;
    // A plain function pointer lets one test body drive all three helpers. Default arguments do
    // not work through a pointer, so each helper must accept exactly these three parameters.
    int (*show)(QWidget*, const QString&, const QString&);
    QMessageBox::Icon icon;
};

TEST(MessageBoxOneCall, OkOnlyWithTheKindsIconOnEveryPlatform)
{
    const OneCallCase kinds[] = {
        {"information", &message_box::information, QMessageBox::Information},
        {"warning", &message_box::warning, QMessageBox::Warning},
        {"critical", &message_box::critical, QMessageBox::Critical},
    };
    QWidget parent;
    for (UiPlatform platform : all_platforms) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(platform_name(platform)) + " " + kind.name);
            ScopedUiPlatform scope(platform);
            SeenBox seen;
            ScopedMessageBoxAnswerer answer(recording(seen, [](QMessageBox& box) { return click(box, QMessageBox::Ok); }));

            EXPECT_EQ(kind.show(&parent, "Routing", "Could not save."), QMessageBox::Ok);
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.title, "Routing");
            EXPECT_EQ(seen.text, "Could not save.");
            EXPECT_EQ(seen.icon, kind.icon);
            EXPECT_EQ(seen.buttons, QMessageBox::Ok);
            EXPECT_EQ(seen.default_button, QMessageBox::Ok);
            EXPECT_EQ(seen.parent, &parent);
            // Both sides are booleans: on macOS the sheet is empty and the platform is not
            // Windows, so true equals true; on Windows both are false.
            EXPECT_EQ(seen.style_sheet.isEmpty(), platform != UiPlatform::Windows);
        }
    }
}

TEST(MessageBoxQuestion, DefaultsToYesAndNoWithoutDefaultButton)
{
    for (UiPlatform platform : all_platforms) {
        SCOPED_TRACE(platform_name(platform));
        ScopedUiPlatform scope(platform);
        SeenBox seen;
        ScopedMessageBoxAnswerer answer(recording(seen, [](QMessageBox& box) { return click(box, QMessageBox::No); }));

        EXPECT_EQ(message_box::question(nullptr, "Stop?", "Stop routing now?"), QMessageBox::No);
        EXPECT_EQ(seen.icon, QMessageBox::Question);
        EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(seen.default_button, QMessageBox::NoButton);
        EXPECT_EQ(seen.style_sheet.isEmpty(), platform != UiPlatform::Windows);
    }
}

TEST(MessageBoxQuestion, GivenButtonsAndDefault)
{
    SeenBox seen;
    ScopedMessageBoxAnswerer answer(recording(seen, [](QMessageBox& box) { return click(box, QMessageBox::Cancel); }));
    const auto pressed = message_box::question(nullptr, "Q", "Save?", QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                               QMessageBox::Save);
    EXPECT_EQ(pressed, QMessageBox::Cancel);
    EXPECT_EQ(seen.buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    EXPECT_EQ(seen.default_button, QMessageBox::Save);
}

// An answerer's number counts even when no button was clicked. Returning -1 stands for a closed
// box and comes back as Cancel, although the default question offers only Yes and No, so a caller
// that tests for Yes does not take closing as consent.
TEST(MessageBoxQuestion, AnswerWithoutClickOrClosedBox)
{
    {
        ScopedMessageBoxAnswerer answer([](QMessageBox&) { return int(QMessageBox::Yes); });
        EXPECT_EQ(message_box::question(nullptr, "Q", "?"), QMessageBox::Yes);
    }
    {
        ScopedMessageBoxAnswerer answer([](QMessageBox&) { return -1; });
        EXPECT_EQ(message_box::question(nullptr, "Q", "?"), QMessageBox::Cancel);
    }
}

TEST(MessageBoxRoutingWarning, WindowsWrapsAndWidensToAtLeast480)
{
    ScopedUiPlatform scope(UiPlatform::Windows);
    auto box = message_box::create(nullptr, "Stop routing?", "Sortwell is routing.", QMessageBox::Warning,
                                   "A long explanation that would otherwise stretch the box far wider than it should be "
                                   "on a small screen, which is what this sizing prevents.");
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // QMessageBox lays itself out in a grid internally. The cast checks that, and the test stops
    // here if it fails, since everything below depends on the grid.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    ASSERT_NE(grid, nullptr);
    // Taken before sizing, because the old row count is also the index of the added row: with 3
    // rows, numbered 0 to 2, the spacer lands in row 3 and the count becomes 4.
    const int rows = grid->rowCount();
    const int columns = grid->columnCount();

    message_box::size_routing_close_warning(*box);

    EXPECT_TRUE(box->findChild<QLabel*>("qt_msgbox_label")->wordWrap());
    EXPECT_TRUE(box->findChild<QLabel*>("qt_msgbox_informativelabel")->wordWrap());
    ASSERT_EQ(grid->rowCount(), rows + 1);
    QLayoutItem* item = grid->itemAtPosition(rows, 0);
    ASSERT_NE(item, nullptr);
    QSpacerItem* spacer = item->spacerItem();
    ASSERT_NE(spacer, nullptr);
    // The spacer adds width without height. With the Minimum policy its 480 pixels are a lower
    // bound, so wider content can still stretch the box.
    EXPECT_EQ(spacer->sizeHint(), QSize(480, 0));
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    int row = -1, column = -1, row_span = 0, column_span = 0;
    // Finding the item at column 0 says nothing about how far it reaches, so the span is read
    // separately. It must cover every column the grid had, so that the width is spread over the
    // whole box and not forced on the first column.
    grid->getItemPosition(grid->indexOf(item), &row, &column, &row_span, &column_span);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(column_span, columns);
    EXPECT_GE(box->sizeHint().width(), 480);
}

// With no informative text the label lookup finds nothing. Sizing must get past that and still
// wrap the main label.
TEST(MessageBoxRoutingWarning, MissingInformativeLabelIsSkipped)
{
    ScopedUiPlatform scope(UiPlatform::Windows);
    auto box = message_box::create(nullptr, "T", "Only the main text.");
    message_box::size_routing_close_warning(*box);
    EXPECT_TRUE(box->findChild<QLabel*>("qt_msgbox_label")->wordWrap());
}

TEST(MessageBoxRoutingWarning, ElsewhereTheBoxIsUnchanged)
{
    for (UiPlatform platform : {UiPlatform::MacOS, UiPlatform::Other}) {
        SCOPED_TRACE(platform_name(platform));
        ScopedUiPlatform scope(platform);
        auto box = message_box::create(nullptr, "T", "Text", QMessageBox::Warning, "Informative");
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        const bool wrap = label->wordWrap();
        const bool informative_wrap = informative->wordWrap();
        // The item count would reveal an added spacer even if the labels and style were untouched.
        const int items = box->layout()->count();
        const QString css = box->styleSheet();

        message_box::size_routing_close_warning(*box);

        EXPECT_EQ(label->wordWrap(), wrap);
        EXPECT_EQ(informative->wordWrap(), informative_wrap);
        EXPECT_EQ(box->layout()->count(), items);
        EXPECT_EQ(box->styleSheet(), css);
    }
}

// Without an answerer the box really runs modally; a timer plays the user.
void click_active_box_later(QMessageBox::StandardButton which, bool& clicked)
{
    // The timer has no parent and deletes itself after its work. `clicked` is held by reference,
    // so the caller's variable must live until the box has been answered.
    auto* timer = new QTimer();
    // It repeats because the box may not be up at the first tick; each early tick returns and
    // leaves the timer running.
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, which, &clicked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // The box must have the requested button: the timer stops either way, so without it
        // nothing would close the box and the modal call would not return.
        if (QAbstractButton* button = box->button(which)) {
            clicked = true;
            button->click();
        }
        // The click ends the modal loop, but control returns here first, so this cleanup still
        // runs. Deletion is deferred because the timer is still emitting the signal that runs this
        // lambda.
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

TEST(MessageBoxExec, RealModalRunIsAnsweredByTheUser)
{
    for (UiPlatform platform : {UiPlatform::Windows, UiPlatform::Other}) {
        SCOPED_TRACE(platform_name(platform));
        ScopedUiPlatform scope(platform);
        bool clicked = false;
        // Has to come before the question, which blocks until answered. The timer then fires
        // inside the box's own event loop.
        click_active_box_later(QMessageBox::No, clicked);
        EXPECT_EQ(message_box::question(nullptr, "Stop?", "Stop routing now?"), QMessageBox::No);
        EXPECT_TRUE(clicked);

        // Reset so that the second check cannot pass on the first box's click.
        clicked = false;
        click_active_box_later(QMessageBox::Ok, clicked);
        EXPECT_EQ(message_box::warning(nullptr, "Warning", "Something happened."), QMessageBox::Ok);
        EXPECT_TRUE(clicked);
    }
}

TEST(MessageBoxExec, ScopedAnswererRestoresThePreviousOne)
{
    int outer_calls = 0;
    ScopedMessageBoxAnswerer outer([&](QMessageBox&) {
        ++outer_calls;
        return int(QMessageBox::Ok);
    });
    {
        ScopedMessageBoxAnswerer inner([](QMessageBox&) { return int(QMessageBox::Yes); });
        EXPECT_EQ(message_box::question(nullptr, "Q", "?"), QMessageBox::Yes);
    }
    // The inner scope has ended, so the outer answerer must take this box. If none were restored,
    // a real modal box would open with nobody to close it. The count is 1 because the question
    // went to the inner answerer alone.
    EXPECT_EQ(message_box::information(nullptr, "I", "i"), QMessageBox::Ok);
    EXPECT_EQ(outer_calls, 1);
}

}  // namespace
}  // namespace sortwell::ui
