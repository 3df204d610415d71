#pragma once
// The People page: every team member as a card, grouped by what they do now (Active now,
// Available now, Off now), with their state buttons, schedule switch, colour dot and work
// hours. Every edit goes through the window's change pipeline; a refused one shows the stored
// values again. Every 5 seconds while shown the page looks at the stored document and rebuilds
// only the cards whose shown values changed; when the file is unchanged and the minute is the
// same, that look is all it does. A large team's cards below the first screenful are built
// just after the page is first shown, a few at a time, so the page shows at once.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <QWidget>

#include "control_panel/config_watch.h"
#include "control_panel/people_edits.h"
#include "core/json_util.h"
#include "ui/views/page_context.h"

class QGridLayout;
class QLabel;
class QTimer;

namespace sortwell::ui {

class PeopleView : public QWidget {
    Q_OBJECT

public:
    static constexpr int REFRESH_MS = 5000;

    explicit PeopleView(PageContext context, QWidget* parent = nullptr);
    ~PeopleView() override;

    // One tick of the clock refresh: reads the stored document when the file changed and shows
    // what changed. Skipped while a tick runs, while a dialog or box of the page is open (its
    // card must stay), and when the document cannot be read (the page keeps what it shows).
    Q_INVOKABLE void refresh_clock();

    // The edits, by person id. The card controls queue them, so a card may be rebuilt while
    // the edit runs.
    void set_state(const std::string& id, const std::string& state);
    void set_use_schedule(const std::string& id, bool on);
    void edit_hours(const std::string& id);
    void choose_icon(const std::string& id);
    void delete_person(const std::string& id);
    void add_person();

    // What is shown now, as compared at each refresh.
    const people::PeopleModel& shown() const { return model_; }
    // Cards built since the page was made (a refresh with nothing changed builds none).
    int card_builds() const { return card_builds_; }
    // Cards of the first showing still to be built.
    int cards_pending() const { return cards_pending_; }
    // Cards per row: two when two cards fit side by side, else one.
    int columns() const { return columns_; }
    bool modal_open() const { return modal_depth_ > 0; }
    QTimer* refresh_timer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct ShownCard {
        people::PersonCard model;
        QWidget* widget = nullptr;  // null until built (a card below the first screenful)
    };
    // Counts a dialog or box of the page as open for its lifetime.
    class ModalScope;

    void build_page();
    // Shows `doc`: rebuilds the cards whose model changed and places the groups again when
    // their order changed. Nothing is built when nothing changed.
    void show_document(const ojson& doc);
    // The same for the document on show, at the time now.
    void show_model();
    QWidget* build_card(const people::PersonCard& card, QWidget* group);
    // Builds the next few cards still to be built, places them, and goes on later while any
    // are left.
    void build_pending();
    void lay_out_group(std::size_t group);
    // Sets the card's state buttons and switch to the stored values again.
    void restore_controls(const std::string& id);
    // Runs `mutator` through the pipeline and shows what is stored afterwards; true when saved.
    bool apply(const std::string& id, const std::function<void(ojson&)>& mutator);
    // Runs `action` once the current event is handled, so the control that asked may go.
    void later(std::function<void()> action);
    const ojson* person_record(const std::string& id) const;

    PageContext context_;
    ojson doc_;
    ConfigWatch stored_;
    people::PeopleModel model_;
    // The local minute the model was worked out for: the cards change with the clock at most
    // once a minute.
    std::int64_t model_minute_ = -1;
    std::map<std::string, ShownCard> cards_;
    std::array<QWidget*, 3> groups_{};
    QLabel* routing_count_ = nullptr;
    QTimer* timer_ = nullptr;
    int columns_ = 2;
    int card_builds_ = 0;
    int cards_pending_ = 0;
    int modal_depth_ = 0;
    bool refreshing_ = false;
    bool shown_once_ = false;
};

}  // namespace sortwell::ui
