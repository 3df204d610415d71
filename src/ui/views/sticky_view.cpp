/*
 * Builds a settings page of three cards and ties each control to one edit of the configuration
 * document. A change by the user goes to save(), which passes an edit function to the page
 * context; if that is refused, show_stored() reads the configuration again and refills the
 * controls. Refilling can set off the same signals as a user's edit, so save() does nothing while
 * initialising_ is set. The constructor therefore creates the controls, connects them, fills them
 * from the stored settings and only then clears the flag.
 */
#include "ui/views/sticky_view.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "control_panel/sticky_settings.h"
#include "core/config_view.h"
#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/theme.h"
#include "ui/widgets/card.h"
#include "ui/widgets/info_dot.h"
#include "ui/widgets/labels.h"
#include "ui/widgets/list_editor.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

namespace ss = sticky_settings;

// Puts each part on its own line of an info text. An empty part leaves a blank line, so {"a", "",
// "b"} shows a, a gap, then b. The parts are read as UTF-8, which the arrows in the texts below
// need.
QString lines(std::initializer_list<const char*> parts)
{
    QStringList out;
    for (const char* p : parts) out << QString::fromUtf8(p);
    return out.join(QLatin1Char('\n'));
}

// Returned without a parent; the layout it is added to gives it one, and with that an owner.
QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The vertical layout installed here is what the constructor's static_casts of layout() rely on. A
// different layout type would make those casts invalid without a compile error.
Card* card()
{
    auto* c = new Card;
    auto* layout = new QVBoxLayout(c);
    layout->setContentsMargins(28, 22, 28, 22);
    layout->setSpacing(12);
    return c;
}

// One arg() call replaces all three %1 marks, so the rules share the ink colour. They match on
// object name: a label without one of these names keeps its default look.
QString page_style()
{
    return QStringLiteral("QLabel#stickyHeading { font-size: 14px; font-weight: 600; color: %1; }"
                          "QLabel#stickyField { font-size: 13px; color: %1; }"
                          "QLabel#stickyNote { color: %1; }")
        .arg(theme::ink);
}

}  // namespace

