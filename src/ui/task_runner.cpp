#include "ui/task_runner.h"

#include <atomic>

#include <QCoreApplication>
#include <QThreadPool>

namespace sortwell::ui::tasks {

namespace {

std::atomic<int> g_pending{0};

// Few threads: the work is waiting, not computing, and one action runs at a time per window.
QThreadPool& pool()
{
    static QThreadPool* p = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(4);
        created->setExpiryTimeout(30000);
        return created;
    }();
    return *p;
}

}  // namespace

void start(std::function<void()> job)
{
    ++g_pending;
    pool().start(std::move(job));
}

void post_to_gui(std::function<void()> deliver)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        --g_pending;
        return;
    }
    QMetaObject::invokeMethod(app, std::move(deliver), Qt::QueuedConnection);
}

void task_finished()
{
    --g_pending;
}

int pending()
{
    return g_pending.load();
}

bool wait_for_work(int msecs)
{
    return pool().waitForDone(msecs);
}

}  // namespace sortwell::ui::tasks
