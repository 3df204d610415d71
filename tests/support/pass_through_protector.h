#pragma once
// A data protector that keeps the token cache as plain text: tests read the file and need no
// keyring.

#include <string>
#include <string_view>

#include "graph/data_protector.h"

namespace sortwell::testing {

class PassThroughProtector final : public graph::DataProtector {
public:
    bool available() override { return true; }
    std::string protect(std::string_view data) override { return std::string(data); }
    std::string unprotect(std::string_view data) override { return std::string(data); }
};

}  // namespace sortwell::testing
