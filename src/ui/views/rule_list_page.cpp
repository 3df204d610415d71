/*
 * Shows the rules of one type as a list beside the details of the selected rule, and sends each
 * edit through the window's change pipeline. Data runs from doc_ to view_, from there to the rows
 * that rules() filters out, and then into the list and the details, so doc_ and view_ have to be
 * replaced together. An edit takes a reference to its rule from doc_, does its work in a mutator
 * on the document being saved, then reloads and shows the result; a refused edit reloads and shows
 * the stored values again. build() has to run after construction and before anything is shown. The
 * flags rebuilding_ and refreshing_ and the count modal_depth_ keep signals, ticks and open boxes
 * from interfering with each other.
 */
#include "ui/views/rule_list_page.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "control_panel/config_edit.h"
#include "core/text.h"
#include "ui/accessibility.h"
#include "ui/focus_keeper.h"
#include "ui/focus_style.h"
#include "ui/message_box.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/widgets/card.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

QString qstr(const std::string& text)
{
    return QString::fromStdString(text);
}

// Sets a flag for the lifetime of the guard.
class FlagScope {
public:
    // Remembers the old value instead of clearing the flag at the end, so guards can nest:
    // show_rules() holds rebuilding_ while show_details() sets it again, and the inner guard puts
    // back true, not false.
    explicit FlagScope(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = old_; }
    // A copy would put the old value back a second time, possibly while another guard still needs
    // the flag.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    // Refers to the caller's flag, which has to outlive the guard.
    bool& flag_;
    bool old_;
};

QString page_style_sheet()
{
    // The colours fill %1 to %7 by position in the arg() call, so %3 is theme::border wherever it
    // appears; a new colour goes at the end or the numbers shift. The paddings given to the focus
    // rules are smaller than the resting ones above (6px 12px against 8px 14px, 5px against 6px),
    // so change both together.
    return QStringLiteral(
               "QLabel#listTitle { font-size: 14px; font-weight: 600; color: %1; }"
               "QPushButton#addRuleButton, QPushButton#emptyAddRuleButton { background: %1; color: %2; border: none;"
               " border-radius: 10px; padding: 8px 14px; font-weight: 600; }"
               "QPushButton#addRuleButton:hover, QPushButton#emptyAddRuleButton:hover { background: %1; }"
               "QListWidget#ruleList { border: 1px solid %3; border-radius: 12px; background: %2; padding: 6px; }"
               "QListWidget#ruleList::item { border-radius: 10px; padding: 11px 12px; margin-bottom: 6px; color: %1; }"
               "QListWidget#ruleList::item:selected { background: %4; border: 1px solid %5; color: %6; }"
               "QLabel#ruleHeading { font-size: 20px; font-weight: 700; color: %1; }"
               "QLabel#emptyHeading { font-size: 18px; font-weight: 700; color: %1; }"
               "QLabel#ruleStatus { font-size: 13px; font-weight: 600; }"
               "QLabel#fieldLabel { font-size: 14px; font-weight: 600; color: %1; }"
               "QFrame#divider { background: %3; border: none; }"
               "QFrame#infoPanel { background: %7; border: 1px solid %3; border-radius: 10px; }")
        .arg(theme::ink, theme::white, theme::border, theme::surface_selected, theme::accent, theme::ink_strong,
             theme::page) +
           focus_ring_rule(QStringLiteral("QPushButton#addRuleButton, QPushButton#emptyAddRuleButton"),
                           QStringLiteral("6px 12px")) +
           focus_ring_rule(QStringLiteral("QListWidget#ruleList"), QStringLiteral("5px"));
}

}  // namespace

// --- modal scope -----------------------------------------------------------------------------

RuleListPage::ModalScope::ModalScope(RuleListPage& page) : page_(&page)
{
    // A count rather than a flag, so with one box opened over another the page still counts as
    // modal until both are closed.
    ++page.modal_depth_;
}

