#pragma once
// An inbox message out of a Graph message resource: the one place where Graph's shape of a
// message is read.

#include "core/config_view.h"
#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell::graph {

// Whether Graph marks the message read: such mail is passed over before anything else of it is read.
bool is_read_message(const ojson& message);

// The message, made once per listed message: ids, conversation, subject, sender, recipients and
// copied addresses (entries without a non-empty address left out), received time, read flag,
// the body as HTML and as plain text (the text of an HTML body: tags become spaces, white space
// collapses, entities stay; a plain body trimmed), whether attachments may be worth fetching,
// and the customer address that `extraction` finds in it. Members that are missing or of another
// kind read as missing.
InboxMessage read_graph_message(const ojson& message, const ExtractionView& extraction);

}  // namespace sortwell::graph
