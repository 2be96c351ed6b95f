// Where an event goes: the module's sink, or the backend's system log.
#include "platform/EventLog.h"

#include <atomic>

#include "platform/EventLogBackend.h"

namespace plat {
namespace {
std::atomic<IEventSink*> g_Sink{nullptr};
}  // namespace

void SetEventSinkForTesting(IEventSink* sink) { g_Sink.store(sink, std::memory_order_release); }

void WriteEvent(const std::string& source, TEventType type, uint32_t id, const std::vector<std::string>& strings) {
  try {
    if (IEventSink* sink = g_Sink.load(std::memory_order_acquire)) {
      sink->Write(TEventRecord{source, type, id, strings});
      return;
    }
    detail::WriteSystemEvent(source, type, id, strings);
  } catch (...) {
    // An event that cannot be reported is lost; the trace log has the line.
  }
}

}  // namespace plat
