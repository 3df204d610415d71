#pragma once
// A fixture for tests that touch the data directory: SORTWELL_DATA_DIR points at a fresh
// temporary folder.

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace sortwell::testing {

// A test whose data directory is an empty temporary folder of its own.
class DataDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv data_dir_env{"SORTWELL_DATA_DIR", tmp.path().string()};
};

}  // namespace sortwell::testing
