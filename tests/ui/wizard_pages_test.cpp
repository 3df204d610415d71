// The setup wizard's pages on their own: the window's size for a screen, the avatar initials,
// the Azure ids' checks, choosing the inbox, the team list and its summary, and every page
// change opening the new page at its top.

#include "ui/wizard/wizard_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/state_env.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/azure_setup_page.h"
#include "ui/wizard/finish_page.h"
#include "ui/wizard/inbox_option_card.h"
#include "ui/wizard/inbox_selection_page.h"
#include "ui/wizard/team_member_row.h"
#include "ui/wizard/team_setup_page.h"
#include "ui/wizard_fakes.h"

namespace sortwell::ui {
namespace {

using test::BoxAnswerer;
using test::FakeWizardServices;

// Two well-formed ids of 36 characters, hyphens included. The rows below build their bad inputs
// from these, so a row fails for the one thing it changes.
const QString CLIENT = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString TENANT = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// The expected sizes fit a rule of 48 pixels less than the screen each way, then clamped to
// 520..920 wide and 420..640 high. For 800x500 that gives 752x452. For 500x900 the width 452 is
// raised to 520 and the height 852 is cut to 640. With no screen the upper limits are expected.
TEST(WizardWindowSize, FollowsTheScreenWithinItsLimits)
{
    struct Row {
        const char* name;
        std::optional<QSize> available;
        QSize expected;
    };
    const Row rows[] = {
        {"small laptop", QSize(800, 500), QSize(752, 452)},
        {"large screen", QSize(2560, 1400), QSize(920, 640)},
        {"narrow screen", QSize(500, 900), QSize(520, 640)},
        {"tiny screen", QSize(300, 200), QSize(520, 420)},
        {"just at the limits", QSize(968, 688), QSize(920, 640)},
        {"no screen known", std::nullopt, QSize(920, 640)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wizard_window_size(row.available), row.expected);
    }
}

// Words are separated by runs of blanks, tabs included, and an apostrophe does not start a new
// word: "  dan \t  o'neil " gives "DO". The script letter row needs two QChars for its first
// character, so code that took a single QChar would return half a surrogate pair.
TEST(WizardInitials, FirstLetterOfTheFirstTwoWords)
{
    struct Row {
        const char* name;
        QString input;
        QString expected;
    };
    const Row rows[] = {
        {"two words", QStringLiteral("amy baker"), QStringLiteral("AB")},
        {"three words use the first two", QStringLiteral("Mary Jane Watson"), QStringLiteral("MJ")},
        {"one word", QStringLiteral("cara"), QStringLiteral("C")},
        {"blanks around and between", QStringLiteral("  dan \t  o'neil "), QStringLiteral("DO")},
        {"no word", QStringLiteral("   "), QStringLiteral("?")},
        {"empty", QString(), QStringLiteral("?")},
        {"accented", QStringLiteral("émile zola"), QStringLiteral("ÉZ")},
        {"a character outside the basic plane stays whole", QStringLiteral("\U0001D49C bc"),
         QStringLiteral("\U0001D49C") + QStringLiteral("B")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(initials(row.input), row.expected);
    }
}

// Base for the page tests. GoogleTest builds a new fixture for each test, so the context and the
// recorded boxes start fresh per test, but the rows of a table inside one test share them and must
// reset what they check.
class WizardPageTest : public testing::DataDirTest {
protected:
    // Runs while the fixture's members still exist, so background tasks can finish and deferred
    // deletions can happen before the context is destroyed. The wait gives up after ten seconds,
    // and its result does not fail the test.
    void TearDown() override
    {
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000);
        test::flush_deferred_deletes();
    }

    // Pages are built on this object and write accepted answers into its data, which is where the
    // tests read the result of a validation.
    WizardContext context;
    // Records each message box in seen, with title, text and icon, so validate_page can return
    // without a user and the test can check what was reported.
    BoxAnswerer boxes;
};

// Presence is checked before form, and the client before the tenant, so a row with several
// mistakes expects the box for the earliest one. The accepted row has an upper-case tenant and
// expects it stored in upper case: only the surrounding blanks go.
TEST_F(WizardPageTest, AzureIdsAreCheckedInOrderAndStoredTrimmed)
{
    struct Row {
        const char* name;
        QString client;
        QString tenant;
        QString box;  // empty: accepted
    };
    const QString bad_letter = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950g");
    // Guards the test data: the length is right, so this id can be refused only for its final g,
    // not for being too short or too long.
    ASSERT_EQ(bad_letter.size(), 36);
    const Row rows[] = {
        {"blanks around are trimmed", QStringLiteral("  ") + CLIENT + QStringLiteral(" \t"), TENANT.toUpper(), {}},
        {"client missing", QStringLiteral("   "), TENANT, QStringLiteral("Azure details required")},
        {"tenant missing", CLIENT, QString(), QStringLiteral("Azure details required")},
        {"both missing and one bad: presence first", QString(), QStringLiteral("nonsense"),
         QStringLiteral("Azure details required")},
        {"a letter outside a to f", bad_letter, TENANT, QStringLiteral("Invalid Client ID")},
        {"client without hyphens", QString(CLIENT).remove(QLatin1Char('-')), TENANT,
         QStringLiteral("Invalid Client ID")},
        {"both bad: client first", QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("Invalid Client ID")},
        {"bad tenant", CLIENT, TENANT + QStringLiteral("0"), QStringLiteral("Invalid Tenant ID")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes.seen.clear();
        // A marker that no input uses. Finding it afterwards proves the page left the stored value
        // alone, and it must be set again per row because the accepted row overwrites it.
        context.data.azure_client_id = "stored-before";
        context.data.azure_tenant_id = "stored-before";
        // A new page per row, so no text from the previous row is left in its inputs.
        AzureSetupPage page(context);
        page.client_id_input()->setText(row.client);
        page.tenant_id_input()->setText(row.tenant);
        const bool ok = page.validate_page();
        EXPECT_EQ(ok, row.box.isEmpty());
        if (row.box.isEmpty()) {
            EXPECT_TRUE(boxes.seen.empty());
            EXPECT_EQ(context.data.azure_client_id, row.client.trimmed().toStdString());
            EXPECT_EQ(context.data.azure_tenant_id, row.tenant.trimmed().toStdString());
        } else {
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title, row.box);
            EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
            // This matters most in the bad tenant row: the client there is valid, yet it must not
            // be stored, so both ids have to pass before either is written.
            EXPECT_EQ(context.data.azure_client_id, "stored-before") << "a refused id is not stored";
        }
    }
    // The messages themselves.
    AzureSetupPage page(context);
    boxes.seen.clear();
    // An empty client is enough for the first message whatever the tenant holds, since presence is
    // checked first.
    page.client_id_input()->clear();
    (void)page.validate_page();
    page.client_id_input()->setText(QStringLiteral("x"));
    page.tenant_id_input()->setText(TENANT);
    (void)page.validate_page();
    // The client must be valid here, or the check would stop at it and never reach the tenant's
    // message.
    page.client_id_input()->setText(CLIENT);
    page.tenant_id_input()->setText(QStringLiteral("y"));
    (void)page.validate_page();
    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(boxes.seen[0].text,
              QStringLiteral("Please enter both the Application (client) ID and Directory (tenant) ID."));
    EXPECT_EQ(boxes.seen[1].text, QStringLiteral("Application (client) ID must be a valid GUID."));
    EXPECT_EQ(boxes.seen[2].text, QStringLiteral("Directory (tenant) ID must be a valid GUID."));
}

class InboxPageTest : public WizardPageTest {
protected:
    // The fake is declared further down, but its default initializer runs before this body, so it
    // can be used here. The first address has mixed case so that tests can tell matching without
    // regard to case from storing the address as the mailbox spells it.
    InboxPageTest()
    {
        fake->mailboxes = {{"Your inbox", "Owner@Contoso.example", "Your main mailbox"},
                           {"Shared inbox", "help@contoso.example", "Shared team mailbox"}};
        context.services = fake;
        context.access_token = "token";
    }

