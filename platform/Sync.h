#pragma once
// Named kernel objects and waits. Objects are owned: the handle is closed when
// the object goes. Any thread may set and wait on an object it can see.
//
// POSIX: events are named within the process only (a registry in the process);
// semaphores are named across processes (sem_open); named mutexes are locked
// files (flock) in the temporary folder.
#include <cstdint>
#include <string>

#include "platform/UniqueHandle.h"

namespace plat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class TWaitResult { Signalled, TimedOut, Failed };

// Something a thread can wait on. Waits go through the process clock (Clock.h),
// so that tests with a fake clock control time-outs.
class TWaitable {
 public:
  virtual ~TWaitable() = default;
  // Waits on the object itself, bypassing the clock: the real clock's wait.
  virtual TWaitResult WaitNative(uint32_t ms) const = 0;
  TWaitResult WaitFor(uint32_t ms) const;
};

class TEvent : public TWaitable {
 public:
  TEvent() = default;  // no event
  TEvent(TEvent&&) noexcept = default;
  TEvent& operator=(TEvent&&) noexcept = default;

  // Creates a manual-reset event, not signalled. An empty name gives an
  // unnamed event; when an event of that name exists it is opened instead and
  // AlreadyExisted() is true. The result is not Valid() on failure. Windows:
  // a new named event may be opened by SYSTEM and Administrators only.
  static TEvent Create(const std::string& name);
  // Opens an existing named event; not Valid() when there is none.
  static TEvent Open(const std::string& name);
  // A non-owning view of a handle another module owns (the plug-in's side).
  static TEvent Borrow(void* native) {
    TEvent event;
    event.FBorrowed.Reset(native);
    return event;
  }

  bool Valid() const { return Native() != nullptr; }
  bool AlreadyExisted() const { return FExisted; }
  bool Set() const;
  bool Reset() const;
  bool IsSet() const { return WaitNative(0) == TWaitResult::Signalled; }
  TWaitResult WaitNative(uint32_t ms) const override;
  // A second owning handle to the same event.
  TEvent Duplicate() const;
  // The handle passed across module boundaries (to plug-ins).
  void* Native() const { return FOwned ? FOwned.Get() : FBorrowed.Get(); }
  void Close() {
    FOwned.Reset();
    FBorrowed.Reset();
  }

 private:
  // The backend's event: a HANDLE on Windows, a process-local record on POSIX.
  struct TTraits {
    using TValue = void*;
    static void* None() noexcept { return nullptr; }
    static void Close(void* const& native) noexcept;
  };
  // Another module's event, never closed here.
  struct TBorrowedTraits {
    using TValue = void*;
    static void* None() noexcept { return nullptr; }
    static void Close(void* const&) noexcept {}
  };
  TUniqueHandle<TTraits> FOwned;
  TUniqueHandle<TBorrowedTraits> FBorrowed;
  bool FExisted = false;
};

// A wait on an event and, when it is Valid(), a second one: Signalled as soon
// as either is set. Without a valid first event every wait fails, as a wait
// on that event alone would. Both events must outlive the object; any thread.
class TAnyEvent : public TWaitable {
 public:
  TAnyEvent(const TEvent& first, const TEvent& second) : FFirst(first), FSecond(second) {}
  TWaitResult WaitNative(uint32_t ms) const override;

 private:
  const TEvent& FFirst;
  const TEvent& FSecond;
};

// Who owns a named object that was there before this process asked for it.
// The suite's machine-wide objects are made by SYSTEM or an administrator; one
// that another local user made first (to hold the restarter's mutex, or to
// answer in the restarter's place) is not the suite's and is not used.
class IObjectOwners {
 public:
  virtual ~IObjectOwners() = default;
  // True when the object called name, behind native (the backend's handle to
  // it), is owned by SYSTEM or the Administrators group.
  virtual bool Trusted(const std::string& name, void* native) const = 0;
};
// The system's answer. Windows: the owner in the object's security
// descriptor is LocalSystem or BUILTIN\Administrators (false when it cannot
// be read). POSIX: named semaphores and lock files carry no owner the backend
// reads, so every owner counts as trusted; tests pass their own check.
const IObjectOwners& SystemObjectOwners();