RuleListPage::ModalScope::~ModalScope()
{
    if (page_) --page_->modal_depth_;
}

// --- construction ----------------------------------------------------------------------------

RuleListPage::RuleListPage(PageContext context, RuleListDescription description, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), description_(std::move(description))
{
    // The window's document as last loaded; the page is built from it at once.
    if (context_.config) doc_ = context_.config();
    else load();
    // Needed even when load() failed: rules() dereferences view_ without a check, so an empty
    // document still has to have a view.
    view_ = std::make_unique<ConfigView>(doc_);

    // Only prepared here. showEvent() starts it, and only for pages whose description asks for a
    // clock refresh.
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setInterval(REFRESH_MS);
    connect(refresh_timer_, &QTimer::timeout, this, [this] { clock_refresh(); });
}

// Separate from the constructor because it calls hooks of the concrete page, such as build_intro()
// and row_text(), which a base class constructor could not reach. Until it has run, list_ and
// details_ do not exist and show_rules() must not be called.
void RuleListPage::build()
{
    // The page's own rules come last, so they win over the shared ones where both are equally
    // specific.
    setStyleSheet(page_style_sheet() + page_style());

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);
    stack->addWidget(new SectionTitle(description_.title));

    auto* intro = new Card;
    auto* intro_layout = new QVBoxLayout(intro);
    intro_layout->setContentsMargins(28, 20, 28, 20);
    intro_layout->setSpacing(8);
    build_intro(intro_layout);
    stack->addWidget(intro);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(description_.cards_spacing);

    auto* left = new Card;
    left->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(22, 18, 22, 18);
    left_layout->setSpacing(14);
    auto* header = new QHBoxLayout;
    header->addWidget(plain_label(QStringLiteral("Rules"), "listTitle"));
    header->addStretch(1);
    auto* add = new QPushButton(QStringLiteral("Add rule"));
    add->setObjectName(QStringLiteral("addRuleButton"));
    connect(add, &QPushButton::clicked, this, [this] { add_rule(); });
    header->addWidget(add);
    left_layout->addLayout(header);
    auto* hint = new SubtleLabel(description_.list_hint);
    hint->setWordWrap(true);
    left_layout->addWidget(hint);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("ruleList"));
    list_->setAccessibleName(QStringLiteral("Rules"));
    list_->setAccessibleDescription(description_.list_hint);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Clearing, refilling and selecting in show_rules() also emit this signal; without the
        // check the details would be built for passing states and then once more at the end.
        if (rebuilding_) return;
        // Qt reports -1 when no row is current. It has to become an empty optional before the
        // cast, which would turn it into a huge index.
        show_details(row < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(row)));
    });
    left_layout->addWidget(list_, 1);
    auto* moves = new QHBoxLayout;
    auto* up = new QPushButton(QStringLiteral("Move up"));
    up->setObjectName(QStringLiteral("moveUpButton"));
    connect(up, &QPushButton::clicked, this, [this] { move_rule(-1); });
    auto* down = new QPushButton(QStringLiteral("Move down"));
    down->setObjectName(QStringLiteral("moveDownButton"));
    connect(down, &QPushButton::clicked, this, [this] { move_rule(+1); });
    moves->addWidget(up);
    moves->addWidget(down);
    moves->addStretch(1);
    left_layout->addLayout(moves);

    auto* right = new Card;
    right->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(28, 22, 28, 22);
    right_layout->setSpacing(18);
    // Holds one widget at a time, details_body_, which show_details() swaps. The stretch below it
    // keeps short details at the top of the card.
    details_ = new QVBoxLayout;
    details_->setContentsMargins(0, 0, 0, 0);
    right_layout->addLayout(details_);
    right_layout->addStretch(1);

    // With a width limit the list card takes no stretch and the details get the spare width. With
    // 0 or less the two cards share it about 1 to 2.
    if (description_.list_max_width > 0) {
        left->setMaximumWidth(description_.list_max_width);
        cards->addWidget(left, 0);
        cards->addWidget(right, 1);
    } else {
        cards->addWidget(left, 1);
        cards->addWidget(right, 2);
    }
    stack->addLayout(cards, 1);

    show_rules(std::size_t{0});
}

