// Thread ids on Windows.
#include "platform/Thread.h"
#include "platform/win32/WinSupport.h"

namespace plat {

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace plat
