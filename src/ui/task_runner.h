#pragma once
// The control panel's one way to run work that can wait (a network call, another process, a
// sleep) without freezing the window: the work runs on a small shared pool of threads and its
// result comes back to a receiver on the GUI thread through a queued call. A result whose
// receiver has been destroyed meanwhile is dropped.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace sortwell::ui {

// What a task produced: its value, or the text of what it threw.
template <class T>
struct TaskResult {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
};

namespace tasks {

// Queues `job` on the shared pool. Used by run(); the count of unfinished tasks covers it.
void start(std::function<void()> job);
// Hands `deliver` to the GUI thread by a queued call.
void post_to_gui(std::function<void()> deliver);
void task_finished();

// Tasks started and not yet delivered (or dropped).
int pending();
// Blocks until every queued task has run its work, at most `msecs`; for the application's last
// moments only, when nothing may be left running. Results are not delivered by this.
bool wait_for_work(int msecs);

// Runs `work()` off the GUI thread, then `done(TaskResult)` on the GUI thread unless `receiver`
// was destroyed meanwhile. `work` owns what it uses (copies, shared pointers): the receiver may
// be gone by the time it runs.
template <class Work, class Done>
void run(QObject* receiver, Work work, Done done)
{
    using Raw = std::invoke_result_t<Work&>;
    using T = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
    // Everything that touches the receiver stays on the GUI thread: the worker only carries it.
    auto delivery = std::make_shared<std::pair<QPointer<QObject>, Done>>(QPointer<QObject>(receiver), std::move(done));
    start([work = std::move(work), delivery]() mutable {
        auto result = std::make_shared<TaskResult<T>>();
        try {
            if constexpr (std::is_void_v<Raw>) {
                work();
                result->value.emplace();
            } else {
                result->value.emplace(work());
            }
        } catch (const std::exception& e) {
            result->error = e.what();
        } catch (...) {
            result->error = "unknown error";
        }
        post_to_gui([delivery, result] {
            task_finished();
            if (delivery->first) delivery->second(std::move(*result));
        });
    });
}

}  // namespace tasks

}  // namespace sortwell::ui
