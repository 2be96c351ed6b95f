#include "platform/Sync.h"
#include "platform/win32/WinSupport.h"

#include <aclapi.h>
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
// Owned by the Administrators group when asked: the owner others check (a
// default owner may be the creator's own account).
class TAdminOnly {
 public:
  explicit TAdminOnly(bool ownedByAdministrators = false) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            ownedByAdministrators ? L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)" : L"D:P(A;;GA;;;SY)(A;;GA;;;BA)",
            SDDL_REVISION_1, &FDescriptor, nullptr))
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

// Creates (or opens) a named semaphore or mutex through create, owned by the
// Administrators group; a caller that may not give the object that owner
// (neither SYSTEM nor an elevated administrator) gets its default owner.
// error: the last error right after the call that counted.
template <typename TCreate>
HANDLE CreateAdminObject(const TCreate& create, DWORD& error) {
  HANDLE handle = nullptr;
  {
    TAdminOnly owned(true);
    handle = create(owned.Get());
    error = GetLastError();
  }
  if (!handle && error == ERROR_INVALID_OWNER) {
    TAdminOnly plain;
    handle = create(plain.Get());
    error = GetLastError();
  }
  return handle;
}

// The name is taken by an object this process may not open (another user's
// access list) or by an object of another kind.
bool TakenByOther(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE; }

class TSystemObjectOwners : public IObjectOwners {
 public:
  bool Trusted(const std::string&, void* native) const override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(native, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
      return false;
    const bool trusted =
        owner && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    return trusted;
  }
};
}  // namespace

const IObjectOwners& SystemObjectOwners() {
  static const TSystemObjectOwners owners;
  return owners;
}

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

TWaitResult TAnyEvent::WaitNative(uint32_t ms) const {
  if (!FFirst.Valid() || !FSecond.Valid()) return FFirst.WaitNative(ms);
  const HANDLE handles[] = {FFirst.Native(), FSecond.Native()};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, ms == kInfinite ? INFINITE : ms);
  if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) return TWaitResult::Signalled;
  return result == WAIT_TIMEOUT ? TWaitResult::TimedOut : TWaitResult::Failed;
}

TEvent TEvent::Duplicate() const {
  TEvent ev;
  HANDLE dup = nullptr;
  if (Valid() &&
      DuplicateHandle(GetCurrentProcess(), Native(), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    ev.FOwned.Reset(dup);
  return ev;
}

void TEvent::TTraits::Close(void* const& native) noexcept { CloseHandle(native); }

TSemaphore TSemaphore::Create(const std::string& name, int32_t initial, int32_t maximum, const IObjectOwners& owners) {
  TSemaphore s;
  const std::wstring wname = W(name);
  DWORD error = 0;
  s.FNative.Reset(CreateAdminObject(
      [&](SECURITY_ATTRIBUTES* security) { return CreateSemaphoreW(security, initial, maximum, wname.c_str()); },
      error));
  s.FExisted = s.FNative ? error == ERROR_ALREADY_EXISTS : TakenByOther(error);
  s.FForeign = s.FExisted && (!s.FNative || !owners.Trusted(name, s.FNative.Get()));
  if (s.FForeign) s.FNative.Reset();
  return s;
}

TSemaphore TSemaphore::Open(const std::string& name, const IObjectOwners& owners) {
  TSemaphore s;
  s.FNative.Reset(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE | READ_CONTROL, FALSE, W(name).c_str()));
  s.FExisted = s.FNative || TakenByOther(GetLastError());
  s.FForeign = s.FExisted && (!s.FNative || !owners.Trusted(name, s.FNative.Get()));
  if (s.FForeign) s.FNative.Reset();
  return s;
}

bool TSemaphore::Release() const { return FNative && ReleaseSemaphore(FNative.Get(), 1, nullptr); }
TWaitResult TSemaphore::WaitNative(uint32_t ms) const { return Wait(FNative.Get(), ms); }

void TSemaphore::TTraits::Close(void* const& native) noexcept { CloseHandle(native); }
// Windows removes a name with its last handle.
void TSemaphore::TCreatedNameTraits::Close(const std::string&) noexcept {}

TNamedMutex TNamedMutex::Acquire(const std::string& name, uint32_t ms, const IObjectOwners& owners) {
  TNamedMutex m;
  const std::wstring wname = W(name);
  DWORD error = 0;
  TWinHandle handle(CreateAdminObject(
      [&](SECURITY_ATTRIBUTES* security) {
        if (security) return CreateMutexW(security, FALSE, wname.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // never the default access
        return HANDLE(nullptr);
      },
      error));
  if (!handle) {
    m.FForeign = TakenByOther(error);
    return m;
  }
  if (error == ERROR_ALREADY_EXISTS && !owners.Trusted(name, handle.Get())) {
    m.FForeign = true;
    return m;
  }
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
