#pragma once
// The last word of a process that crashes: a handler called on the thread
// that faulted (an access violation or any other fault the system ends a
// process for, an abort, an exception that nothing caught) before the
// process ends as it would have without it. The handler must be quick and
// must not throw; it may write a small file. One handler per process; the
// last one set wins.
namespace plat {

using TCrashHandler = void (*)() noexcept;
void SetCrashHandler(TCrashHandler handler);

}  // namespace plat