    // Enters the page and waits for its choices.
    void enter(InboxSelectionPage& page)
    {
        page.on_enter();
        // A failed ASSERT leaves only this helper and the calling test carries on, so callers
        // check the number of cards before they index into them.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 10000));
    }

    // One flag per card, in card order, so a single comparison checks both which card is chosen
    // and that the others are not.
    static std::vector<bool> highlighted(const InboxSelectionPage& page)
    {
        std::vector<bool> out;
        for (InboxOptionCard* card : page.cards()) out.push_back(card->is_selected());
        return out;
    }

    std::shared_ptr<FakeWizardServices> fake = std::make_shared<FakeWizardServices>();
};

// The stored inbox comes before the signed-in address. In the third row the stored address matches
// no card, and it goes to the manual input rather than falling back to the owner's card, though
// that card would match.
TEST_F(InboxPageTest, PreselectsTheStoredOrSignedInAddressIgnoringCaseAndBlanks)
{
    struct Row {
        const char* name;
        std::string shared_inbox;
        std::string signed_in;
        std::vector<bool> highlighted;
        QString typed;
    };
    const Row rows[] = {
        {"signed-in address matches a card", "", " owner@contoso.EXAMPLE ", {true, false}, {}},
        {"stored inbox wins over the account", "HELP@contoso.example", "owner@contoso.example", {false, true}, {}},
        {"no card matches: typed in", "sales@contoso.example", "owner@contoso.example", {false, false},
         QStringLiteral("sales@contoso.example")},
        {"nothing known", "", "", {false, false}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.data.shared_inbox = row.shared_inbox;
        context.data.signed_in_email = row.signed_in;
        // Built after the row's data is set and then entered, so the preselection comes from this
        // row's addresses alone.
        InboxSelectionPage page(context);
        enter(page);
        EXPECT_EQ(fake->mailbox_token(), "token");
        ASSERT_EQ(page.cards().size(), 2u);
        EXPECT_EQ(page.cards()[0]->objectName(), QStringLiteral("inboxOptionCard"));
        EXPECT_EQ(highlighted(page), row.highlighted);
        // Rows that expect nothing typed hold a null QString, which compares equal to the input's
        // empty text.
        EXPECT_EQ(page.manual_input()->text(), row.typed);
    }
}

// The card choice and the typed text exclude each other: whichever the user touched last is what
// validation stores. The steps build on one another, since each starts from the choice the
// previous one left.
TEST_F(InboxPageTest, ACardThenATypedAddressTakesTheTypedOne)
{
    InboxSelectionPage page(context);
    enter(page);

    QTest::mouseClick(page.cards()[1], Qt::LeftButton);
    EXPECT_EQ(highlighted(page), (std::vector<bool>{false, true}));
    ASSERT_TRUE(page.validate_page());
    EXPECT_EQ(context.data.shared_inbox, "help@contoso.example");

    page.manual_input()->setFocus();
    // Real key events are sent, as from a user, so textEdited is emitted as well; setText would
    // emit only textChanged. The blanks around the address must be gone once it is stored.
    QTest::keyClicks(page.manual_input(), QStringLiteral("  team@contoso.example "));
    EXPECT_EQ(highlighted(page), (std::vector<bool>{false, false})) << "typing clears the card choice";
    ASSERT_TRUE(page.validate_page());
    EXPECT_EQ(context.data.shared_inbox, "team@contoso.example");
    EXPECT_TRUE(boxes.seen.empty());

    // Clicking a card again clears what was typed.
    QTest::mouseClick(page.cards()[0], Qt::LeftButton);
    EXPECT_TRUE(page.manual_input()->text().isEmpty());
    ASSERT_TRUE(page.validate_page());
    // Stored as the mailbox spells it, capitals included: ignoring case applies to matching, not
    // to the saved value.
    EXPECT_EQ(context.data.shared_inbox, "Owner@Contoso.example");

    // A typed address must be an address, even when a card was chosen before.
    page.manual_input()->clear();
    QTest::keyClicks(page.manual_input(), QStringLiteral("team at contoso"));
    EXPECT_FALSE(page.validate_page());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, QStringLiteral("Invalid inbox"));
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Please choose or enter a valid inbox."));
    // The address accepted in the previous step is still stored, so a refused entry does not
    // overwrite it.
    EXPECT_EQ(context.data.shared_inbox, "Owner@Contoso.example");
}

TEST_F(InboxPageTest, WithoutATokenOrAnAnswerTheUserTypesTheInbox)
{
    // With no token the page finishes entering without calling the service, so the wait in enter
    // still ends, with no cards to choose from.
    context.access_token.reset();
    InboxSelectionPage page(context);
    enter(page);
    EXPECT_EQ(fake->mailbox_calls, 0) << "nothing to ask without a sign-in";
    EXPECT_TRUE(page.cards().empty());
    EXPECT_FALSE(page.validate_page());
    EXPECT_EQ(boxes.titles(), QStringList{QStringLiteral("Invalid inbox")});

    // The choices are shown as text, whatever the server sent.
    context.access_token = "token";
    fake->mailboxes = {{"<b>Your inbox</b>", "<i>x</i>@contoso.example", "Your main mailbox"}};
    // Entering the same page a second time must load the choices anew: it had no cards before, and
    // now has the one from the replaced list.
    enter(page);
    ASSERT_EQ(page.cards().size(), 1u);
    auto* email = page.cards()[0]->findChild<QLabel*>(QStringLiteral("inboxCardEmail"));
    ASSERT_NE(email, nullptr);
    // The format has to be checked as well as the text. QLabel's default format detects and
    // renders tags, while text() returns the raw string either way, so the next check alone would
    // not notice rendered markup.
    EXPECT_EQ(email->textFormat(), Qt::PlainText);
    EXPECT_EQ(email->text(), QStringLiteral("<i>x</i>@contoso.example"));
}

class TeamPageTest : public WizardPageTest {
protected:
    void add(TeamSetupPage& page, const QString& name, const QString& email, bool active = true)
    {
        page.name_input()->setText(name);
        page.email_input()->setText(email);
        // The switch is clicked only when its state differs from the wanted one, because a click
        // toggles it. The caller can therefore ask for a state without knowing what the last add
        // left behind.
        if (page.active_switch()->isChecked() != active) QTest::mouseClick(page.active_switch(), Qt::LeftButton);
        page.add_button()->click();
    }