StickyView::StickyView(PageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName(QStringLiteral("stickyView"));
    setStyleSheet(page_style());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->addWidget(new SectionTitle(QStringLiteral("Sticky")));

    // The cards start without a parent and join the page when they are added to its layout, after
    // their contents are in place.
    Card* ownership = card();
    auto* ownership_layout = static_cast<QVBoxLayout*>(ownership->layout());
    auto* enable_row = new QHBoxLayout;
    auto* enable_label = new QLabel(QStringLiteral("Enable Sticky ownership"));
    enable_label->setObjectName(QStringLiteral("stickyHeading"));
    enable_row->addWidget(enable_label);
    auto* enable_info = new InfoDot(lines({"Keeps ongoing customer conversations with the same person.", "",
                                             "Example:", "Sarah emails → assigned to Tom",
                                             "Sarah replies later → goes back to Tom.", "",
                                             "If turned OFF, Sticky routing is paused but existing sticky history is "
                                             "not deleted.",
                                             "If turned back ON, valid sticky history may apply again until it "
                                             "expires."}));
    enable_info->set_topic(enable_label->text());
    enable_row->addWidget(enable_info);
    enable_row->addStretch(1);
    enabled_ = new widgets::ToggleSwitch;
    enabled_->setObjectName(QStringLiteral("stickyEnabled"));
    enabled_->setAccessibleName(enable_label->text());
    enable_row->addWidget(enabled_);
    ownership_layout->addLayout(enable_row);
    ownership_layout->addWidget(divider());

    auto* duration_row = new QHBoxLayout;
    auto* duration_label = new QLabel(QStringLiteral("Sticky duration"));
    duration_label->setObjectName(QStringLiteral("stickyField"));
    duration_row->addWidget(duration_label);
    auto* duration_info = new InfoDot(lines(
        {"How long ownership is remembered.", "", "Example:", "48 hours = replies within 48h go back to the same person."}));
    duration_info->set_topic(duration_label->text());
    duration_row->addWidget(duration_info);
    duration_row->addStretch(1);
    duration_ = new QComboBox;
    duration_->setObjectName(QStringLiteral("stickyDuration"));
    duration_->setFixedWidth(140);
    duration_->setToolTip(QStringLiteral("Older than this is ignored. Recommended: 48 hours."));
    // Passes the tooltip on as the field's hint, so the tooltip has to be set before this call;
    // otherwise the hint would be empty.
    a11y::label_field(duration_label, duration_, duration_->toolTip());
    duration_row->addWidget(duration_);
    ownership_layout->addLayout(duration_row);
    layout->addWidget(ownership);

    Card* extraction = card();
    auto* extraction_layout = static_cast<QVBoxLayout*>(extraction->layout());
    extraction_layout->addWidget(new SectionTitle(QStringLiteral("Extracted customer email")));
    auto* extraction_note = new QLabel(QStringLiteral(
        "Use this for webforms or CRMs that send from a system address. Sortwell can find the real customer email in "
        "the message so Sticky ownership still works."));
    extraction_note->setObjectName(QStringLiteral("stickyNote"));
    extraction_note->setWordWrap(true);
    extraction_layout->addWidget(extraction_note);
    extraction_layout->addWidget(divider());
    // Makes one of the three extraction editors, which differ only in texts and in the list they
    // write. The key is kept as a string_view, not as a copy, so the characters behind it must
    // outlive the editor; the calls below pass the constants of sticky_settings.
    auto list = [this](const char* name, const char* title, const char* placeholder, const QString& info,
                       std::string_view key) {
        auto* editor = new ListEditor(
            QString::fromUtf8(title), {},
            [this, key](const QStringList& items) {
                // The items are converted while the edit is being built, so the edit owns its
                // strings and does not depend on the editor's list. It replaces the whole list
                // under the key rather than adding or removing one entry.
                save([key, items = std_strings(items)](ojson& doc) { ss::set_extraction_list(doc, key, items); });
            },
            QString::fromUtf8(placeholder), true, info);
        editor->setObjectName(QString::fromLatin1(name));
        return editor;
    };
    senders_ = list("stickySenderList", "Only if sender contains",
                    "e.g. \"noreply@webforms.example\" or \"@crm.example\"",
                    lines({"Optional filter.", "If set, extraction only runs when the FROM address contains one of "
                                               "these.",
                           "", "Example: form replies come from f7c2a9@forms.example → enter @forms.example"}),
                    ss::SENDER_LIST);
    subjects_ = list("stickySubjectList", "Only if subject exactly matches",
                     "e.g. \"request a quote\" or \"new submission\"",
                     lines({"Optional filter.",
                            "If set, extraction only runs when the subject exactly matches one of these values.", "",
                            "Matching ignores capital letters and extra spaces."}),
                     ss::SUBJECT_LIST);
    domains_ = list("stickyIgnoredDomains", "Ignore extracted customer domains", "e.g. \"yourcompany.example\"",
                    lines({"If Sortwell extracts a customer email from the body,",
                           "these domains will be ignored and Sticky ownership will not be created.", "",
                           "Example: office@yourcompany.example is ignored when yourcompany.example is listed."}),
                    ss::IGNORED_DOMAINS);
    auto* lists = new QVBoxLayout;
    lists->setSpacing(14);
    for (ListEditor* e : {senders_, subjects_, domains_}) lists->addWidget(e);
    extraction_layout->addLayout(lists);
    layout->addWidget(extraction);

    Card* exclusions = card();
    auto* exclusions_layout = static_cast<QVBoxLayout*>(exclusions->layout());
    exclusions_layout->addWidget(new SectionTitle(QStringLiteral("Sticky exclusions")));
    auto* exclusions_note = new QLabel(QStringLiteral(
        "Turn Sticky off for specific email addresses, sender patterns or full domains. Matching emails will not use "
        "existing Sticky ownership or create new Sticky ownership."));
    exclusions_note->setObjectName(QStringLiteral("stickyNote"));
    exclusions_note->setWordWrap(true);
    exclusions_layout->addWidget(exclusions_note);
    exclusions_layout->addWidget(divider());
    // Built apart from the list helper because its edit goes through set_exclusions(), which takes
    // no key.
    exclusions_ = new ListEditor(
        QStringLiteral("Disable Sticky for sender/domain"), {},
        [this](const QStringList& items) {
            save([items = std_strings(items)](ojson& doc) { ss::set_exclusions(doc, items); });
        },
        QStringLiteral("e.g. \"accounts@supplier.example\", \"noreply@\", \"@newsletter.example\""), true,
        lines({"Use this for automated or noisy senders that should never become sticky.", "", "Examples:",
               "noreply@", "@newsletter.example", "mailer.example"}));
    exclusions_->setObjectName(QStringLiteral("stickyExclusions"));
    exclusions_layout->addWidget(exclusions_);
    layout->addWidget(exclusions);
    layout->addStretch(1);

    connect(enabled_, &widgets::ToggleSwitch::toggled, this,
            [this](bool on) { save([on](ojson& doc) { ss::set_enabled(doc, on); }); });
    // Saves the hours stored with the entry, not its position, so the entries can be reordered or
    // extended without changing what a choice means.
    connect(duration_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The box reports -1 when it is emptied, as clear() in show_stored() does. The data of
        // that index is invalid and would read as 0 hours.
        if (index < 0) return;
        const std::int64_t hours = duration_->itemData(index).toLongLong();
        save([hours](ojson& doc) { ss::set_ttl_hours(doc, hours); });
    });

    // The first fill runs with initialising_ still true from its declaration. Adding the first
    // duration to the empty box selects it and emits currentIndexChanged, so with the flag already
    // cleared that entry would be saved over the stored duration.
    show_stored();
    initialising_ = false;
}

