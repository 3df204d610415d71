#pragma once
// The message of the SetupError a wizard service call throws; a failure of the test, and "",
// when it throws none.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "control_panel/wizard_services.h"

namespace sortwell::testing {

inline std::string setup_error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const wizard::SetupError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no SetupError";
    return {};
}

}  // namespace sortwell::testing
