// The list editor, the chip editor and the wrapping layout under them, by mouse and keyboard.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <vector>

#include "ui/qt_test_main.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/list_editor.h"

namespace sortwell::ui {
namespace {

using test::flush_deferred_deletes;

// The texts of the pills currently shown inside `owner`, in order.
QStringList pill_texts(QWidget* owner)
{
    // A widget handed to deleteLater stays a child of its parent until the deferred delete runs,
    // so without this flush findChildren would still list pills already removed.
    flush_deferred_deletes();
    QStringList texts;
    // The lookup goes by object name, so renaming "pillText" in the chip widget gives an empty
    // list here, not a build error.
    for (auto* label : owner->findChildren<QLabel*>("pillText")) texts << label->text();
    return texts;
}

// `index` counts in findChildren order and must not be negative, as only the upper bound is
// checked; past the end the result is null. There is no flush here, so a button still waiting for
// its deferred delete would be counted too.
QPushButton* remove_button(QWidget* owner, int index)
{
    const auto buttons = owner->findChildren<QPushButton*>("pillRemove");
    return index < buttons.size() ? buttons.at(index) : nullptr;
}

QPushButton* add_button(QWidget* owner)
{
    // Found by its visible text, so changing the button's caption makes this return null.
    for (auto* button : owner->findChildren<QPushButton*>())
        if (button->text() == "Add") return button;
    return nullptr;
}

// setText replaces whatever the input held, including text an earlier refusal left there. The key
// goes straight to the widget, so this also works on editors that were never shown or focused.
void type_and_press_return(QLineEdit* input, const QString& text)
{
    input->setText(text);
    QTest::keyClick(input, Qt::Key_Return);
}

// googletest builds a new fixture for each test, so `reports` starts empty. Editors from make()
// hold `this` in their callback and must not outlive the fixture; as locals of the test body they
// are gone before it.
class ListEditorTest : public ::testing::Test {
protected:
    std::unique_ptr<ListEditor> make(const QStringList& items, bool prevent_dupes = true,
                                     const QString& info = QString())
    {
        auto editor = std::make_unique<ListEditor>(
            "Senders", items, [this](const QStringList& list) { reports.push_back(list); }, "Add…", prevent_dupes,
            info);
        // Shown, so the pills have their places and can be clicked.
        editor->resize(400, 300);
        editor->show();
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        return editor;
    }

    // A click on the "×" of the pill at `row`, where a user clicks.
    static void click_remove(ListEditor* editor, int row)
    {
        // The rectangle is used in viewport coordinates, since an item view gets its mouse events
        // through its viewport. The assertion below leaves only this helper; the calling test goes
        // on.
        const QRect where = editor->remove_rect(row);
        ASSERT_TRUE(where.isValid()) << "no pill at row " << row;
        QTest::mouseClick(editor->pills()->viewport(), Qt::LeftButton, {}, where.center());
        // The removal runs once the click has been delivered.
        QCoreApplication::processEvents();
    }
    static bool shows_none(const ListEditor* editor)
    {
        // isVisibleTo asks whether the child would show if the editor did, so the answer does not
        // depend on the window itself being on screen. Both halves matter: the label has to
        // replace the pills, not join them.
        return editor->none_label()->isVisibleTo(editor) && !editor->pills()->isVisibleTo(editor);
    }

