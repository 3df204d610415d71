#pragma once
// The page shared by the rule types that are kept as an ordered list inside "rules" (special
// and filter rules): the type's rules on the left (add, move up and down), the selected rule's
// details on the right (enabled switch, name, the type's own fields, duplicate, delete).
// Rules are addressed by their row among the rules of the type; every edit goes through the
// window's change pipeline and the page then shows the stored document again, the same row
// selected. A refused save shows the stored values again, so a flipped switch flips back.
//
// A rule type plugs in with a RuleListDescription (its type word, where new rules go, its
// texts) and by overriding the hooks below (its introduction, row text, new rule, fields and
// the model its fields show).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "control_panel/config_watch.h"
#include "control_panel/rule_list.h"
#include "core/config_view.h"
#include "core/json_util.h"
#include "ui/views/page_context.h"

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace sortwell::ui {

namespace components {
class ToggleSwitch;
}

// What sets one rule type's page apart.
struct RuleListDescription {
    std::string type;  // the exact "type" word of the rules listed
    rule_list::Placement placement = rule_list::Placement::at_end;
    QString title;             // the page title
    QString list_hint;         // under "Rules" in the list card
    QString empty_hint;        // under "No rule selected"
    QString empty_add_text;    // the add button of the empty details
    QString name_placeholder;  // the rule-name field
    int cards_spacing = 18;    // between the list card and the details card
    int list_max_width = 0;    // 0: the list card takes a third of the row; else at most this, not stretching
    // Toasts after a save; an empty text shows none (the pipeline's "Changes saved." stays).
    QString added_toast;
    QString add_unchanged_toast;  // the save went through but the list did not grow
    QString duplicated_toast;
    QString deleted_toast;
    QString moved_toast;
    bool clock_refresh = false;  // re-read the document every REFRESH_MS while shown
};

class RuleListPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int REFRESH_MS = 5000;

    enum class Refresh {
        skipped,    // a refresh was running, a box of the page was open, or the user is typing
        failed,     // the document could not be loaded; the page keeps what it shows
        unchanged,  // nothing shown differs: no widget was rebuilt
        rebuilt,
    };

    // One run of the clock refresh (the timer calls it); the stored document is read only when
    // the file changed.
    Refresh clock_refresh();

    std::optional<std::size_t> selected_row() const;
    std::size_t rule_count() const;
    QTimer* refresh_timer() const { return refresh_timer_; }
    // While a box or dialog of the page is open; the clock refresh is skipped meanwhile.
    bool modal_open() const { return modal_depth_ > 0; }

protected:
    RuleListPage(PageContext context, RuleListDescription description, QWidget* parent = nullptr);

    // Builds the page; the subclass calls it at the end of its constructor.
    void build();

    // --- what a rule type fills in -------------------------------------------------------

    // The introduction card's contents.
    virtual void build_intro(QVBoxLayout* card) = 0;
    virtual QString row_text(const RuleView& rule, std::size_t row) const = 0;
    // The rule "Add rule" inserts, from the stored document.
    virtual ojson new_rule(const ConfigView& cfg) const = 0;
    // The copy "Duplicate" inserts after `rule`; by default every field, the name with " Copy".
    virtual ojson duplicate(const ConfigView& cfg, const ojson& rule) const;
    // Writes a patch over the rule `ref` names; by default the patch's keys.
    virtual void write_patch(ojson& doc, const rule_list::RuleRef& ref, const ojson& patch) const;
    // Beside the enabled switch; by default "Enabled" or "Disabled".
    virtual QString status_text(const RuleView& rule) const;
    virtual bool name_editable(const RuleView& rule) const;
    // The type's own fields, between the name and Duplicate/Delete, for the rule at `row`.
    virtual void build_fields(QVBoxLayout* details, std::size_t row) = 0;
    // Works out what the details of `row` show for the document as loaded now and keeps it;
    // true when that differs from what they show (the clock refresh rebuilds only then).
    virtual bool details_model_changed(std::size_t row) = 0;
    // Style rules of the type's own fields, added to the page's one style sheet.
    virtual QString page_style() const;

    // --- for the rule type's fields ------------------------------------------------------

    // A patch from the stored document and the stored rule.
    using PatchFn = std::function<ojson(const ConfigView& cfg, const RuleView& rule)>;
    enum class After {
        rebuild_details,  // the list and the details are shown again, the row reselected
        update_row_text,  // only the list's texts: the control keeps what the user is typing
    };
    // Saves the patch for the rule at `row`; true when it was saved. When the pipeline refuses
    // it, the page shows the stored document again.
    bool edit_rule(std::size_t row, const PatchFn& make_patch, After after = After::rebuild_details);

    // Shows `text` in the header; an empty text shows nothing.
    void toast(const QString& text, bool is_error = false) const;
    const ojson& document() const { return doc_; }
    const ConfigView& config() const { return *view_; }
    const RuleView& rule_at(std::size_t row) const;

    // Pieces of the details the rule types share: a 1 px line, a field label, and a framed
    // panel holding an explanation.
    static QFrame* divider();
    static QLabel* field_label(const QString& text);
    static QFrame* info_panel(const QString& text);

    // Held while a box or dialog of the page is open.
    class ModalScope {
    public:
        explicit ModalScope(RuleListPage& page);
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;

    private:
        QPointer<RuleListPage> page_;
    };

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Replaces the page's document with the stored one; false (keeping the old) when it
    // cannot be loaded.
    bool load();
    // After a save: the stored document, or the window's copy when it cannot be read.
    void after_save();
    // The page's rules in their order.
    std::vector<const RuleView*> rules() const;
    // Rebuilds the list and the details with `row` selected (clamped; none when empty).
    void show_rules(std::optional<std::size_t> row);
    void show_details(std::optional<std::size_t> row);
    void build_empty_details(QVBoxLayout& body);
    void build_rule_details(QVBoxLayout& body, std::size_t row);
    QStringList row_texts() const;
    // The pipeline refused a change: show the stored values again.
    void restore(std::optional<std::size_t> row);
    // Runs `mutator` through the pipeline; true when it was saved.
    bool apply(const std::function<void(ojson&)>& mutator);
    bool typing() const;

    void add_rule();
    void duplicate_rule(std::size_t row);
    void delete_rule(std::size_t row);
    void move_rule(int delta);
    void rename_rule(std::size_t row, const QString& text);

    PageContext context_;
    RuleListDescription description_;
    ojson doc_;
    ConfigWatch stored_;  // what the page last read of the stored document
    std::unique_ptr<ConfigView> view_;
    int modal_depth_ = 0;
    bool refreshing_ = false;
    // Set while widgets are replaced: a line edit losing the focus then is not an edit.
    bool rebuilding_ = false;

    QListWidget* list_ = nullptr;
    QVBoxLayout* details_ = nullptr;
    QWidget* details_body_ = nullptr;  // replaced as a whole for every other rule or document
    QTimer* refresh_timer_ = nullptr;
};

}  // namespace sortwell::ui