// Applies one edit, or nothing while the controls are being filled. After an accepted edit the
// controls stay as the user left them; after a refused one all of them are refilled, not just the
// one that changed.
void StickyView::save(const std::function<void(ojson&)>& change)
{
    if (initialising_) return;
    if (!context_.apply_change(change)) show_stored();
}

void StickyView::show_stored()
{
    // Remembers the flag so that it can be put back at the end: it stays true when the constructor
    // calls this and returns to false when save() does.
    const bool was_initialising = std::exchange(initialising_, true);
    const ss::StickySettings s = ss::sticky_settings(ConfigView(context_.config()));
    enabled_->setChecked(s.enabled);
    // The entries depend on the stored hours, so the old ones are dropped and the box is built
    // anew each time.
    duration_->clear();
    // Selects the entry whose hours equal the stored value. The entry just added sits at count() -
    // 1: if 48 is stored and is the third one added, index 2 is chosen. If no entry matched, the
    // box would stay on the first, which Qt selects when an empty box gets an item.
    for (const ss::DurationEntry& entry : ss::duration_entries(s.ttl_hours)) {
        // Stored as qlonglong so that toLongLong() in the change handler gets the same number
        // back.
        duration_->addItem(QString::fromStdString(entry.label), QVariant::fromValue<qlonglong>(entry.hours));
        if (entry.hours == s.ttl_hours) duration_->setCurrentIndex(duration_->count() - 1);
    }
    senders_->set_items(qstrings(s.sender_contains));
    subjects_->set_items(qstrings(s.subject_matches));
    domains_->set_items(qstrings(s.ignored_domains));
    exclusions_->set_items(qstrings(s.exclusions));
    initialising_ = was_initialising;
}

}  // namespace sortwell::ui