    // Finds rows by object name among the page's children. A row waiting for deferred deletion is
    // still a child, so call flush_deferred_deletes first when the count or the indexes matter.
    static QList<TeamMemberRow*> rows(const TeamSetupPage& page)
    {
        return page.findChildren<TeamMemberRow*>(QStringLiteral("teamMemberRow"));
    }
};

// Refused entries come first, while the list is still empty, so an empty team list after each one
// proves that nothing was added.
TEST_F(TeamPageTest, AddChecksNameAndAddressThenResetsTheEntry)
{
    TeamSetupPage page(context);
    page.on_enter();
    ASSERT_NE(page.findChild<QLabel*>(QStringLiteral("teamEmpty")), nullptr);
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("teamEmpty"))->text(), QStringLiteral("No team members added yet"));

    struct Row {
        const char* name;
        QString person;
        QString email;
        QString box;
        QString text;
    };
    const Row refused[] = {
        {"blank name", QStringLiteral("   "), QStringLiteral("amy@contoso.example"), QStringLiteral("Name required"),
         QStringLiteral("Please enter a name.")},
        {"no address", QStringLiteral("Amy"), QString(), QStringLiteral("Invalid email"),
         QStringLiteral("Please enter a valid email address.")},
        {"address without a dot after @", QStringLiteral("Amy"), QStringLiteral("amy@contoso"),
         QStringLiteral("Invalid email"), QStringLiteral("Please enter a valid email address.")},
        {"address with a blank", QStringLiteral("Amy"), QStringLiteral("amy baker@contoso.example"),
         QStringLiteral("Invalid email"), QStringLiteral("Please enter a valid email address.")},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        // Cleared per row so that exactly one box can be expected from each refused entry.
        boxes.seen.clear();
        add(page, row.person, row.email);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, row.box);
        EXPECT_EQ(boxes.seen[0].text, row.text);
        EXPECT_TRUE(context.data.team_members.empty());
        EXPECT_EQ(page.name_input()->text(), row.person) << "a refused entry stays for correcting";
    }

    boxes.seen.clear();
    add(page, QStringLiteral("  Amy Baker "), QStringLiteral(" amy@contoso.example "));
    add(page, QStringLiteral("Ben"), QStringLiteral("ben@contoso.example"), false);
    add(page, QStringLiteral("Ben"), QStringLiteral("ben@contoso.example"));  // duplicates are accepted
    EXPECT_TRUE(boxes.seen.empty());
    ASSERT_EQ(context.data.team_members.size(), 3u);
    EXPECT_EQ(context.data.team_members[0].name, "Amy Baker");
    EXPECT_EQ(context.data.team_members[0].email, "amy@contoso.example");
    EXPECT_TRUE(context.data.team_members[0].active);
    EXPECT_FALSE(context.data.team_members[1].active);
    EXPECT_TRUE(page.name_input()->text().isEmpty());
    EXPECT_TRUE(page.email_input()->text().isEmpty());
    EXPECT_TRUE(page.active_switch()->isChecked()) << "the switch is on again after adding";

    // Widgets removed with a deferred delete remain children until this runs. Without it the
    // lookups below could still find the "teamEmpty" label, which should be gone once someone is
    // listed.
    test::flush_deferred_deletes();
    const auto shown = rows(page);
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("teamEmpty")), nullptr);
    EXPECT_EQ(shown[0]->findChild<QLabel*>(QStringLiteral("teamAvatar"))->text(), QStringLiteral("AB"));
    auto* active_pill = shown[0]->findChild<QLabel*>(QStringLiteral("teamStatusPill"));
    auto* inactive_pill = shown[1]->findChild<QLabel*>(QStringLiteral("teamStatusPill"));
    EXPECT_EQ(active_pill->text(), QStringLiteral("Active now"));
    // A property that was never set reads as an invalid QVariant, whose toBool is false, so this
    // holds whether the pill sets it to false or leaves it out.
    EXPECT_FALSE(active_pill->property("inactive").toBool());
    EXPECT_EQ(inactive_pill->text(), QStringLiteral("Not active yet"));
    EXPECT_TRUE(inactive_pill->property("inactive").toBool());
}

