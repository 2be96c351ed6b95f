// Events live in a registry of this process: a name finds the same event as
// long as any handle to it is open, as with Windows named events. Semaphores
// are POSIX named semaphores, visible to other processes; the creator removes
// the name when it closes, so that, as on Windows, the object goes with its
// last user.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/Sync.h"

namespace plat {
namespace {

// A manual-reset event: Signalled stays true until Reset and every waiter sees it. Refs counts the
// TEvent handles on it, starting at 1 for its creator, and is only changed with RegistryMutex
// held. An empty Name means the event was never put in the registry.
struct TPosixEvent {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Signalled = false;
  std::atomic<int> Refs{1};
  std::string Name;
};

// Guards the name map and every change of Refs, so a lookup can never hand out an event whose
// count is just dropping to zero.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TPosixEvent*>& Registry() {
  static auto* r = new std::map<std::string, TPosixEvent*>;  // lives for the whole process
  return *r;
}

// Drops one handle. The last one removes the name before deleting, so a later Create with that
// name makes a fresh event. The count and the erase happen under one lock, so Create and Open
// cannot add a reference in between.
void ReleaseEvent(TPosixEvent* e) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (--e->Refs == 0) {
    if (!e->Name.empty()) Registry().erase(e->Name);
    delete e;
  }
}

// Waits on more than one event: every Set also wakes these waiters, which
// then look at their events themselves.
std::mutex& AnyMutex() {
  static std::mutex m;
  return m;
}
// One condition variable serves every TAnyEvent wait, whatever pair it watches, so waiters also
// wake for unrelated events and recheck their own predicate.
std::condition_variable& AnyCond() {
  static auto* c = new std::condition_variable;  // lives for the whole process
  return *c;
}

// Called from TAnyEvent's predicate while AnyMutex is held, so the lock order is AnyMutex, then
// the event's mutex. Set never holds both at once, so the two cannot deadlock.
bool IsSignalled(const TEvent& event) {
  auto* e = static_cast<TPosixEvent*>(event.Native());
  std::lock_guard<std::mutex> lock(e->Mutex);
  return e->Signalled;
}

// Every '/' or '\\' becomes '_' because a POSIX semaphore name may have only its leading slash;
// for example "Global\\Run" gives "/karvo.Global_Run".
std::string SemaphoreName(const std::string& name) {
  std::string out = "/karvo.";
  for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
  return out;
}

// Accepts every existing object. With it, FForeign is only set where the system itself refuses
// access with EACCES.
class TAnyOwner : public IObjectOwners {
 public:
  bool Trusted(const std::string&, void*) const override { return true; }
};

}  // namespace

const IObjectOwners& SystemObjectOwners() {
  static const TAnyOwner owners;
  return owners;
}

// With a known name, this returns the existing event with one more reference and FExisted set, and
// leaves its Signalled state as it is. An empty name always makes a new unregistered event that
// only Duplicate can share.
TEvent TEvent::Create(const std::string& name) {
  TEvent ev;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (!name.empty()) {
    auto it = Registry().find(name);
    if (it != Registry().end()) {
      ++it->second->Refs;
      ev.FOwned.Reset(it->second);
      ev.FExisted = true;
      return ev;
    }
  }
  auto* e = new TPosixEvent;
  e->Name = name;
  if (!name.empty()) Registry()[name] = e;
  ev.FOwned.Reset(e);
  return ev;
}

// Never creates an event. An unknown or empty name yields a TEvent without a native event, and
// Set, Reset and WaitNative report failure on it.
TEvent TEvent::Open(const std::string& name) {
  TEvent ev;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(name);
  if (!name.empty() && it != Registry().end()) {
    ++it->second->Refs;
    ev.FOwned.Reset(it->second);
    ev.FExisted = true;
  }
  return ev;
}

// The flag is written under the event's mutex, so a waiter between its predicate check and its
// sleep cannot miss it.
bool TEvent::Set() const {
  auto* e = static_cast<TPosixEvent*>(Native());
  if (!e) return false;
  {
    std::lock_guard<std::mutex> lock(e->Mutex);
    e->Signalled = true;
  }
  e->Cond.notify_all();
  {
    // Taken after the flag is set: a waiter that looked before is waiting by now.
    std::lock_guard<std::mutex> lock(AnyMutex());
  }
  // Wakes every TAnyEvent waiter; each one checks its own pair of events.
  AnyCond().notify_all();
  return true;
}

bool TEvent::Reset() const {
  auto* e = static_cast<TPosixEvent*>(Native());
  if (!e) return false;
  std::lock_guard<std::mutex> lock(e->Mutex);
  e->Signalled = false;
  return true;
}

// Waiting does not clear Signalled, so one Set releases every waiter, and later waits return at
// once until Reset. The predicate form absorbs spurious wake-ups.
TWaitResult TEvent::WaitNative(uint32_t ms) const {
  auto* e = static_cast<TPosixEvent*>(Native());
  if (!e) return TWaitResult::Failed;
  std::unique_lock<std::mutex> lock(e->Mutex);
  if (ms == kInfinite) {
    e->Cond.wait(lock, [e] { return e->Signalled; });
    return TWaitResult::Signalled;
  }
  return e->Cond.wait_for(lock, std::chrono::milliseconds(ms), [e] { return e->Signalled; }) ? TWaitResult::Signalled
                                                                                             : TWaitResult::TimedOut;
}