    // One entry per report, oldest first: the size counts the reports and back() is the latest
    // list.
    std::vector<QStringList> reports;
};

TEST_F(ListEditorTest, EmptyListShowsNone)
{
    auto editor = make({});
    EXPECT_TRUE(shows_none(editor.get()));
    EXPECT_EQ(editor->none_label()->text(), "None");
    EXPECT_TRUE(editor->shown_items().isEmpty());
    EXPECT_EQ(editor->input()->placeholderText(), "Add…");
}

TEST_F(ListEditorTest, AddTrimsRefusesExactDuplicatesButIsCaseSensitive)
{
    auto editor = make({});
    type_and_press_return(editor->input(), "  abc ");
    EXPECT_EQ(editor->input()->text(), "");
    type_and_press_return(editor->input(), "abc");
    EXPECT_EQ(editor->input()->text(), "") << "a duplicate still clears the input";
    // Two Returns but one report: "  abc " was trimmed to "abc" and added, then the second "abc"
    // matched it exactly and was dropped.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), QStringList{"abc"});

    // The "Add" button does the same as Return.
    editor->input()->setText("ABC");
    add_button(editor.get())->click();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (QStringList{"abc", "ABC"}));
    EXPECT_EQ(editor->items(), (QStringList{"abc", "ABC"}));
    EXPECT_EQ(editor->shown_items(), (QStringList{"abc", "ABC"}));
    EXPECT_FALSE(shows_none(editor.get())) << "\"None\" goes once there are items";
    // Twice the height of row 0 and nothing more, so a frame, margin or spacing counted into the
    // height would break this equality.
    EXPECT_EQ(editor->pills()->height(), 2 * editor->pills()->sizeHintForRow(0)) << "every pill is shown";
}

// Blank input differs from a duplicate: neither is reported, but a duplicate clears the input
// while blank text stays as typed.
TEST_F(ListEditorTest, BlankInputIsIgnoredAndKept)
{
    auto editor = make({"a"});
    type_and_press_return(editor->input(), "   ");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(editor->input()->text(), "   ");
}

TEST_F(ListEditorTest, DuplicatesAllowedWhenNotPrevented)
{
    // With `prevent_dupes` false the same "a" that would otherwise be dropped becomes a second
    // row.
    auto editor = make({"a"}, false);
    type_and_press_return(editor->input(), "a");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (QStringList{"a", "a"}));
}

TEST_F(ListEditorTest, RemoveReportsTheListWithoutThatItem)
{
    auto editor = make({"a", "b", "c"});
    EXPECT_EQ(editor->shown_items(), (QStringList{"a", "b", "c"}));
    click_remove(editor.get(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (QStringList{"a", "c"}));
    EXPECT_EQ(editor->shown_items(), (QStringList{"a", "c"}));

    // A click on the pill's text removes nothing.
    const QRect text_area = editor->pills()->visualRect(editor->pills()->model()->index(0, 0));
    // The point lies 12 pixels right of and 10 below the corner of the first pill, which has to be
    // on its text and clear of the "×". A change to the pill's padding or height can move it off.
    QTest::mouseClick(editor->pills()->viewport(), Qt::LeftButton, {}, text_area.topLeft() + QPoint(12, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.size(), 1u);

    // Two rows are left, "a" and "c". The higher one goes first, because removing row 0 first
    // would leave no row 1 to click.
    click_remove(editor.get(), 1);
    click_remove(editor.get(), 0);
    EXPECT_EQ(reports.back(), QStringList{});
    EXPECT_TRUE(shows_none(editor.get()));
}

// A long exclusion list changes one row at a time: the list is never rebuilt for one entry.
TEST_F(ListEditorTest, AddingOrRemovingOneEntryChangesOneRow)
{
    QStringList many;
    for (int i = 0; i < 50; ++i) many << QStringLiteral("sender%1@x.test").arg(i);
    auto editor = make(many);
    // The counters are connected after the editor has been filled, so the 50 starting rows are not
    // counted.
    int resets = 0, inserted = 0, removed = 0;
    QAbstractItemModel* model = editor->pills()->model();
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        // Both ends of the range are inclusive: a single row inserted at 49 arrives as first =
        // last = 49 and counts as 1.
        inserted += last - first + 1;
    });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
        removed += last - first + 1;
    });

    // The list goes from 50 entries to 49 and back to 50: sender10 leaves row 10, and the new
    // address lands at the end, in row 49.
    click_remove(editor.get(), 10);
    type_and_press_return(editor->input(), QStringLiteral("new@x.test"));
    ASSERT_EQ(reports.size(), 2u);
    QStringList expected = many;
    expected.removeAt(10);
    expected << QStringLiteral("new@x.test");
    EXPECT_EQ(reports.back(), expected);
    EXPECT_EQ(editor->shown_items(), expected);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(removed, 1);
    // The rows after the removed one still remove their own entry.
    click_remove(editor.get(), 10);
    // Index 10 now holds sender11, because the rows after sender10 moved up by one. An editor that
    // kept the old row numbers would remove the wrong entry here.
    expected.removeAt(10);
    EXPECT_EQ(reports.back(), expected);
}

TEST_F(ListEditorTest, SetItemsRendersWithoutReporting)
{
    auto editor = make({"a"});
    editor->set_items({"x", "y"});
    // set_items must stay silent: an owner that calls it from inside the report would otherwise be
    // called again without end.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(editor->items(), (QStringList{"x", "y"}));
    EXPECT_EQ(editor->shown_items(), (QStringList{"x", "y"}));
    editor->set_items({});
    EXPECT_TRUE(shows_none(editor.get()));
}

