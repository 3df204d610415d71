#pragma once
// An environment variable set (or, with nullopt, removed) for a scope and put back as it was
// afterwards; set() changes it again in between.

#include <cstdlib>
#include <optional>
#include <string>

#include "core/platform.h"

namespace sortwell::testing {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        set(value);
    }
    ~ScopedEnv() { set(previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::optional<std::string>& value)
    {
        set_env_value(name_.c_str(), value);
    }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sortwell::testing
