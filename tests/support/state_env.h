#pragma once
// Environment helpers for tests that touch the data directory: a scoped environment
// variable, and a fixture that points SORTWELL_DATA_DIR at a fresh temporary folder.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace sortwell::testing {

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A test whose data directory is an empty temporary folder of its own.
class DataDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv data_dir_env{"SORTWELL_DATA_DIR", tmp.path().string()};
};

}  // namespace sortwell::testing
