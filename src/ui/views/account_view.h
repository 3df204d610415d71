#pragma once
// The Account page: which version and build is installed and which mailbox is connected, the
// vendor's update feed (checked shortly after the page opens and on request, off the GUI
// thread) with the download of a newer build, and the support tools: the logs folder and the
// diagnostics export. The page only reads the configuration.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "control_panel/build_identity.h"
#include "control_panel/update_feed.h"
#include "ui/task_runner.h"
#include "ui/views/page_context.h"

class QLabel;
class QPushButton;
class QTimer;

namespace sortwell::ui {

// The first update check runs this long after the page is built.
inline constexpr int UPDATE_FIRST_CHECK_MS = 1500;
// A check asked for with the button starts this long after the press.
inline constexpr int UPDATE_RECHECK_DELAY_MS = 700;
// How often the last-checked line is brought up to date.
inline constexpr int UPDATE_LAST_CHECKED_REFRESH_MS = 30000;

// What the page does outside itself; tests replace these, empty members mean the real ones.
struct AccountServices {
    // Opens a web address in the browser (default: platform_utils::open_url).
    std::function<void(const std::string& url)> open_url;
    // Opens a folder in the file browser (default: platform_utils::open_path).
    std::function<void(const std::filesystem::path& folder)> open_folder;
    // Writes the diagnostics archive into the exports folder and returns its path; runs off
    // the GUI thread and throws on failure. Empty: there is no export in this build, and a
    // press is reported as a failed export.
    std::function<std::filesystem::path()> export_diagnostics;
    // The running build (default: update::running_build()).
    std::optional<update::BuildIdentity> build;
};

class AccountView : public QWidget {
    Q_OBJECT

public:
    explicit AccountView(PageContext context, AccountServices services = {}, QWidget* parent = nullptr);

    // Starts a check of the update feed now (nothing when one is under way); its result is
    // shown when it arrives, and dropped when the page is gone by then.
    void check_for_updates();
    // The update button: opens the download when one is known, else checks again shortly.
    void handle_update_button();
    // Brings the last-checked line up to date with the clock.
    void refresh_update_last_checked();
    // "Open diagnostics": the logs folder in the file browser.
    void open_logs();
    // "Export diagnostics": the export off the GUI thread, then the exports folder and a box.
    void export_diagnostics();

    bool update_check_running() const { return checking_; }
    bool export_running() const { return exporting_; }
    const std::optional<std::string>& download_address() const { return download_; }

    QLabel* version_label() const { return version_; }
    QLabel* build_label() const { return build_; }
    QLabel* mailbox_label() const { return mailbox_; }
    QLabel* update_status() const { return update_status_; }
    QLabel* current_version_label() const { return current_version_; }
    QLabel* last_checked_label() const { return last_checked_; }
    QLabel* release_notes_label() const { return notes_; }
    QPushButton* update_button() const { return update_button_; }
    QPushButton* open_diagnostics_button() const { return open_diagnostics_; }
    QPushButton* export_diagnostics_button() const { return export_button_; }
    QLabel* support_links() const { return support_links_; }
    QTimer* last_checked_timer() const { return last_checked_timer_; }

private:
    void show_update_result(const TaskResult<update::UpdateInfo>& result);
    void set_update_status(const QString& text, bool problem);
    void hide_notes();

    PageContext context_;
    AccountServices services_;
    update::BuildIdentity build_identity_;
    std::string feed_url_;
    std::optional<double> last_check_;  // Unix seconds
    std::optional<std::string> download_;
    bool checking_ = false;
    bool exporting_ = false;

    QLabel* version_ = nullptr;
    QLabel* build_ = nullptr;
    QLabel* mailbox_ = nullptr;
    QLabel* update_status_ = nullptr;
    QLabel* current_version_ = nullptr;
    QLabel* last_checked_ = nullptr;
    QLabel* notes_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QPushButton* open_diagnostics_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QLabel* support_links_ = nullptr;
    QTimer* last_checked_timer_ = nullptr;
};

}  // namespace sortwell::ui
