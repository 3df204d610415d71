#pragma once
// Messages given in the engine process's flat form (the routed copy's record), as the engine
// tests write them.

#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell::testing {

// The message `r` describes, with its customer address found under `config`.
InboxMessage flat_message(const ojson& r, const ojson& config = ojson::object());

}  // namespace sortwell::testing
