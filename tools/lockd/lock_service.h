#pragma once
// The router-lock protocol over a lease store: POST /claim, /heartbeat and /release with a JSON
// object body, answered from the store at the time the clock gives. The clock is passed in so
// that tests can let leases run out without waiting for them.
//
// Body: {"shared_inbox": ..., "instance_id": ..., "machine_label": ..., "app_version": ...}
// Answers: claim {"allowed": true} or {"allowed": false, "active_router": {"machine_label",
// "last_seen_at"}}; heartbeat {"held": bool}; release {"released": bool}; bad input status 400
// with {"error": text}; a store that cannot be saved status 500.

#include <string>

#include "core/clock.h"
#include "http_server.h"
#include "lease_store.h"

namespace sortwell::lockd {

class LockService {
public:
    LockService(LeaseStore& store, const Clock& clock) : store_(store), clock_(clock) {}

    HttpResponse handle(const HttpRequest& request);
    // The answer to a request the HTTP reader refused.
    static HttpResponse refuse(int status, const std::string& problem);

private:
    LeaseStore& store_;
    const Clock& clock_;
};

}  // namespace sortwell::lockd