TWaitResult TAnyEvent::WaitNative(uint32_t ms) const {
  // If either event is invalid, only the first is waited on; an invalid first event then gives
  // Failed.
  if (!FFirst.Valid() || !FSecond.Valid()) return FFirst.WaitNative(ms);
  const auto either = [this] { return IsSignalled(FFirst) || IsSignalled(FSecond); };
  // The predicate is checked under AnyMutex, and Set takes that mutex after raising the flag, so
  // no check-then-sleep can straddle a Set.
  std::unique_lock<std::mutex> lock(AnyMutex());
  if (ms == kInfinite) {
    AnyCond().wait(lock, either);
    return TWaitResult::Signalled;
  }
  return AnyCond().wait_for(lock, std::chrono::milliseconds(ms), either) ? TWaitResult::Signalled
                                                                         : TWaitResult::TimedOut;
}

// Adds a second counted handle to the same event. FExisted stays false on the copy.
TEvent TEvent::Duplicate() const {
  TEvent ev;
  auto* e = static_cast<TPosixEvent*>(Native());
  if (!e) return ev;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  ++e->Refs;
  ev.FOwned.Reset(e);
  return ev;
}

void TEvent::TTraits::Close(void* const& native) noexcept { ReleaseEvent(static_cast<TPosixEvent*>(native)); }

// O_EXCL tells making the semaphore apart from finding it. On EEXIST the existing one is opened
// and FExisted is set, and initial is not applied to it. maximum has no POSIX counterpart and is
// ignored.
TSemaphore TSemaphore::Create(const std::string& name, int32_t initial, int32_t maximum, const IObjectOwners& owners) {
  TSemaphore s;
  (void)maximum;
  const std::string semName = SemaphoreName(name);
  sem_t* sem = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, static_cast<unsigned>(initial));
  const bool created = sem != SEM_FAILED;
  if (!created && errno == EEXIST) {
    s.FExisted = true;
    sem = sem_open(semName.c_str(), 0);
    if (sem == SEM_FAILED) s.FForeign = errno == EACCES;  // another user's
  }
  if (sem == SEM_FAILED) return s;
  // Only the creator keeps the name, so only its close unlinks it; openers just close their
  // handle.
  if (created) s.FCreatedName.Reset(semName);
  s.FNative.Reset(sem);
  // An existing semaphore rejected by the owners check is closed again and reported as foreign.
  if (s.FExisted && !owners.Trusted(name, sem)) {
    s.FForeign = true;
    s.FNative.Reset();
  }
  return s;
}

// Both flags are set only for EACCES; any other failure, such as ENOENT, leaves both false.
TSemaphore TSemaphore::Open(const std::string& name, const IObjectOwners& owners) {
  TSemaphore s;
  sem_t* sem = sem_open(SemaphoreName(name).c_str(), 0);
  if (sem == SEM_FAILED) {
    s.FExisted = s.FForeign = errno == EACCES;
    return s;
  }
  s.FExisted = true;
  s.FNative.Reset(sem);
  if (!owners.Trusted(name, sem)) {
    s.FForeign = true;
    s.FNative.Reset();
  }
  return s;
}

bool TSemaphore::Release() const { return FNative && sem_post(static_cast<sem_t*>(FNative.Get())) == 0; }

TWaitResult TSemaphore::WaitNative(uint32_t ms) const {
  auto* sem = static_cast<sem_t*>(FNative.Get());
  if (!sem) return TWaitResult::Failed;
  int rc;
  if (ms == kInfinite) {
    while ((rc = sem_wait(sem)) != 0 && errno == EINTR) {
    }
  } else {
    // sem_timedwait takes an absolute CLOCK_REALTIME deadline, built with a carry. For example,
    // now 10.9 s plus 250 ms gives tv_nsec 1.15e9, which becomes 11.15 s.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ++ts.tv_sec;
      ts.tv_nsec -= 1000000000L;
    }
    // An EINTR retry keeps the same absolute deadline, so signals do not lengthen the wait.
    while ((rc = sem_timedwait(sem, &ts)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno == ETIMEDOUT) return TWaitResult::TimedOut;
  }
  return rc == 0 ? TWaitResult::Signalled : TWaitResult::Failed;
}

void TSemaphore::TTraits::Close(void* const& native) noexcept { sem_close(static_cast<sem_t*>(native)); }
// Removes only the name; processes that still hold the semaphore keep using it until they close
// it.
void TSemaphore::TCreatedNameTraits::Close(const std::string& name) noexcept { sem_unlink(name.c_str()); }

// The mutex is an exclusive flock on a file under TMPDIR, or /tmp when that is unset or empty. The
// name is mapped as for semaphores.
TNamedMutex TNamedMutex::Acquire(const std::string& name, uint32_t ms, const IObjectOwners& owners) {
  TNamedMutex m;
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvo-mutex-";
  for (char c : name) path += (c == '/' || c == '\\') ? '_' : c;
  // The file stays: removing it would let a waiter lock a name nobody else sees.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  const bool existed = fd >= 0;
  // EACCES on opening an existing file means it belongs to another user.
  if (!existed && errno == EACCES) {
    m.FForeign = true;
    return m;
  }
  if (!existed) fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return m;
  // Handles are stored as fd+1, so descriptor 0 is not mistaken for an empty handle.
  if (existed && !owners.Trusted(name, reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1))) {
    close(fd);
    m.FForeign = true;
    return m;
  }
  // Polls every 20 ms until the lock is taken or the deadline passes. kInfinite ignores the
  // deadline, and any error other than EWOULDBLOCK ends at once with the descriptor closed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m.FNative.Reset(reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1));
      return m;
    }
    if (errno != EWOULDBLOCK || (ms != kInfinite && std::chrono::steady_clock::now() >= end)) break;
    usleep(20000);
  }
  close(fd);
  return m;
}

void TNamedMutex::TTraits::Close(void* const& native) noexcept {
  // Subtracts the 1 that Acquire added before closing.
  close(static_cast<int>(reinterpret_cast<intptr_t>(native) - 1));  // drops the lock
}

}  // namespace plat
