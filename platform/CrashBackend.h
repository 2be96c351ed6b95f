#pragma once
// What the crash backends share (platform/Crash.cpp). Internal to the platform layer.
#include "platform/Crash.h"

namespace plat::detail {

void StoreCrashHandler(TCrashHandler handler);
// Calls the stored handler, the first time only: a fault in the handler, or
// a second thread's fault, must not run it again.
void CallCrashHandlerOnce() noexcept;

}  // namespace plat::detail