// A refused save puts the stored list back from inside the report: the added row is not added
// again on top of it.
TEST_F(ListEditorTest, TheOwnerMayPutOtherItemsBackWhileReported)
{
    // Declared empty first so that the callback can capture the pointer by reference and reach the
    // editor once it has been assigned.
    std::unique_ptr<ListEditor> editor;
    editor = std::make_unique<ListEditor>("T", QStringList{"a"}, [&](const QStringList& list) {
        reports.push_back(list);
        editor->set_items({"a"});
    });
    // Return reports {"a", "b"}, the callback sets {"a"} again, and only then does the editor's
    // own code resume. It has to notice the change and not append a row for "b".
    type_and_press_return(editor->input(), "b");
    // Exactly one report also shows that the nested set_items did not trigger another.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(editor->items(), QStringList{"a"});
    EXPECT_EQ(editor->shown_items(), QStringList{"a"});
}

TEST_F(ListEditorTest, InfoDotOnlyWithInfoText)
{
    // The temporary editor lives until the end of this full expression, so its children can still
    // be searched.
    EXPECT_EQ(make({})->findChildren<InfoDot*>().size(), 0);
    auto with_info = make({}, true, "Why this list exists");
    ASSERT_EQ(with_info->findChildren<InfoDot*>().size(), 1);
    EXPECT_EQ(with_info->findChild<InfoDot*>()->popup()->text(), "Why this list exists");
}

TEST_F(ListEditorTest, OwnerMayDestroyTheEditorFromTheCallback)
{
    std::unique_ptr<ListEditor> editor;
    editor = std::make_unique<ListEditor>("T", QStringList{"a"}, [&](const QStringList& list) {
        reports.push_back(list);
        // This destroys the editor while its own removal code is still on the call stack, so that
        // code may not touch a member after reporting. The list is recorded first because the
        // callback itself may go with the editor.
        editor.reset();
    });
    editor->show();
    // make() is not used here, so the test shows the editor itself; click_remove needs pills that
    // have been laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
    // Safe to pass a pointer that dies during the call: click_remove does not use the editor again
    // after processEvents, where the removal runs.
    click_remove(editor.get(), 0);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(editor, nullptr);
    flush_deferred_deletes();
}

TEST_F(ListEditorTest, TabReachesThePillsArrowsChooseOneAndDeleteRemovesIt)
{
    // Adding the widgets to the layout makes the window their parent, so it deletes them when the
    // test ends.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QLineEdit;
    layout->addWidget(before);
    auto* editor = new ListEditor(
        "Senders", {"a", "b", "c"}, [this](const QStringList& list) { reports.push_back(list); }, "Add…", true,
        "Why this list exists");
    layout->addWidget(editor);
    window.show();
    window.activateWindow();
    // hasFocus is true only in the active window, so without activation the focus checks below
    // would fail whatever the editor did.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Named for assistive technology after the list's title, the input with the explanation.
    EXPECT_EQ(editor->pills()->accessibleName(), "Senders");
    EXPECT_EQ(editor->input()->accessibleName(), "Senders");
    EXPECT_EQ(editor->input()->accessibleDescription(), "Why this list exists");
    EXPECT_EQ(editor->findChild<InfoDot*>()->accessibleName(), "About Senders");

    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    // The first Tab moved the focus to the info dot, so this key goes to whichever widget has the
    // focus now and no longer to `before`.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(editor->pills()->hasFocus()) << "after the info dot, the pills";
    // The focus arrives with "a" as the starting point, so one Down chooses "b", and Delete leaves
    // {"a", "c"}.
    QTest::keyClick(editor->pills(), Qt::Key_Down);
    QTest::keyClick(editor->pills(), Qt::Key_Delete);
    QCoreApplication::processEvents();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (QStringList{"a", "c"}));
    EXPECT_TRUE(editor->pills()->hasFocus());
    EXPECT_EQ(editor->pills()->currentIndex().data().toString(), "c") << "the next pill is the one chosen now";

    // Each key once the removal before it is done, as keys typed one after the other arrive.
    QTest::keyClick(editor->pills(), Qt::Key_Backspace);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.back(), (QStringList{"a"}));
    // "c" was the last row, so no next pill existed after Backspace. The choice has to fall back
    // to "a" for this Delete to remove anything.
    QTest::keyClick(editor->pills(), Qt::Key_Delete);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.back(), QStringList{});
    EXPECT_TRUE(editor->input()->hasFocus()) << "with the last pill gone, the focus moves on to the input";
}

