#include "platform/Sync.h"
#include "platform/win32/WinSupport.h"

#include <sddl.h>

namespace plat {
namespace {
TWaitResult Wait(HANDLE h, uint32_t ms) {
  if (!h) return TWaitResult::Failed;
  switch (WaitForSingleObject(h, ms == kInfinite ? INFINITE : ms)) {
    case WAIT_OBJECT_0:
      return TWaitResult::Signalled;
    case WAIT_TIMEOUT:
      return TWaitResult::TimedOut;
    default:
      return TWaitResult::Failed;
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
  ev.FNative = CreateEventW(name.empty() ? nullptr : security.Get(), TRUE, FALSE, name.empty() ? nullptr : wname.c_str());
  ev.FExisted = ev.FNative && GetLastError() == ERROR_ALREADY_EXISTS;
  return ev;
}

TEvent TEvent::Open(const std::string& name) {
  TEvent ev;
  ev.FNative = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str());
  ev.FExisted = ev.FNative != nullptr;
  return ev;
}

bool TEvent::Set() const { return FNative && SetEvent(FNative); }
bool TEvent::Reset() const { return FNative && ResetEvent(FNative); }
TWaitResult TEvent::WaitNative(uint32_t ms) const { return Wait(FNative, ms); }

TEvent TEvent::Duplicate() const {
  TEvent ev;
  HANDLE dup = nullptr;
  if (FNative && DuplicateHandle(GetCurrentProcess(), FNative, GetCurrentProcess(), &dup, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS))
    ev.FNative = dup;
  return ev;
}

void TEvent::Close() {
  if (FNative && FOwned) CloseHandle(FNative);
  FNative = nullptr;
}


TSemaphore TSemaphore::Create(const std::string& name, int32_t initial, int32_t maximum) {
  TSemaphore s;
  TAdminOnly security;
  s.FNative = CreateSemaphoreW(security.Get(), initial, maximum, W(name).c_str());
  s.FCreated = s.FNative && GetLastError() != ERROR_ALREADY_EXISTS;
  s.FName = name;
  return s;
}

TSemaphore TSemaphore::Open(const std::string& name) {
  TSemaphore s;
  s.FNative = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str());
  s.FName = name;
  return s;
}

bool TSemaphore::Release() const { return FNative && ReleaseSemaphore(FNative, 1, nullptr); }
TWaitResult TSemaphore::WaitNative(uint32_t ms) const { return Wait(FNative, ms); }

void TSemaphore::Close() {
  if (FNative) CloseHandle(FNative);
  FNative = nullptr;
}

TNamedMutex TNamedMutex::Acquire(const std::string& name, uint32_t ms) {
  TNamedMutex m;
  TAdminOnly security;
  if (!security.Get()) return m;
  TWinHandle handle(CreateMutexW(security.Get(), FALSE, W(name).c_str()));
  if (!handle) return m;
  switch (WaitForSingleObject(handle.Get(), ms == kInfinite ? INFINITE : ms)) {
    case WAIT_ABANDONED:
      m.FAbandoned = true;
      [[fallthrough]];
    case WAIT_OBJECT_0:
      m.FNative = handle.Release();
      break;
    default:
      break;
  }
  return m;
}

void TNamedMutex::Release() {
  if (!FNative) return;
  ReleaseMutex(FNative);
  CloseHandle(FNative);
  FNative = nullptr;
}

}  // namespace plat
