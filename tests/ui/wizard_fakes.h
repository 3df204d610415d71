#pragma once
// Stand-ins for the setup wizard's tests: the outside world as a fake that records its calls and
// answers as the test sets it (the sign-in wait can be held until the wizard gives it up), and a
// message-box answerer that records every box and clicks the button a test queued for its title.

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "control_panel/wizard_services.h"
#include "ui/message_box.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace sortwell::test {

class FakeWizardServices : public wizard::WizardServices {
public:
    // Answers; set before the call they shape.
    wizard::DeviceCode code{"WXYZ-1234", "https://microsoft.example/devicelogin"};
    std::optional<std::string> start_error;
    std::optional<std::string> finish_error;
    std::optional<std::string> finish_refused;  // the sign-in gave no token
    bool finish_without_user_info = false;       // a token, but "/me" could not be read
    wizard::SignedIn signed_in{"owner@contoso.example", "token-from-sign-in"};
    bool hold_finish = false;  // finish_sign_in waits until the wizard gives up
    std::vector<wizard::InboxChoice> mailboxes;
    std::string refreshed_token = "token-refreshed";
    std::optional<std::string> refresh_error, folder_error, send_error, launch_error;

    // What was asked.
    std::atomic<int> start_calls{0}, finish_calls{0}, mailbox_calls{0}, refresh_calls{0}, folder_calls{0},
        send_calls{0}, launch_calls{0};
    std::atomic<bool> finish_waiting{false}, finish_saw_stop{false};

    std::vector<std::string> checked_tokens() const
    {
        std::lock_guard<std::mutex> hold(mu_);
        return checked_tokens_;
    }
    std::vector<std::string> checked_mailboxes() const
    {
        std::lock_guard<std::mutex> hold(mu_);
        return checked_mailboxes_;
    }
    std::string mailbox_token() const
    {
        std::lock_guard<std::mutex> hold(mu_);
        return mailbox_token_;
    }

    wizard::DeviceCode start_sign_in(const std::string&, const std::string&) override
    {
        ++start_calls;
        if (start_error) throw wizard::SetupError(*start_error);
        return code;
    }

    wizard::SignedIn finish_sign_in(std::stop_token stop) override
    {
        ++finish_calls;
        if (hold_finish) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock<std::mutex> lock(m);
            finish_waiting = true;
            cv.wait(lock, stop, [] { return false; });
            finish_saw_stop = stop.stop_requested();
            throw wizard::SignInCancelled();
        }
        if (finish_error) throw wizard::SetupError(*finish_error);
        if (finish_refused) throw wizard::SignInRefused(*finish_refused);
        if (finish_without_user_info) throw wizard::UserInfoUnavailable();
        return signed_in;
    }

    std::string refresh_access_token() override
    {
        ++refresh_calls;
        if (refresh_error) throw wizard::SetupError(*refresh_error);
        return refreshed_token;
    }

    std::vector<wizard::InboxChoice> get_mailboxes(const std::string& access_token) override
    {
        ++mailbox_calls;
        std::lock_guard<std::mutex> hold(mu_);
        mailbox_token_ = access_token;
        return mailboxes;
    }

    void ensure_allocated_folder(const std::string& access_token, const std::string& mailbox) override
    {
        ++folder_calls;
        record(access_token, mailbox);
        if (folder_error) throw wizard::SetupError(*folder_error);
    }

    void validate_send_permission(const std::string& access_token, const std::string& mailbox) override
    {
        ++send_calls;
        record(access_token, mailbox);
        if (send_error) throw wizard::SetupError(*send_error);
    }

    void launch_main_ui() override
    {
        ++launch_calls;
        if (launch_error) throw wizard::SetupError(*launch_error);
    }

private:
    void record(const std::string& token, const std::string& mailbox)
    {
        std::lock_guard<std::mutex> hold(mu_);
        checked_tokens_.push_back(token);
        checked_mailboxes_.push_back(mailbox);
    }

    mutable std::mutex mu_;
    std::vector<std::string> checked_tokens_;
    std::vector<std::string> checked_mailboxes_;
    std::string mailbox_token_;
};

// Every box shown, in order; each is answered with the button queued for its title, else with
// its accept button ("Open sign-in page" or OK).
class BoxAnswerer {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        QStringList buttons;
    };

    std::vector<Seen> seen;
    std::map<QString, std::deque<QString>> clicks;  // title → button texts, used in order

    QStringList titles() const
    {
        QStringList out;
        for (const Seen& s : seen) out << s.title;
        return out;
    }
    const Seen* last(const QString& title) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->title == title) return &*it;
        return nullptr;
    }

private:
    int answer(QMessageBox& box)
    {
        Seen s{box.windowTitle(), box.text(), box.icon(), box.textFormat(), {}};
        for (QAbstractButton* b : box.buttons()) s.buttons << b->text();
        seen.push_back(s);

        QString wanted;
        auto queued = clicks.find(s.title);
        if (queued != clicks.end() && !queued->second.empty()) {
            wanted = queued->second.front();
            queued->second.pop_front();
        }
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box.buttons()) {
            if (wanted.isEmpty() ? box.buttonRole(b) == QMessageBox::AcceptRole : b->text() == wanted) target = b;
        }
        if (target) target->click();
        return target ? box.result() : int(QMessageBox::Cancel);
    }

    ui::ScopedMessageBoxAnswerer scope_{[this](QMessageBox& box) { return answer(box); }};
};

}  // namespace sortwell::test
