/*
 * Implements three modal dialogs that edit people in the configuration, and the round or glyph
 * swatches two of them use to pick a dot. Each dialog fills itself from data given to its
 * constructor, checks the input and then passes an edit of the document to its apply function.
 * Only a true result closes the dialog as accepted. The add and icon dialogs keep their own copy
 * of the document for lookups such as who already uses a dot, while the edit itself works on the
 * document that the apply function hands in.
 */
#include "ui/views/people_dialogs.h"

#include <array>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

#include "control_panel/people_edits.h"
#include "core/availability.h"
#include "core/config_view.h"
#include "core/text.h"
#include "ui/accessibility.h"
#include "ui/focus_style.h"
#include "ui/message_box.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/ui_platform.h"
#include "ui/widgets/hours_editor.h"
#include "ui/widgets/time_input.h"

namespace sortwell::ui {
namespace {

constexpr int DIALOG_MIN_WIDTH = 520;

// What assistive technology reads for the swatches, in the order of people::DOTS.
constexpr std::array<const char*, 8> DOT_NAMES = {"Red", "Blue", "Green", "Yellow", "Orange", "Purple", "Black", "White"};
// The same index picks a dot and its spoken name, so the lengths must match. Only the count is
// checked here; keeping both lists in the same order is up to whoever edits them.
static_assert(DOT_NAMES.size() == people::DOTS.size());

// Sizes in pixels for one kind of swatch. font_px also decides how the dot is drawn: above 0 the
// button shows the dot character, at 0 it is a filled shape coloured by the style sheet.
struct SwatchMetrics {
    int size;
    int font_px;  // 0: no text (Windows)
    int radius;
};

// Read by both the DotSwatch constructor and swatch_style_sheet(), so a swatch and the sheet of
// its dialog must be given the same use. On Windows the radius is half the size, 21 of 42 or 17 of
// 34, which makes the button a circle.
SwatchMetrics swatch_metrics(SwatchUse use)
{
    const bool windows = is_windows_ui();
    if (use == SwatchUse::choose_icon) return windows ? SwatchMetrics{42, 0, 21} : SwatchMetrics{34, 22, 6};
    return windows ? SwatchMetrics{34, 0, 17} : SwatchMetrics{30, 18, 8};
}

// With autoDefault off, a button does not become the default just by taking the focus. Enter in a
// text field therefore goes to the one button that the dialog marks with setDefault(), which is
// Save.
QPushButton* action_button(const QString& text, const QString& name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// --- swatches -------------------------------------------------------------------------------

DotSwatch::DotSwatch(int index, SwatchUse use, QWidget* parent) : QPushButton(parent), index_(index)
{
    const SwatchMetrics m = swatch_metrics(use);
    // The index is not checked, so it must lie within people::DOTS; the dialogs get it from loops
    // over that array.
    const QString dot = qstr(people::DOTS[static_cast<std::size_t>(index)]);
    setObjectName(QStringLiteral("dotSwatch:%1").arg(index));
    // The style sheet selects on these properties: swatch for the rules shared by all dots,
    // dotIndex for the fill on Windows, and selected for the outline of the chosen one.
    setProperty("swatch", true);
    setProperty("dotIndex", index);
    setProperty("selected", false);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setToolTip(dot);
    // Where the button has no text, the tooltip and the accessible name still tell which dot it
    // is.
    if (m.font_px > 0) setText(dot);
    setFixedSize(m.size, m.size);
    setAccessibleName(QString::fromLatin1(DOT_NAMES[static_cast<std::size_t>(index)]));
    a11y::set_role(this, QAccessible::RadioButton);
    a11y::set_checked(this, false);
}

// The selected property is the only record of the state, and selected() reads it back. The early
// return spares a restyle when nothing changes, so select() can call this on the whole row. No
// signal is sent and nothing is saved from here.
void DotSwatch::set_selected(bool on)
{
    if (selected() == on) return;
    setProperty("selected", on);
    a11y::set_checked(this, on);
    // A dynamic property only restyles after a new polish.
    style()->unpolish(this);
    style()->polish(this);
}

// Returns rules that the dialog appends to its own sheet. The glyph form needs one rule for all
// dots, since the character brings its own look; the Windows form needs one rule per dot for the
// fill.
QString swatch_style_sheet(SwatchUse use)
{
    const SwatchMetrics m = swatch_metrics(use);
    QString sheet;
    if (m.font_px > 0) {
        // The dot character itself, outlined when chosen.
        sheet += QStringLiteral("QPushButton[swatch=\"true\"] { background: transparent; border: none; padding: 0px; "
                                "border-radius: %1px; font-size: %2px; }"
                                "QPushButton[swatch=\"true\"][selected=\"true\"] { border: 1px solid %3; }")
                     .arg(m.radius)
                     .arg(m.font_px)
                     .arg(theme::ink);
        // Returning here keeps the per-colour fills below out of the glyph form.
        return sheet + focus_ring_rule(QStringLiteral("QPushButton[swatch=\"true\"]"));
    }
    // Windows: a round button in the dot's colour.
    for (std::size_t i = 0; i < theme::dot_swatches.size(); ++i) {
        const QLatin1String fill = theme::dot_swatches[i];
        // Each dot is edged in its own fill except the last, which gets a separate outline colour.
        // DOT_NAMES calls the last one White, and both dialogs have a theme::white background,
        // where an edge in the fill colour would hardly show.
        const QLatin1String edge = i + 1 == theme::dot_swatches.size() ? theme::swatch_light_outline : fill;
        // The index goes in first and the two colours after it, so for i = 0 the selector reads
        // dotIndex="0" and %2 and %3 take the fill and the edge.
        sheet += QStringLiteral("QPushButton[dotIndex=\"%1\"] { background: %2; border: 1px solid %3; }").arg(i).arg(fill, edge);
    }
    // A chosen or hovered swatch trades its 1px edge for a 2px one. The fixed size set in the
    // constructor keeps the row from shifting when that happens.
    sheet += QStringLiteral("QPushButton[swatch=\"true\"] { padding: 0px; border-radius: %1px; }"
                            "QPushButton[swatch=\"true\"][selected=\"true\"] { border: 2px solid %2; }"
                            "QPushButton[swatch=\"true\"]:hover { border: 2px solid %3; }")
                 .arg(m.radius)
                 .arg(theme::ink, theme::accent);
    return sheet + focus_ring_rule(QStringLiteral("QPushButton[swatch=\"true\"]"));
}

bool confirm_dot_in_use(QWidget* parent, const std::string& existing_name)
{
    auto box = message_box::create(parent, QStringLiteral("Icon already in use"),
                                   QString::fromStdString(existing_name) +
                                       QStringLiteral(" is already using this icon.\n\nDo you want to use it anyway?"),
                                   QMessageBox::Warning);
    // The text contains a person's name, so it is shown as plain text; otherwise Qt could read
    // characters in the name as markup.
    box->setTextFormat(Qt::PlainText);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
    const int code = message_box::exec(*box);
    // The clicked button decides when there is one, and the result code is used only when there is
    // none. Anything other than Yes counts as a refusal.
    if (QAbstractButton* clicked = box->clickedButton()) return box->standardButton(clicked) == QMessageBox::Yes;
    return code == QMessageBox::Yes;
}

// --- Work hours -----------------------------------------------------------------------------

HoursDialog::HoursDialog(const std::string& person_id, const ojson& person, PeopleApply apply, QWidget* parent)
    : QDialog(parent), person_id_(person_id), apply_(std::move(apply))
{
    setObjectName(QStringLiteral("workHoursDialog"));
    setWindowTitle(QStringLiteral("Work hours"));
    setModal(true);
    setMinimumWidth(DIALOG_MIN_WIDTH);
    setStyleSheet(QStringLiteral("QDialog#workHoursDialog { background: %1; }"
                                 "QLabel#workHoursTitle { font-size: 14px; font-weight: 700; color: %2; }"
                                 "QLabel#workHoursHint { font-size: 13px; color: %3; }")
                      .arg(theme::white, theme::ink, theme::muted));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    // A record without a name is titled by the person's id, so the heading is never left without a
    // subject.
    const std::string name = str_member(person, "name");
    layout->addWidget(plain_label(QStringLiteral("Work hours for ") + QString::fromStdString(name.empty() ? person_id : name),
                                  QStringLiteral("workHoursTitle")));
    layout->addWidget(plain_label(QStringLiteral("Choose when this person's schedule makes them available."),
                                  QStringLiteral("workHoursHint")));

    // Null when the person has no work_hours yet; both times then start from the defaults.
    const ojson* hours = member(person, "work_hours");
    // Reads one time for the editor. Missing, empty and blank values fall back to the default, and
    // other text is trimmed but not checked, so " 09:00 " is shown as "09:00" and a malformed time
    // only comes up in save().
    auto stored = [&](std::string_view key, std::string_view fallback) {
        const std::string text = hours ? trim(str_member(*hours, key)) : std::string();
        return qstr(text.empty() ? fallback : std::string_view(text));
    };
    editor_ = new HoursEditor(QStringLiteral("workHours"), people::schedule_days(person),
                              stored("start", config_keys::DEFAULT_WORK_START), stored("end", config_keys::DEFAULT_WORK_END));
    layout->addWidget(editor_);

    auto* actions = new QHBoxLayout();
    auto* save_button = action_button(QStringLiteral("Save"), QStringLiteral("workHoursSave"));
    save_button->setDefault(true);
    auto* cancel = action_button(QStringLiteral("Cancel"), QStringLiteral("workHoursCancel"));
    actions->addStretch(1);
    actions->addWidget(save_button);
    actions->addWidget(cancel);
    layout->addLayout(actions);
    connect(save_button, &QPushButton::clicked, this, &HoursDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void HoursDialog::save()
{
    // Both times must pass strict_time before anything is applied. On failure the dialog stays
    // open with the entered values, so they can be corrected.
    const HoursEditor::Value value = editor_->value();
    if (!people::strict_time(value.start) || !people::strict_time(value.end)) {
        message_box::information(this, QStringLiteral("Invalid time"), qstr(people::INVALID_TIME));
        return;
    }
    const std::string id = person_id_;
    // The edit captures local variables by reference, so the apply function has to run it before
    // returning and must not keep it for later.
    if (apply_([&](ojson& doc) { people::set_work_hours(doc, id, value.days, value.start, value.end); })) accept();
}

// --- Add person -----------------------------------------------------------------------------

AddPersonDialog::AddPersonDialog(const ojson& doc, PeopleApply apply, QWidget* parent)
    : QDialog(parent), doc_(doc), apply_(std::move(apply))
{
    setObjectName(QStringLiteral("addPersonDialog"));
    setWindowTitle(QStringLiteral("Add person"));
    setModal(true);
    setMinimumWidth(DIALOG_MIN_WIDTH);
    setStyleSheet(QStringLiteral("QDialog#addPersonDialog { background: %1; }"
                                 "QLabel#addPersonTitle { font-size: 16px; font-weight: 700; color: %2; }"
                                 "QLabel#addPersonHint { font-size: 13px; color: %3; }"
                                 "QLabel#addPersonIconHeading { font-size: 13px; font-weight: 700; color: %2; }"
                                 "QLineEdit#personName, QLineEdit#personEmail { background: %1; border: 1px solid %4; "
                                 "border-radius: 8px; padding: 8px 10px; min-height: 20px; }")
                      .arg(theme::white, theme::ink, theme::muted, theme::border) +
                  focus_ring_rule(QStringLiteral("QLineEdit#personName, QLineEdit#personEmail"),
                                  QStringLiteral("7px 9px")) +
                  swatch_style_sheet(SwatchUse::add_person));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(plain_label(QStringLiteral("Add person"), QStringLiteral("addPersonTitle")));
    layout->addWidget(plain_label(QStringLiteral("Add a new person to this mailbox."), QStringLiteral("addPersonHint")));

    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("personName"));
    name_->setPlaceholderText(QStringLiteral("Name (e.g. Sarah)"));
    email_ = new QLineEdit;
    email_->setObjectName(QStringLiteral("personEmail"));
    email_->setPlaceholderText(QStringLiteral("Email (e.g. sarah@company.com)"));
    name_->setAccessibleName(QStringLiteral("Name"));
    email_->setAccessibleName(QStringLiteral("Email"));
    for (QLineEdit* field : {name_, email_}) {
        field->setFixedHeight(theme::control_height);
        layout->addWidget(field);
    }

    layout->addWidget(plain_label(QStringLiteral("Icon"), QStringLiteral("addPersonIconHeading")));
    auto* swatch_row = new QHBoxLayout();
    swatch_row->setSpacing(8);
    for (int i = 0; i < static_cast<int>(people::DOTS.size()); ++i) {
        auto* swatch = new DotSwatch(i, SwatchUse::add_person);
        // Swatches are stored in the order of people::DOTS, so a position in this list, the
        // swatch's own index and selected_ all mean the same dot.
        swatches_.push_back(swatch);
        swatch_row->addWidget(swatch);
        connect(swatch, &QPushButton::clicked, this, [this, i] { select(i); });
    }
    swatch_row->addStretch(1);
    layout->addLayout(swatch_row);
    // Preselects the free dot through select(), which marks swatches by walking swatches_; this
    // therefore has to follow the loop that creates them.
    const std::string first_free = people::next_free_dot(ConfigView(doc_));
    for (int i = 0; i < static_cast<int>(people::DOTS.size()); ++i)
        if (people::DOTS[static_cast<std::size_t>(i)] == first_free) select(i);

    auto* actions = new QHBoxLayout();
    auto* save_button = action_button(QStringLiteral("Save"), QStringLiteral("addPersonSave"));
    save_button->setDefault(true);
    auto* cancel = action_button(QStringLiteral("Cancel"), QStringLiteral("addPersonCancel"));
    actions->addStretch(1);
    actions->addWidget(save_button);
    actions->addWidget(cancel);
    layout->addLayout(actions);
    connect(save_button, &QPushButton::clicked, this, &AddPersonDialog::save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    name_->setFocus();
}

// Makes the row act like radio buttons, though the swatches are plain push buttons: the one with
// this index is marked and the others are cleared. save() later reads selected_, not the swatches.
void AddPersonDialog::select(int index)
{
    selected_ = index;
    for (DotSwatch* s : swatches_) s->set_selected(s->index() == index);
}

void AddPersonDialog::save()
{
    // Name and e-mail are normalised before the checks, so the values tested below are exactly the
    // ones saved.
    people::NewPerson person{people::normalise_name(name_->text().toStdString()),
                             people::normalise_email(email_->text().toStdString()),
                             std::string(people::DOTS[static_cast<std::size_t>(selected_)])};
    if (person.name.empty() || person.email.empty()) {
        message_box::information(this, QStringLiteral("Missing details"), qstr(people::MISSING_DETAILS));
        return;
    }
    // Lookups use the document as it was when the dialog opened. The edit further down is applied
    // to the document that the apply function supplies.
    const ConfigView view(doc_);
    // Routed copies sent to the shared inbox would come back as returns.
    if (people::is_shared_inbox(view, person.email)) {
        message_box::information(this, QStringLiteral("Shared inbox address"), qstr(people::SHARED_INBOX_ADDRESS));
        return;
    }
    // The last argument is empty because the new person has no id yet; ChooseIconDialog passes its
    // person's id there. Answering No returns to the open dialog, so another icon can be picked
    // without typing the details again.
    if (auto user = people::dot_user(view, person.dot, {}); user && !confirm_dot_in_use(this, *user)) return;
    std::string id;
    // The id is produced inside the edit and copied to added_id_ only after a successful save, so
    // added_id() stays empty when the save is refused or the dialog is cancelled.
    if (!apply_([&](ojson& doc) { id = people::add_person(doc, person); })) return;
    added_id_ = id;
    accept();
}

// --- Choose icon ----------------------------------------------------------------------------

ChooseIconDialog::ChooseIconDialog(const ojson& doc, const std::string& person_id, PeopleApply apply,
                                   QWidget* parent)
    : QDialog(parent), doc_(doc), person_id_(person_id), apply_(std::move(apply))
{
    const bool windows = is_windows_ui();
    setObjectName(QStringLiteral("chooseIconDialog"));
    setWindowTitle(QStringLiteral("Choose icon"));
    setModal(true);
    setStyleSheet(QStringLiteral("QDialog#chooseIconDialog { background: %1; border: 1px solid %2; border-radius: 12px; }"
                                 "QLabel#chooseIconHeading { font-size: 13px; font-weight: 700; color: %3; }")
                      .arg(theme::white, theme::border_strong, theme::ink) +
                  swatch_style_sheet(SwatchUse::choose_icon));

    auto* layout = new QVBoxLayout(this);
    if (windows) layout->setContentsMargins(16, 16, 16, 18);
    else layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(windows ? 12 : 10);
    layout->addWidget(plain_label(QStringLiteral("Choose icon"), QStringLiteral("chooseIconHeading")));

    const ConfigView view(doc_);
    // The person may not be in the document. The current dot is then empty text, which is compared
    // with the dots below like any other value.
    const PersonView* person = view.person(person_id_);
    const std::string current = person ? person->dot : std::string();
    auto* row_widget = new QWidget;
    if (windows) row_widget->setMinimumHeight(50);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (int i = 0; i < static_cast<int>(people::DOTS.size()); ++i) {
        auto* swatch = new DotSwatch(i, SwatchUse::choose_icon);
        swatch->set_selected(people::DOTS[static_cast<std::size_t>(i)] == current);
        row->addWidget(swatch, 0, Qt::AlignVCenter);
        // There is no Save button here: a click on a swatch goes straight to choose().
        connect(swatch, &QPushButton::clicked, this, [this, i] { choose(i); });
    }
    layout->addWidget(row_widget);
}

// Saves the clicked dot at once, after a warning if dot_user() reports someone for it. The
// highlight is not moved here, so after a No or a refused save the dialog still marks the dot it
// opened with.
void ChooseIconDialog::choose(int index)
{
    const std::string dot(people::DOTS[static_cast<std::size_t>(index)]);
    if (auto user = people::dot_user(ConfigView(doc_), dot, person_id_); user && !confirm_dot_in_use(this, *user)) return;
    const std::string id = person_id_;
    if (apply_([&](ojson& doc) { people::set_dot(doc, id, dot); })) accept();
}

}  // namespace sortwell::ui
