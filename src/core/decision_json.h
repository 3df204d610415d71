#pragma once
// The JSON form of a decision, where it is stored or shown: the engine's console line, the send
// records, the decision tool's output. Written with the keys in the order the format has always
// had them, and read back from a send record.

#include "core/decision.h"
#include "core/json_util.h"

namespace sortwell {

// null, an address string or a list of addresses.
ojson forward_to_json(const ForwardTo& forward_to);

// The decision record: assignee, reason, forward_to, categories (always empty), prefix,
// move_to_allocated, then the fields that only some decisions carry, then action_warnings when
// there are any. A staff reply copy's record has only assignee, reason and forward_to.
ojson decision_json(const Decision& decision);

// Reads a record that decision_json wrote; members missing or of another kind read as empty.
Decision decision_from_json(const ojson& record);

}  // namespace sortwell
