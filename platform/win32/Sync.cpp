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
                                                             &Descriptor_, nullptr))
      Attributes_ = {sizeof(Attributes_), Descriptor_, FALSE};
  }
  ~TAdminOnly() {
    if (Descriptor_) LocalFree(Descriptor_);
  }
  TAdminOnly(const TAdminOnly&) = delete;
  TAdminOnly& operator=(const TAdminOnly&) = delete;
  SECURITY_ATTRIBUTES* Get() { return Descriptor_ ? &Attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR Descriptor_ = nullptr;
  SECURITY_ATTRIBUTES Attributes_{};
};
}  // namespace


TEvent TEvent::Create(const std::string& name) {
  TEvent ev;
  std::wstring wname = W(name);
  TAdminOnly security;
  ev.Native_ = CreateEventW(name.empty() ? nullptr : security.Get(), TRUE, FALSE, name.empty() ? nullptr : wname.c_str());
  ev.Existed_ = ev.Native_ && GetLastError() == ERROR_ALREADY_EXISTS;
  return ev;
}

TEvent TEvent::Open(const std::string& name) {
  TEvent ev;
  ev.Native_ = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str());
  ev.Existed_ = ev.Native_ != nullptr;
  return ev;
}

bool TEvent::Set() const { return Native_ && SetEvent(Native_); }
bool TEvent::Reset() const { return Native_ && ResetEvent(Native_); }
TWaitResult TEvent::WaitNative(uint32_t ms) const { return Wait(Native_, ms); }

TEvent TEvent::Duplicate() const {
  TEvent ev;
  HANDLE dup = nullptr;
  if (Native_ && DuplicateHandle(GetCurrentProcess(), Native_, GetCurrentProcess(), &dup, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS))
    ev.Native_ = dup;
  return ev;
}

void TEvent::Close() {
  if (Native_ && Owned_) CloseHandle(Native_);
  Native_ = nullptr;
}


TSemaphore TSemaphore::Create(const std::string& name, int32_t initial, int32_t maximum) {
  TSemaphore s;
  TAdminOnly security;
  s.Native_ = CreateSemaphoreW(security.Get(), initial, maximum, W(name).c_str());
  s.Created_ = s.Native_ && GetLastError() != ERROR_ALREADY_EXISTS;
  s.Name_ = name;
  return s;
}

TSemaphore TSemaphore::Open(const std::string& name) {
  TSemaphore s;
  s.Native_ = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, W(name).c_str());
  s.Name_ = name;
  return s;
}

bool TSemaphore::Release() const { return Native_ && ReleaseSemaphore(Native_, 1, nullptr); }
TWaitResult TSemaphore::WaitNative(uint32_t ms) const { return Wait(Native_, ms); }

void TSemaphore::Close() {
  if (Native_) CloseHandle(Native_);
  Native_ = nullptr;
}

TNamedMutex TNamedMutex::Acquire(const std::string& name, uint32_t ms) {
  TNamedMutex m;
  TAdminOnly security;
  if (!security.Get()) return m;
  TWinHandle handle(CreateMutexW(security.Get(), FALSE, W(name).c_str()));
  if (!handle) return m;
  switch (WaitForSingleObject(handle.Get(), ms == kInfinite ? INFINITE : ms)) {
    case WAIT_ABANDONED:
      m.Abandoned_ = true;
      [[fallthrough]];
    case WAIT_OBJECT_0:
      m.Native_ = handle.Release();
      break;
    default:
      break;
  }
  return m;
}

void TNamedMutex::Release() {
  if (!Native_) return;
  ReleaseMutex(Native_);
  CloseHandle(Native_);
  Native_ = nullptr;
}

}  // namespace plat
