/*
 * Chooses between an installed factory and the platform's own protector, with one mutex guarding
 * the shared factory.
 */
#include "graph/data_protector.h"

#include <mutex>

namespace sortwell::graph {
namespace {

std::mutex g_factory_mutex;
DataProtectorFactory g_factory;

}  // namespace

void set_data_protector_factory(DataProtectorFactory factory)
{
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::unique_ptr<DataProtector> make_data_protector(const std::filesystem::path& data_dir)
{
    // Copied under the lock but called after its release, so a factory that installs another
    // cannot deadlock.
    DataProtectorFactory factory;
    {
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(data_dir) : make_platform_data_protector(data_dir);
}

}  // namespace sortwell::graph
