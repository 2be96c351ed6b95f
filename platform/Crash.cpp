// The portable half of the crash handler: the handler, called once.
#include <atomic>

#include "platform/CrashBackend.h"

namespace plat::detail {
namespace {
std::atomic<TCrashHandler> GHandler{nullptr};
std::atomic<bool> GCalled{false};
}  // namespace

void StoreCrashHandler(TCrashHandler handler) { GHandler = handler; }

void CallCrashHandlerOnce() noexcept {
  const TCrashHandler handler = GHandler.load();
  if (handler && !GCalled.exchange(true)) handler();
}

}  // namespace plat::detail
