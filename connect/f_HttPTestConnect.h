// The timed connection probe: one HTTP HEAD request on a worker thread while
// the calling thread waits and keeps its messages flowing.
#pragma once

#include <cstdint>
#include <string>

#include "connect/f_ServerInfo.h"

namespace upcheck {

// Probes `server` within `timeout` (seconds for the waiter, milliseconds for
// connecting and for each read; 0 = no client limit). True when the server
// answered with success; `message` is then empty. False with a message
// otherwise. Raises nothing.
bool WaitTestConnect(const TServerInfo& server, std::string& message, std::int32_t timeout);

// The request itself, run on the worker thread; every failure becomes a message.
bool HttpProbe(const TServerInfo* server, std::string& message, std::int32_t timeout);

}  // namespace upcheck