// The middle of three rows is removed, so taking the wrong one would show: Amy and Cara must
// remain, in that order, both in the stored data and in the rows on the page.
TEST_F(TeamPageTest, RemoveTakesThatRowAndTheListIsRequired)
{
    TeamSetupPage page(context);
    EXPECT_FALSE(page.validate_page());
    EXPECT_EQ(boxes.titles(), QStringList{QStringLiteral("Add at least one person")});
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Please add at least one team member before continuing."));

    add(page, QStringLiteral("Amy"), QStringLiteral("amy@contoso.example"));
    add(page, QStringLiteral("<b>Ben</b>"), QStringLiteral("ben@contoso.example"));
    add(page, QStringLiteral("Cara"), QStringLiteral("cara@contoso.example"));
    test::flush_deferred_deletes();
    ASSERT_EQ(rows(page).size(), 3);
    auto* typed_name = rows(page)[1]->findChild<QLabel*>(QStringLiteral("teamName"));
    // Names typed by the user must appear literally, so the tags in the second name are expected
    // as plain characters.
    EXPECT_EQ(typed_name->textFormat(), Qt::PlainText);
    EXPECT_EQ(typed_name->text(), QStringLiteral("<b>Ben</b>"));

    rows(page)[1]->remove_button()->click();
    test::flush_deferred_deletes();
    ASSERT_EQ(context.data.team_members.size(), 2u);
    EXPECT_EQ(context.data.team_members[0].name, "Amy");
    EXPECT_EQ(context.data.team_members[1].name, "Cara");
    ASSERT_EQ(rows(page).size(), 2);
    EXPECT_EQ(rows(page)[1]->findChild<QLabel*>(QStringLiteral("teamName"))->text(), QStringLiteral("Cara"));
    EXPECT_TRUE(page.validate_page());

    rows(page)[0]->remove_button()->click();
    // The rows are looked up again after the first click, with no flush in between, so a removed
    // row may still be found at the front. Taking the last one reaches Cara rather than a row
    // already on its way out.
    rows(page).constLast()->remove_button()->click();
    test::flush_deferred_deletes();
    EXPECT_TRUE(context.data.team_members.empty());
    EXPECT_NE(page.findChild<QLabel*>(QStringLiteral("teamEmpty")), nullptr);
}