// One chip editor serves every page; pages differ only in the placeholder and the validator.
struct ChipEditorKind {
    // Becomes part of the test name, so it has to be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A factory and not a ready editor: the parameters are set up outside the test bodies, while a
    // widget needs a running QApplication and each test wants a fresh one.
    std::function<std::unique_ptr<ChipEditor>(const QStringList&, ChipEditor::OnChange)> make;
    const char* placeholder;
};

// googletest finds this through the namespace of the struct and uses it to print the parameter;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const ChipEditorKind& kind, std::ostream* os)
{
    *os << kind.name;
}

class ChipEditorTest : public ::testing::TestWithParam<ChipEditorKind> {
protected:
    // GetParam is valid only inside a parameterised test, so this helper cannot move to a plain
    // fixture.
    std::unique_ptr<ChipEditor> make(const QStringList& items)
    {
        return GetParam().make(items, [this](const QStringList& list) { reports.push_back(list); });
    }

    std::vector<QStringList> reports;
};

TEST_P(ChipEditorTest, AddCollapsesSpaceAndIgnoresCaseForRepeats)
{
    auto editor = make({});
    EXPECT_EQ(editor->input()->placeholderText(), GetParam().placeholder);

    type_and_press_return(editor->input(), "  big   order ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), QStringList{"big order"});
    EXPECT_EQ(editor->input()->text(), "");

    editor->input()->setText("BIG ORDER");
    // "BIG ORDER" matches "big order" because the comparison ignores case here, unlike in the list
    // editor, where "abc" and "ABC" are two entries.
    add_button(editor.get())->click();
    EXPECT_EQ(reports.size(), 1u) << "a repeat in other letter case is not added";
    EXPECT_EQ(editor->input()->text(), "") << "but it clears the input";
    EXPECT_EQ(pill_texts(editor.get()), QStringList{"big order"});
    EXPECT_EQ(editor->flow()->count(), 1);
}

// One of the two kinds has a validator that accepts everything, so it must be the editor itself
// that refuses blank text.
TEST_P(ChipEditorTest, BlankInputIsIgnoredAndKept)
{
    auto editor = make({});
    type_and_press_return(editor->input(), " \t ");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(editor->input()->text(), " \t ");
}

TEST_P(ChipEditorTest, RemoveDropsEveryExactlyEqualItem)
{
    // Items from the owner are shown as given, repeats and all.
    auto editor = make({"x", "X", "x", "y"});
    EXPECT_EQ(pill_texts(editor.get()), (QStringList{"x", "X", "x", "y"}));
    // Removal goes by value, not by position: clicking the first "x" drops entries 0 and 2. The
    // match is exact, so "X" stays, although adding would treat it as a repeat of "x".
    remove_button(editor.get(), 0)->click();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (QStringList{"X", "y"}));
    EXPECT_EQ(pill_texts(editor.get()), (QStringList{"X", "y"}));
    EXPECT_EQ(editor->flow()->count(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChipEditorTest,
    ::testing::Values(
        ChipEditorKind{"DefaultPlaceholder",
                       [](const QStringList& items, ChipEditor::OnChange on_change) {
                           // No placeholder is passed, so this kind checks the constructor's
                           // default text.
                           return std::make_unique<ChipEditor>(items, std::move(on_change));
                       },
                       "Add item…"},
        ChipEditorKind{"OwnPlaceholderAndAnAcceptingValidator",
                       [](const QStringList& items, ChipEditor::OnChange on_change) {
                           return std::make_unique<ChipEditor>(items, std::move(on_change), "Add keyword or phrase…",
                                                               [](const QString&) { return true; });
                       },
                       "Add keyword or phrase…"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipEditor, ValidatorRejectionSelectsTheInputAndAddsNothing)
{
    // Both lists are declared before the editor because its callbacks refer to them; locals are
    // destroyed in reverse order, so the editor goes first.
    std::vector<QStringList> reports;
    QStringList validated;
    ChipEditor editor({}, [&](const QStringList& list) { reports.push_back(list); }, "e.g. someone@example.com",
                      [&](const QString& value) {
                          // Recorded before the verdict, so refused values are listed as well.
                          validated << value;
                          return value.contains('@');
                      });
    type_and_press_return(editor.input(), " not an address ");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(editor.input()->text(), " not an address ");
    // The whole raw text is selected, outer spaces included, so the next key typed replaces it.
    EXPECT_EQ(editor.input()->selectedText(), " not an address ");

    type_and_press_return(editor.input(), " a@b.example ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), QStringList{"a@b.example"});
    EXPECT_EQ(validated, (QStringList{"not an address", "a@b.example"})) << "the validator sees the normalised text";
}

TEST(ChipEditor, RemoveButtonsSayWhatTheyRemoveAndTheKeyboardStaysAmongTheChips)
{
    std::vector<QStringList> reports;
    ChipEditor editor({"unsubscribe", "newsletter"}, [&](const QStringList& list) { reports.push_back(list); });
    editor.describe("Trigger phrases", "Checked against subject and body.");
    EXPECT_EQ(editor.input()->accessibleName(), "Trigger phrases");
    EXPECT_EQ(editor.input()->accessibleDescription(), "Checked against subject and body.");
    EXPECT_EQ(add_button(&editor)->accessibleDescription(), "Add to Trigger phrases");
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));

    QPushButton* first = remove_button(&editor, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->accessibleName(), "Remove unsubscribe");
    first->setFocus();
    QTest::keyClick(first, Qt::Key_Space);
    // No event processing is needed before this check: the chip editor reports within the key
    // click, while the list editor waits until the click has been delivered.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), QStringList{"newsletter"});
    // Looked up afresh, because `first` belongs to the chip that was just removed and must not be
    // used again.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->accessibleName(), "Remove newsletter") << "the chip now in its place has the focus";

    QTest::keyClick(focus, Qt::Key_Space);
    EXPECT_EQ(reports.back(), QStringList{});
    EXPECT_TRUE(editor.input()->hasFocus()) << "after the last chip, the input";
    flush_deferred_deletes();
}

TEST(ChipEditor, SetItemsShowsTheGivenListWithoutReporting)
{
    std::vector<QStringList> reports;
    ChipEditor editor({"a", "b"}, [&](const QStringList& list) { reports.push_back(list); });
    EXPECT_EQ(editor.findChildren<Chip*>().size(), 2);
    editor.set_items({"c"});
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(editor.items(), QStringList{"c"});
    // The old chips may still be children at this point; pill_texts flushes them before it
    // collects the texts.
    EXPECT_EQ(pill_texts(&editor), QStringList{"c"});
    EXPECT_EQ(editor.flow()->count(), 1);
}

// Fixed-size widgets stand in for chips so the arithmetic is exact.
class FlowLayoutTest : public ::testing::Test {
protected:
    // The layout installs itself on `host`, which must not have one already. Horizontal and
    // vertical gaps are both 8, the number used in the expected positions.
    FlowLayout* fill(int margin, const std::vector<QSize>& sizes)
    {
        auto* layout = new FlowLayout(&host, margin, 8, 8);
        for (const QSize& size : sizes) {
            auto* w = new QWidget(&host);
            w->setFixedSize(size);
            layout->addWidget(w);
            widgets.push_back(w);
        }
        return layout;
    }

    std::vector<QPoint> positions() const
    {
        std::vector<QPoint> out;
        for (auto* w : widgets) out.push_back(w->geometry().topLeft());
        return out;
    }

    QWidget host;
    // Plain pointers in the order of creation; `host` owns the widgets as their parent.
    std::vector<QWidget*> widgets;
};

struct FlowCase {
    const char* name;
    int margin;
    std::vector<QSize> sizes;
    // The full width given to the layout, margins included; `expected_height` includes the margins
    // too.
    int width;
    int expected_height;
    std::vector<QPoint> expected_positions;
};

TEST_F(FlowLayoutTest, WrapsAndReportsTheHeightUsed)
{
    const QSize chip(50, 20);
    // The boundary is inclusive: 50 + 8 + 50 = 108 fits a width of 108 and wraps at 107. With
    // margin 5, a width of 118 leaves the same 108 for chips, and the second line starts at 5 + 20
    // + 8 = 33.
    const FlowCase cases[] = {
        // Two chips fit a line (50 + 8 + 50 <= 120), so five take three lines.
        {"five chips, two per line", 0, {chip, chip, chip, chip, chip}, 120, 3 * 20 + 2 * 8,
         {{0, 0}, {58, 0}, {0, 28}, {58, 28}, {0, 56}}},
        {"exact fit at the right edge", 0, {chip, chip}, 108, 20, {{0, 0}, {58, 0}}},
        {"one pixel short wraps", 0, {chip, chip}, 107, 48, {{0, 0}, {0, 28}}},
        {"margin on every side", 5, {chip, chip, chip}, 118, 5 + 20 + 8 + 20 + 5, {{5, 5}, {63, 5}, {5, 33}}},
        {"line height is the tallest item", 0, {{50, 30}, chip, chip}, 120, 30 + 8 + 20, {{0, 0}, {58, 0}, {0, 38}}},
        {"an over-wide item stands alone", 0, {{200, 20}, chip}, 120, 48, {{0, 0}, {0, 28}}},
        {"over-wide item after others wraps", 0, {chip, {200, 20}}, 120, 48, {{0, 0}, {0, 28}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Deleting a layout does not delete the widgets it manages, so they go first and by hand.
        // `host` then needs its old layout removed before fill() can install another; on the first
        // pass that pointer is null, which delete accepts.
        for (auto* w : widgets) delete w;
        widgets.clear();
        delete host.layout();
        FlowLayout* layout = fill(row.margin, row.sizes);

        const auto before = positions();
        EXPECT_EQ(layout->heightForWidth(row.width), row.expected_height);
        EXPECT_EQ(positions(), before) << "measuring moves nothing";

        // Called directly on the layout, so neither a shown window nor an event loop is needed to
        // place the widgets.
        layout->setGeometry(QRect(0, 0, row.width, row.expected_height));
        EXPECT_EQ(positions(), row.expected_positions);
        // Wrapping moves items but does not shrink them: the 200 pixel item keeps its width in a
        // 120 pixel layout.
        for (size_t i = 0; i < widgets.size(); ++i) EXPECT_EQ(widgets[i]->size(), row.sizes[i]);
    }
}

TEST_F(FlowLayoutTest, PlacesRelativeToTheGivenRectangle)
{
    FlowLayout* layout = fill(0, {{50, 20}, {50, 20}, {50, 20}});
    layout->setGeometry(QRect(10, 100, 120, 48));
    // The earlier offsets (58, 0) and (0, 28) are added to the corner (10, 100), which gives (68,
    // 100) and (10, 128).
    EXPECT_EQ(positions(), (std::vector<QPoint>{{10, 100}, {68, 100}, {10, 128}}));
}

TEST_F(FlowLayoutTest, ItemAccessAndSizes)
{
    FlowLayout* layout = fill(4, {{50, 20}, {30, 40}});
    EXPECT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(1)->widget(), widgets[1]);
    // Null past either end is how Qt's own layout code recognises that there are no more items.
    EXPECT_EQ(layout->itemAt(2), nullptr);
    EXPECT_EQ(layout->itemAt(-1), nullptr);
    EXPECT_EQ(layout->takeAt(5), nullptr);
    EXPECT_TRUE(layout->hasHeightForWidth());
    EXPECT_EQ(layout->expandingDirections(), Qt::Orientations());
    // The widest item (50) and the tallest (40) are different widgets; each maximum is taken
    // separately, then 4 is added on both sides.
    EXPECT_EQ(layout->minimumSize(), QSize(50 + 8, 40 + 8));
    EXPECT_EQ(layout->sizeHint(), layout->minimumSize());

    QLayoutItem* taken = layout->takeAt(0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->widget(), widgets[0]);
    EXPECT_EQ(layout->count(), 1);
    // takeAt hands the item over to the caller. Deleting it leaves the widget alone, which still
    // belongs to `host`.
    delete taken;
}

TEST(FlowLayoutInEditor, ChipAreaHeightFollowsItsWidth)
{
    // The empty callback is enough, because nothing in this test changes the list.
    ChipEditor editor({"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}, {});
    editor.resize(600, 200);
    const int wide = editor.flow()->heightForWidth(600);
    const int narrow = editor.flow()->heightForWidth(120);
    // Only the order of the two heights is checked, since the size of real chips depends on the
    // font and style in use.
    EXPECT_GT(narrow, wide);
}

}  // namespace
}  // namespace sortwell::ui
