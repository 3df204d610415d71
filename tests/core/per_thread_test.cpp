// One object per thread: made at the first use, the same object for the rest of the thread, and
// destroyed whole when the thread ends.

#include "core/per_thread.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_destroyed;  // what each object held when it was destroyed
int g_made = 0;

struct Held {
    std::string name;
    std::string filler = std::string(200, 'x');  // a block big enough to be reused once freed
    Held()
    {
        std::lock_guard lock(g_mutex);
        ++g_made;
    }
    ~Held()
    {
        std::lock_guard lock(g_mutex);
        g_destroyed.push_back(name + (filler == std::string(200, 'x') ? "" : " (damaged)"));
    }
};

TEST(PerThread, EachThreadHasItsOwnObjectDestroyedWholeWhenTheThreadEnds)
{
    sortwell::PerThread<Held> held;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                Held& mine = held.get();
                mine.name = "thread " + std::to_string(i);
                // Other allocations in the thread's last moments, which a freed block would take.
                std::vector<std::string> churn(50, std::string(200, 'y'));
                EXPECT_EQ(&held.get(), &mine) << "the same object for the whole thread";
            });
        for (auto& t : threads) t.join();
    }
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_made, 12);
    EXPECT_EQ(g_destroyed.size(), 12u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), "thread " + std::to_string(i)), 3) << i;
}

}  // namespace
