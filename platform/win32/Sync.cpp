#include "platform/Sync.h"
#include "platform/win32/WinSupport.h"

#include <sddl.h>

namespace plat {
namespace {
TWaitResult Wait(HANDLE h, uint32_t ms) {
  if (!h) return TWaitResult::Failed;
  switch (WaitForSingleObject(h, ms == kInfinite ? INFINITE : ms)) {
    case WAIT_OBJECT_0: return TWaitResult::Signalled;
    case WAIT_TIMEOUT: return TWaitResult::TimedOut;
    default: return TWaitResult::Failed;
  }
}

// Security attributes that give full access to SYSTEM and the Administrators
// group and to nobody else, with no inherited entries: what the suite's named
// objects are created with, so that no other local user can open, set or
// hold them. Null attributes (the system's default) if they cannot be made.
class TAdminOnly {
 public:
  TAdminOnly() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                             &FDescriptor, nullptr))
      FAttributes = {sizeof(FAttributes), FDescriptor, FALSE};
  }
  ~TAdminOnly() {
    if (FDescriptor) LocalFree(FDescriptor);
  }
  TAdminOnly(const TAdminOnly&) = delete;
  TAdminOnly& operator=(const TAdminOnly&) = delete;
  SECURITY_ATTRIBUTES* Get() { return FDescriptor ? &FAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_ATTRIBUTES FAttributes{};
};
}  // namespace

TEvent TEvent::Create(const std::string& name) {
  TEvent ev;
  std::wstring wname = W(name);
  TAdminOnly security;
  ev.FOwned.Reset(
      CreateEventW(name.empty() ? nullptr : security.Get(), TRUE, FALSE, name.empty() ? nullptr : wname.c_str()));
  ev.FExisted = ev.FOwned && GetLastError() == ERROR_ALREADY_EXISTS;
  return ev;
}

TEvent TEvent::Open(const std::string& name) {
  TEvent ev;
  ev.FOwned.Reset(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str()));
  ev.FExisted = ev.FOwned.Valid();
  return ev;
}

bool TEvent::Set() const { return Valid() && SetEvent(Native()); }
bool TEvent::Reset() const { return Valid() && ResetEvent(Native()); }
TWaitResult TEvent::WaitNative(uint32_t ms) const { return Wait(Native(), ms); }

TEvent TEvent::Duplicate() const {
  TEvent ev;
  HANDLE dup = nullptr;
  if (Valid() &&
      DuplicateHandle(GetCurrentProcess(), Native(), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    ev.FOwned.Reset(dup);
  return ev;
}

void TEvent::TTraits::Close(void* const& native) noexcept { CloseHandle(native); }

TSemaphore TSemaphore::Create(const std::string& name, int32_t initial, int32_t maximum) {
  TSemaphore s;
  TAdminOnly security;
  s.FNative.Reset(CreateSemaphoreW(security.Get(), initial, maximum, W(name).c_str()));
  return s;
}

TSemaphore TSemaphore::Open(const std::string& name) {
  TSemaphore s;
  s.FNative.Reset(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str()));
  return s;
}

bool TSemaphore::Release() const { return FNative && ReleaseSemaphore(FNative.Get(), 1, nullptr); }
TWaitResult TSemaphore::WaitNative(uint32_t ms) const { return Wait(FNative.Get(), ms); }

void TSemaphore::TTraits::Close(void* const& native) noexcept { CloseHandle(native); }
// Windows removes a name with its last handle.
void TSemaphore::TCreatedNameTraits::Close(const std::string&) noexcept {}

TNamedMutex TNamedMutex::Acquire(const std::string& name, uint32_t ms) {
  TNamedMutex m;
  TAdminOnly security;
  if (!security.Get()) return m;
  TWinHandle handle(CreateMutexW(security.Get(), FALSE, W(name).c_str()));
  if (!handle) return m;
  switch (WaitForSingleObject(handle.Get(), ms == kInfinite ? INFINITE : ms)) {
    case WAIT_ABANDONED: m.FAbandoned = true; [[fallthrough]];
    case WAIT_OBJECT_0: m.FNative.Reset(handle.Release()); break;
    default: break;
  }
  return m;
}

void TNamedMutex::TTraits::Close(void* const& native) noexcept {
  ReleaseMutex(native);
  CloseHandle(native);
}

}  // namespace plat