class TSemaphore : public TWaitable {
 public:
  TSemaphore() = default;
  TSemaphore(TSemaphore&&) noexcept = default;
  TSemaphore& operator=(TSemaphore&&) noexcept = default;

  // Creates a named semaphore. When one of that name exists already,
  // AlreadyExisted() is true and it is opened only when owners trusts its
  // owner; one owned by anybody else, or that this process may not open
  // (another user's access list), is not Valid() and Foreign(). Windows: a new
  // one is owned by the Administrators group and may be opened by SYSTEM and
  // Administrators only.
  static TSemaphore Create(const std::string& name, int32_t initial, int32_t maximum,
                           const IObjectOwners& owners = SystemObjectOwners());
  // Opens an existing one with the right to release it; not Valid() when
  // none, or when it is Foreign() as above.
  static TSemaphore Open(const std::string& name, const IObjectOwners& owners = SystemObjectOwners());

  bool Valid() const { return FNative.Valid(); }
  bool AlreadyExisted() const { return FExisted; }
  bool Foreign() const { return FForeign; }
  bool Release() const;  // count + 1
  TWaitResult WaitNative(uint32_t ms) const override;
  void Close() {
    FNative.Reset();
    FCreatedName.Reset();
  }

 private:
  struct TTraits {
    using TValue = void*;
    static void* None() noexcept { return nullptr; }
    static void Close(void* const& native) noexcept;
  };
  // POSIX: the name the creator removes once it has closed the semaphore
  // (declared first, so it goes last); never set on Windows.
  struct TCreatedNameTraits {
    using TValue = std::string;
    static std::string None() noexcept { return std::string(); }
    static void Close(const std::string& name) noexcept;
  };
  TUniqueHandle<TCreatedNameTraits> FCreatedName;
  TUniqueHandle<TTraits> FNative;
  bool FExisted = false;
  bool FForeign = false;
};

// A mutex named across processes, held from Acquire until the object goes (or
// Release): one owner at a time, on the machine. Windows: a kernel mutex whose
// security descriptor lets only SYSTEM and Administrators open it (a "Global\"
// name is seen in every session); it must be released on the thread that
// acquired it. POSIX: an flock()ed file named after the mutex in the temporary
// folder. On both, an owner that ends in any way, killed included, lets the
// next waiter in, which sees Abandoned() on Windows (never on POSIX). Unlike a
// Windows mutex, the POSIX lock is not recursive: a process acquires a name
// once at a time. A mutex another user made first is never waited for.
class TNamedMutex {
 public:
  TNamedMutex() = default;  // not held

  // Creates or opens the mutex and waits up to ms (real time, not the process
  // clock) to own it. Not Held() when the wait timed out, or the mutex cannot
  // be created or opened (on Windows a caller that is neither SYSTEM nor an
  // administrator). An existing mutex whose owner owners does not trust, or
  // that this process may not open, is not waited for: not Held(), Foreign().
  // Windows: a new one is owned by the Administrators group.
  static TNamedMutex Acquire(const std::string& name, uint32_t ms, const IObjectOwners& owners = SystemObjectOwners());

  bool Held() const { return FNative.Valid(); }
  bool Abandoned() const { return FAbandoned; }
  bool Foreign() const { return FForeign; }
  void Release() { FNative.Reset(); }

 private:
  // Windows: the handle, released and closed; POSIX: the locked descriptor
  // + 1, closed (which drops the lock).
  struct TTraits {
    using TValue = void*;
    static void* None() noexcept { return nullptr; }
    static void Close(void* const& native) noexcept;
  };
  TUniqueHandle<TTraits> FNative;
  bool FAbandoned = false;
  bool FForeign = false;
};

}  // namespace plat
