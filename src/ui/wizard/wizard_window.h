#pragma once
// The setup wizard a first start opens while there is no config.json: seven pages with Back,
// Next and Finish, ending in the first configuration and the control panel proper. Nothing here
// waits on the GUI thread: the sign-in, the inbox lookup and the Finish checks run as tasks, the
// window shows that it is busy meanwhile, and closing it makes a wait give up.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QSize>

#include "ui/wizard/wizard_context.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace sortwell::ui {

class WizardPage;

// The window's size on a screen with this much room: 48 px less than the room, but between
// 520 × 420 and 920 × 640; 920 × 640 when no screen is known.
QSize wizard_window_size(std::optional<QSize> available);

class WizardWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int PAGE_COUNT = 7;

    struct Options {
        // Opens an address in the browser; empty: the system's default browser.
        std::function<void(const std::string& url)> open_url;
    };

    explicit WizardWindow(std::shared_ptr<wizard::WizardServices> services, Options options = {},
                          QWidget* parent = nullptr);
    ~WizardWindow() override;

    // Navigation, as the buttons do it.
    void back();
    void next();
    void finish();

    int current_index() const;
    WizardPage* page(int index) const { return pages_.at(static_cast<std::size_t>(index)); }
    QScrollArea* scroll_area(int index) const { return scrolls_.at(static_cast<std::size_t>(index)); }
    bool busy() const { return busy_ > 0; }
    bool finishing() const { return finishing_; }
    const WizardContext& context() const { return context_; }

    QLabel* step_label() const { return step_; }
    QLabel* status_label() const { return status_; }
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* finish_button() const { return finish_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Tab and Shift+Tab follow the reading order of the window.
    bool focusNextPrevChild(bool next) override;

private:
    void show_page(int index);
    void update_navigation();
    void set_busy(bool busy, const QString& status);
    void finish_succeeded();

    WizardContext context_;
    std::vector<WizardPage*> pages_;
    std::vector<QScrollArea*> scrolls_;
    QStackedWidget* stack_;
    QLabel* step_;
    QLabel* status_;
    QPushButton* back_;
    QPushButton* next_;
    QPushButton* finish_;
    int busy_ = 0;
    bool finishing_ = false;
    bool closing_ = false;
    std::stop_source finish_stop_;
};

}  // namespace sortwell::ui