// --- hooks' defaults -------------------------------------------------------------------------

ojson RuleListPage::duplicate(const ConfigView&, const ojson& rule) const
{
    // Every field is carried over and only the name differs. The result is not in the document
    // yet; duplicate_rule() inserts it.
    ojson copy = rule;
    copy["name"] = rule_list::copy_name(rule);
    return copy;
}

// Called by edit_rule() inside the mutator, so `doc` is the document being saved, not doc_.
void RuleListPage::write_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch) const
{
    rule_list::patch(doc, ref, patch);
}

// Serves both as the visible text beside the switch and as the switch's accessible description.
QString RuleListPage::status_text(const RuleView& rule) const
{
    return rule.enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

bool RuleListPage::name_editable(const RuleView&) const
{
    return true;
}

QString RuleListPage::page_style() const
{
    return {};
}

// --- the document ----------------------------------------------------------------------------

bool RuleListPage::load()
{
    try {
        // When this throws, doc_ and view_ stay as they were, so the page can go on showing the
        // previous document.
        doc_ = stored_.load();
    } catch (const std::exception&) {
        return false;
    }
    // Destroys the previous view, and with it every RuleView that rules() or rule_at() handed out
    // before.
    view_ = std::make_unique<ConfigView>(doc_);
    return true;
}

// A row is a position among this page's rules, not in the whole document: with a rule of this
// type, one of another type and one of this type again, the last is row 1. The pointers lead into
// view_ and are good only until it is replaced.
std::vector<const RuleView*> RuleListPage::rules() const
{
    std::vector<const RuleView*> out;
    for (const RuleView& r : view_->rules)
        if (r.exact_type && r.stored_type == description_.type) out.push_back(&r);
    return out;
}

std::size_t RuleListPage::rule_count() const
{
    return rules().size();
}

const RuleView& RuleListPage::rule_at(std::size_t row) const
{
    // The vector is a temporary, but the rule it points to lives in view_, so the reference stays
    // good after the return. A row past the end makes at() throw; callers compare with
    // rule_count() first.
    return *rules().at(row);
}

QStringList RuleListPage::row_texts() const
{
    QStringList texts;
    const auto all = rules();
    for (std::size_t i = 0; i < all.size(); ++i) texts << row_text(*all[i], i);
    return texts;
}

std::optional<std::size_t> RuleListPage::selected_row() const
{
    // Also answers before build(), when there is no list yet.
    const int row = list_ ? list_->currentRow() : -1;
    if (row < 0) return std::nullopt;
    return static_cast<std::size_t>(row);
}

// --- showing ---------------------------------------------------------------------------------

void RuleListPage::show_rules(std::optional<std::size_t> row)
{
    FlagScope rebuilding(rebuilding_);
    const QStringList texts = row_texts();
    list_->clear();
    list_->addItems(texts);
    std::optional<std::size_t> selected;
    if (!texts.isEmpty()) {
        // A row past the end falls back to the last one: row 5 of 3 rules selects row 2, and no
        // row selects row 0. The check for an empty list has to come first, since 0 - 1 would wrap
        // around.
        selected = std::min<std::size_t>(row.value_or(0), static_cast<std::size_t>(texts.size()) - 1);
        list_->setCurrentRow(static_cast<int>(*selected));
    }
    // Called directly because the list's own signal is ignored while rebuilding_ is set.
    show_details(selected);
}

void RuleListPage::show_details(std::optional<std::size_t> row)
{
    FlagScope rebuilding(rebuilding_);
    // A switch flipped from the keyboard keeps the focus in the details built after the save.
    const FocusKeeper focus(this);
    // The old details go first, so the focus they held does not move into the new ones.
    if (details_body_) {
        // The call may come from a control inside this widget, such as the enabled switch, whose
        // handler is still running, so deletion waits for the event loop. Hiding it and taking it
        // off its parent removes it from the page at once.
        details_body_->hide();
        details_body_->setParent(nullptr);
        details_body_->deleteLater();
    }
    details_body_ = new QWidget;
    details_body_->setObjectName(QStringLiteral("ruleDetails"));
    auto* body = new QVBoxLayout(details_body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(18);
    // A row past the end is treated like no selection.
    if (row && *row < rule_count()) build_rule_details(*body, *row);
    else build_empty_details(*body);
    details_->addWidget(details_body_);
    // Comes after addWidget(), when the new controls are part of the page.
    focus.restore();
}

void RuleListPage::build_empty_details(QVBoxLayout& body)
{
    body.addWidget(plain_label(QStringLiteral("No rule selected"), "emptyHeading"));
    auto* hint = new SubtleLabel(description_.empty_hint);
    hint->setWordWrap(true);
    body.addWidget(hint);
    auto* add = new QPushButton(description_.empty_add_text);
    add->setObjectName(QStringLiteral("emptyAddRuleButton"));
    add->setMaximumWidth(140);
    connect(add, &QPushButton::clicked, this, [this] { add_rule(); });
    body.addWidget(add);
}

QFrame* RuleListPage::divider()
{
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    return line;
}

QLabel* RuleListPage::field_label(const QString& text)
{
    return plain_label(text, "fieldLabel");
}

QFrame* RuleListPage::info_panel(const QString& text)
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("infoPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 12, 14, 12);
    auto* label = new SubtleLabel(text);
    label->setWordWrap(true);
    layout->addWidget(label);
    return panel;
}

void RuleListPage::build_rule_details(QVBoxLayout& body, std::size_t row)
{
    // Good only while the details are being built, because each reload replaces view_. The
    // handlers below therefore capture the row number and never this reference.
    const RuleView& rule = rule_at(row);
    const std::string name = trim(rule.name);

    auto* heading_block = new QVBoxLayout;
    heading_block->setSpacing(4);
    heading_block->addWidget(plain_label(name.empty() ? QStringLiteral("Untitled Rule") : qstr(name), "ruleHeading"));
    // Rows count from 0 and the text from 1, so row 0 of three rules reads "Rule 1 of 3".
    heading_block->addWidget(new SubtleLabel(QStringLiteral("Rule %1 of %2. Checked in this order from top to bottom.")
                                                 .arg(row + 1)
                                                 .arg(rule_count())));
    body.addLayout(heading_block);

    auto* enabled_row = new QHBoxLayout;
    enabled_row->setSpacing(10);
    enabled_row->addWidget(plain_label(status_text(rule), "ruleStatus"));
    auto* enabled = new components::ToggleSwitch(rule.enabled);
    enabled->setObjectName(QStringLiteral("ruleEnabled"));
    // Named after the setting; the status beside it ("Needs trigger phrases") is its description.
    enabled->setAccessibleName(QStringLiteral("Enabled"));
    enabled->setAccessibleDescription(status_text(rule));
    // If the save is refused, edit_rule() rebuilds the details, which puts the switch back to the
    // stored value.
    enabled->toggled = [this, row](bool on) {
        edit_rule(row, [on](const ConfigView&, const RuleView&) { return ojson{{"enabled", on}}; });
    };
    enabled_row->addWidget(enabled);
    enabled_row->addStretch(1);
    body.addLayout(enabled_row);

    body.addWidget(divider());
    auto* name_block = new QVBoxLayout;
    name_block->setSpacing(8);
    QLabel* name_label = field_label(QStringLiteral("Rule name"));
    name_block->addWidget(name_label);
    // The field gets the name as stored, with any outer spaces, while the heading shows it
    // trimmed; rename_rule() relies on this to recognise an untouched field.
    auto* name_edit = new QLineEdit(qstr(rule.name));
    a11y::label_field(name_label, name_edit);
    name_edit->setObjectName(QStringLiteral("ruleNameEdit"));
    name_edit->setPlaceholderText(description_.name_placeholder);
    name_edit->setEnabled(name_editable(rule));
    // The connection goes with the edit, so the handler never outlives it.
    connect(name_edit, &QLineEdit::editingFinished, name_edit,
            [this, row, name_edit] { rename_rule(row, name_edit->text()); });
    name_block->addWidget(name_edit);
    body.addLayout(name_block);

    // The concrete page adds its own settings here, between the name and the action buttons.
    build_fields(&body, row);

    body.addWidget(divider());
    auto* actions = new QHBoxLayout;
    auto* duplicate_button = new QPushButton(QStringLiteral("Duplicate"));
    duplicate_button->setObjectName(QStringLiteral("duplicateRuleButton"));
    connect(duplicate_button, &QPushButton::clicked, this, [this, row] { duplicate_rule(row); });
    auto* delete_button = new QPushButton(QStringLiteral("Delete"));
    delete_button->setObjectName(QStringLiteral("deleteRuleButton"));
    connect(delete_button, &QPushButton::clicked, this, [this, row] { delete_rule(row); });
    actions->addWidget(duplicate_button);
    actions->addWidget(delete_button);
    actions->addStretch(1);
    body.addLayout(actions);
}

// --- the change pipeline ---------------------------------------------------------------------

bool RuleListPage::apply(const std::function<void(ojson&)>& mutator)
{
    // Without a pipeline an edit counts as refused, so callers need only one failure path.
    if (!context_.apply_change) return false;
    try {
        return context_.apply_change(mutator);
    } catch (const std::exception& e) {
        // Only the first line of the message is shown: "first\nsecond" gives "first". A mutator
        // that throws ends here too when the pipeline lets the exception through.
        toast(QString::fromUtf8(e.what()).section(QLatin1Char('\n'), 0, 0), true);
        return false;
    }
}

void RuleListPage::after_save()
{
    // The window reloaded the saved document; the page reads the stored one itself.
    if (!load() && context_.config) {
        // The window's copy stands in when the file cannot be read, so the page does not go on
        // showing the document from before the save.
        doc_ = context_.config();
        view_ = std::make_unique<ConfigView>(doc_);
    }
}

void RuleListPage::restore(std::optional<std::size_t> row)
{
    // The result is not needed: if the read fails, the controls are rebuilt from the document
    // already held, which still drops the refused value.
    load();
    show_rules(row);
}

void RuleListPage::toast(const QString& text, bool is_error) const
{
    // An empty text shows nothing, so a description can leave a message out.
    if (!text.isEmpty() && context_.toast) context_.toast(text, is_error);
}

bool RuleListPage::edit_rule(std::size_t row, const PatchFn& make_patch, After after)
{
    if (row >= rule_count()) return false;
    // Taken from the document on show, so it stands for the rule the user was looking at. The
    // mutator then looks that rule up again in the document being saved.
    const rule_list::RuleRef ref = rule_list::ref_of(doc_, description_.type, row);
    const bool saved = apply([&](ojson& doc) {
        const ojson& stored = rule_list::checked(doc, ref);
        const ConfigView cfg(doc);
        // Worked out from the values in the document being saved, not from those on screen. It is
        // complete before write_patch() changes that document, because `stored` refers into it.
        const ojson patch = make_patch(cfg, rule_view(stored));
        write_patch(doc, ref, patch);
    });
    if (!saved) {
        restore(row);
        return false;
    }
    after_save();
    const QStringList texts = row_texts();
    // This path keeps the details widget, and with it the focus and cursor in its fields. It needs
    // one list item per rule and an edited row that still exists; otherwise everything is rebuilt.
    if (after == After::update_row_text && texts.size() == list_->count() && row < rule_count()) {
        for (int i = 0; i < texts.size(); ++i) list_->item(i)->setText(texts[i]);
        // The answer is dropped because the details stay on show after this kind of edit; in
        // clock_refresh() the same call decides whether they are rebuilt.
        details_model_changed(row);
    } else {
        show_rules(row);
    }
    return true;
}

// --- list operations -------------------------------------------------------------------------

void RuleListPage::add_rule()
{
    std::size_t before = 0;
    std::size_t row = 0;
    const bool saved = apply([&](ojson& doc) {
        // Counted in the document being saved, which may hold other rules than the page last
        // showed.
        before = rule_list::positions(doc, description_.type).size();
        row = rule_list::insert(doc, new_rule(ConfigView(doc)), description_.placement);
    });
    if (!saved) {
        restore(selected_row());
        return;
    }
    after_save();
    // The count tells whether a rule was really added: 3 before and 4 after selects the new row,
    // while 3 and 3 keeps the selection and shows the other message.
    if (rule_count() > before) {
        show_rules(row);
        toast(description_.added_toast);
    } else {
        show_rules(selected_row());
        toast(description_.add_unchanged_toast);
    }
}

void RuleListPage::duplicate_rule(std::size_t row)
{
    if (row >= rule_count()) return;
    const rule_list::RuleRef ref = rule_list::ref_of(doc_, description_.type, row);
    std::size_t copy_row = row + 1;
    const bool saved = apply([&](ojson& doc) {
        // The copy is a finished value before insert_after() runs, since inserting may move the
        // stored rules and leave a reference to one of them dangling.
        ojson copy = duplicate(ConfigView(doc), rule_list::checked(doc, ref));
        copy_row = rule_list::insert_after(doc, ref, std::move(copy));
    });
    if (!saved) {
        restore(row);
        return;
    }
    after_save();
    show_rules(copy_row);
    toast(description_.duplicated_toast);
}

void RuleListPage::delete_rule(std::size_t row)
{
    if (row >= rule_count()) return;
    // Taken before the question is asked, so the name in the box and the removal come from the
    // same reference.
    const rule_list::RuleRef ref = rule_list::ref_of(doc_, description_.type, row);
    const QString name = is_blank(ref.name) ? QStringLiteral("this rule") : qstr(ref.name);

    QMessageBox::StandardButton answer = QMessageBox::No;
    // The box runs its own event loop, in which the page may be destroyed. The pointer then
    // becomes null, and the function has to return without touching a member.
    QPointer<RuleListPage> alive(this);
    {
        // The inner block ends the modal state and destroys the box before the answer is acted on.
        ModalScope modal(*this);
        auto box = message_box::create(this, QStringLiteral("Delete rule"),
                                       QStringLiteral("Are you sure you want to delete \"%1\"?").arg(name),
                                       QMessageBox::Question);
        box->setTextFormat(Qt::PlainText);  // the name is the user's text
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->setDefaultButton(QMessageBox::No);
        const int code = message_box::exec(*box);
        // The clicked button decides, and the return code is used only when there is none.
        // Anything but Yes leaves the answer at No.
        if (QAbstractButton* clicked = box->clickedButton()) answer = box->standardButton(clicked);
        else if (code == QMessageBox::Yes) answer = QMessageBox::Yes;
    }
    if (!alive || answer != QMessageBox::Yes) return;

    if (!apply([&](ojson& doc) { rule_list::remove(doc, ref); })) {
        restore(row);
        return;
    }
    after_save();
    // The deleted row has no successor to keep, so the first rule is selected, or the empty
    // details appear when none is left.
    show_rules(std::size_t{0});
    toast(description_.deleted_toast);
}

void RuleListPage::move_rule(int delta)
{
    const auto row = selected_row();
    const std::size_t count = rule_count();
    if (!row || count == 0) return;
    // Signed, because moving row 0 up gives -1, which would wrap in std::size_t. With 3 rules,
    // moving row 2 down gives 3; both are ignored without a message.
    const auto target = static_cast<std::ptrdiff_t>(*row) + delta;
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(count)) return;

    const rule_list::RuleRef ref = rule_list::ref_of(doc_, description_.type, *row);
    std::size_t new_row = *row;
    const bool saved = apply([&](ojson& doc) {
        const auto moved = rule_list::move(doc, ref, delta);
        // The neighbour it was to swap with is gone.
        if (!moved) throw StaleEdit(RULE_GONE);
        // The position comes from the document being saved, since the bounds check above knew only
        // the rules on show.
        new_row = *moved;
    });
    if (!saved) {
        restore(row);
        return;
    }
    after_save();
    show_rules(new_row);
    toast(description_.moved_toast);
}

void RuleListPage::rename_rule(std::size_t row, const QString& text)
{
    // A field losing the focus because the details are being replaced is not an edit.
    if (rebuilding_ || row >= rule_count()) return;
    const std::string typed = text.toStdString();
    const std::string name = trim(typed);
    const std::string& stored = rule_at(row).name;
    // The signal also comes when the field is left untouched. A stored " A " left alone matches as
    // typed, and "A " typed over a stored "A" matches once trimmed; neither is saved.
    if (typed == stored || name == stored) return;
    // The name is captured by value: `stored` refers into view_, which edit_rule() replaces.
    edit_rule(row, [name](const ConfigView&, const RuleView&) { return ojson{{"name", name}}; });
}

// --- clock refresh ---------------------------------------------------------------------------

bool RuleListPage::typing() const
{
    // Asks the window, not the application, so a field half filled in still counts while another
    // window is active.
    const QWidget* focus = window() ? window()->focusWidget() : nullptr;
    return focus && isAncestorOf(focus) && qobject_cast<const QLineEdit*>(focus);
}

RuleListPage::Refresh RuleListPage::clock_refresh()
{
    // A rebuild now would replace the field being typed in or change the list behind an open box,
    // so the tick is dropped and the next one tries again.
    if (refreshing_ || modal_open() || typing()) return Refresh::skipped;
    FlagScope refreshing(refreshing_);
    const auto row = selected_row();
    QStringList shown;
    // Read from the list itself before the reload, because row_texts() answers from view_ and
    // would already give the new texts.
    for (int i = 0; i < list_->count(); ++i) shown << list_->item(i)->text();
    // The document is read again only when the file changed since the page last read it.
    try {
        // Empty when the file is unchanged. The comparison below still runs, so a row text that
        // depends on the time is noticed too.
        if (std::optional<ojson> stored = stored_.load_if_changed()) {
            doc_ = std::move(*stored);
            view_ = std::make_unique<ConfigView>(doc_);
        }
    } catch (const std::exception&) {
        // The list and details stay on show as they are.
        return Refresh::failed;
    }

    // Equal texts are not enough: the selected rule's details must be unchanged as well. Rows
    // without a selection fall through to the rebuild, which selects the first.
    if (row_texts() == shown) {
        if (shown.isEmpty() && !row) return Refresh::unchanged;
        if (row && *row < rule_count() && !details_model_changed(*row)) return Refresh::unchanged;
    }
    // Keeps the selected position, or the last row if the list has become shorter.
    show_rules(row.value_or(0));
    return Refresh::rebuilt;
}

void RuleListPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!description_.clock_refresh) return;
    if (!refresh_timer_->isActive()) refresh_timer_->start();
    // Catches up at once with changes made while the page was hidden, rather than waiting for the
    // first tick.
    clock_refresh();
}

void RuleListPage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Does nothing on pages that never started the timer.
    refresh_timer_->stop();
}

}  // namespace sortwell::ui
