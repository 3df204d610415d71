#pragma once
// Conversion of a Graph message into the engine process's flat record (RoutedMessage), and of
// that into the decision engine's input (EngineMessage).

#include <string>
#include <string_view>

#include "core/json_util.h"
#include "graph/html_text.h"

namespace sortwell::graph {

// RoutedMessage: {source, mailbox, graph_id, internet_message_id, conversation_id, subject,
// from_email, to, cc, received_at, is_read, body_html, body_text}, in that order.
ojson graph_to_sortwell(const ojson& message, const std::string& mailbox);

// EngineMessage for the decision engine. `config` may be null: then no customer address is
// extracted.
ojson build_engine_message(const ojson& routed, const ojson* config);

// The customer address hidden in a web-form message, "" when none. Unlike the decision
// engine, a subject rule here matches anywhere in the subject.
std::string extract_customer_address_from_routed(const ojson& routed, const ojson& config);

}  // namespace sortwell::graph