// Ben is inactive, so he counts among the 3 people but not among the 2 active. The whole text is
// compared, down to the typographic apostrophe in the first sentence and the straight one in the
// last.
TEST(WizardFinishSummary, CountsEveryoneButOnlyActivePeopleAsActive)
{
    wizard::WizardData data;
    data.shared_inbox = "help@contoso.example";
    data.team_members = {{"Amy", "amy@contoso.example", true, {}},
                         {"Ben", "ben@contoso.example", false, {}},
                         {"Cara", "cara@contoso.example", true, {}}};
    EXPECT_EQ(finish_summary(data),
              QStringLiteral("You’re all set.\n\nSortwell will manage help@contoso.example\n\n3 people added (2 active "
                             "now)\n\nYou can review everything and turn Test mode off in the main app when you're "
                             "ready to go live."));
}

TEST_F(WizardPageTest, EveryPageChangeOpensTheNewPageAtItsTop)
{
    auto fake = std::make_shared<FakeWizardServices>();
    WizardWindow w(fake, {[](const std::string&) {}});
    // The small laptop size, 752x452, keeps the window low enough for the Azure page to need
    // scrolling, which the checks below depend on.
    w.resize(wizard_window_size(QSize(800, 500)));
    w.show();
    // Visibility and scroll ranges mean something only once the window is on screen, so this comes
    // before any check of buttons or scroll bars.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.step_label()->text(), QStringLiteral("Step 1 of 7"));
    EXPECT_FALSE(w.back_button()->isEnabled());
    EXPECT_TRUE(w.next_button()->isVisible());
    EXPECT_FALSE(w.finish_button()->isVisible());

    w.next_button()->click();
    ASSERT_EQ(w.current_index(), 1);
    EXPECT_EQ(w.step_label()->text(), QStringLiteral("Step 2 of 7"));
    // Lets the pending layout work run, so the scroll bar has its real range before its maximum is
    // read.
    QApplication::processEvents();
    QScrollBar* bar = w.scroll_area(1)->verticalScrollBar();
    // A precondition for the rest: with a maximum of 0 the bar would always read 0, and the checks
    // for the top would pass without proving anything.
    ASSERT_GT(bar->maximum(), 0) << "the Azure page is taller than the window";
    bar->setValue(bar->maximum());

    // Leaving forward and coming back: the page opens at its top again.
    auto* page = static_cast<AzureSetupPage*>(w.page(1));
    // Next validates the page, so both ids must be valid for the step to index 2. Passing also
    // stores them, which the last check of this test uses.
    page->client_id_input()->setText(CLIENT);
    page->tenant_id_input()->setText(TENANT);
    w.next_button()->click();
    ASSERT_EQ(w.current_index(), 2);
    EXPECT_EQ(w.scroll_area(2)->verticalScrollBar()->value(), 0);
    w.back_button()->click();
    ASSERT_EQ(w.current_index(), 1);
    EXPECT_EQ(bar->value(), 0);

    // Back never validates; going back keeps the answers.
    bar->setValue(bar->maximum());
    page->client_id_input()->setText(QStringLiteral("not a guid"));
    w.back_button()->click();
    ASSERT_EQ(w.current_index(), 0);
    // The text just typed would bring up the Invalid Client ID box if Back ran the page's
    // validation, so no box means it did not.
    EXPECT_TRUE(boxes.seen.empty());
    w.next_button()->click();
    EXPECT_EQ(bar->value(), 0);
    // The refused text was never stored, so entering the page puts back the id accepted on the
    // earlier Next and drops what was typed since.
    EXPECT_EQ(page->client_id_input()->text(), CLIENT) << "the page shows the stored answer on entry";
}

}  // namespace
}  // namespace sortwell::ui
