// Thread ids on POSIX (Linux).
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Thread.h"

namespace plat {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace plat
