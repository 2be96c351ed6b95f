#pragma once
// What the portable part of the event log (EventLog.cpp) needs of a backend.
// Internal to the platform layer.
#include "platform/EventLog.h"

namespace plat::detail {
// Reports the event to the system's log; may throw (out of memory).
void WriteSystemEvent(const std::string& source, TEventType type, uint32_t id, const std::vector<std::string>& strings);
}  // namespace plat::detail
