#pragma once
// The activity column of the main window: the latest routing decisions from the routing log,
// newest first, with a search and a choice of how many to show; a click on a row opens its
// detail. Below the list, the general rotation with Reset and Skip. Refreshes itself on a
// timer on the GUI thread, reading only what was appended to the log since the last look.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "control_panel/activity_data.h"
#include "control_panel/activity_log_reader.h"
#include "core/json_util.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace sortwell::ui {

class RotationCard;
class SubtleLabel;

inline constexpr int ACTIVITY_DEFAULT_REFRESH_MS = 2000;

class ActivityPanel : public QWidget {
    Q_OBJECT

public:
    struct Options {
        ojson cfg = ojson::object();
        int limit = activity::DEFAULT_LIMIT;
        // Milliseconds between refreshes; 0 or less starts no timer (tests call refresh_now()).
        int refresh_ms = ACTIVITY_DEFAULT_REFRESH_MS;
        // The routing log; by default the one in the data directory at each refresh. The state
        // files, like the clock (current_clock()), are those of the data directory.
        std::optional<std::filesystem::path> log_path;
        // The first refresh waits until the panel is first shown, so a window that opens with
        // the panel shows itself without waiting for the log (the subtitle says "Loading…").
        bool first_refresh_when_shown = false;
    };

    // config.json of the data directory (an empty document when it cannot be loaded), 15 rows,
    // a refresh every 2 s.
    explicit ActivityPanel(QWidget* parent = nullptr);
    explicit ActivityPanel(const ojson& cfg, int limit = activity::DEFAULT_LIMIT, int refresh_ms = ACTIVITY_DEFAULT_REFRESH_MS,
                  QWidget* parent = nullptr);
    explicit ActivityPanel(Options options, QWidget* parent = nullptr);
    ~ActivityPanel() override;

    // The next refresh uses `cfg` (after every saved change).
    void set_config(const ojson& cfg);
    const ojson& config() const { return cfg_; }

    // One refresh: the rotation card, then the list unless the user is reading in its middle.
    void refresh_now();

    int limit() const { return limit_; }
    const std::string& search_text() const { return search_; }
    // The signature of the list on show; "" before the first list and for an empty one.
    const std::string& signature() const { return signature_; }

    QLabel* subtitle() const { return subtitle_; }
    QLineEdit* search_field() const { return search_field_; }
    QComboBox* limit_box() const { return limit_box_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QWidget* list_widget() const { return list_; }
    RotationCard* rotation_card() const { return card_; }
    QTimer* refresh_timer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void refresh_rotation();
    void rebuild_list(const std::vector<ojson>& entries);
    void show_failure();
    void set_subtitle(std::size_t count);
    QWidget* build_row(const ojson& entry);
    // The row's name and description for assistive technology.
    void describe_row(QWidget* widget, const ojson& entry, const activity::ActivityRow& row) const;
    void open_detail(const ojson& entry);
    void on_search_changed(const QString& text);
    void on_limit_changed(const QString& text);
    void on_reset();
    void on_skip();
    void end_skip_hold();

    ojson cfg_;
    int limit_;
    int refresh_ms_;
    std::string search_;
    std::string signature_;
    // False until a list is on show, and again after a search or limit change or a failure:
    // an empty result has the same (empty) signature as no list at all.
    bool list_shown_ = false;
    bool refreshed_once_ = false;
    std::string last_next_;
    bool pool_empty_ = true;
    bool reset_held_ = false;  // Reset stays disabled while its change runs
    bool skip_held_ = false;   // Skip stays disabled while its change runs and SKIP_DISABLE_MS after
    activity::ActivityLog log_;

    QLabel* subtitle_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QComboBox* limit_box_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    RotationCard* card_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace sortwell::ui
