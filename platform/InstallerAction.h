#pragma once
// A custom action of the Windows Installer package, as the DLL the package
// runs it from sees it: the session's properties (a deferred action has only
// "CustomActionData") and the installer's log.
//
//   KARVO_INSTALLER_ACTION SetSiteLogin(plat::TInstallerHandle session) { ... }
//
// Windows: the entry is stdcall, exported undecorated (the DLL is linked
// with --kill-at), and returns the installer's code
// (kInstallerActionSucceeded, kInstallerActionFailed).
// POSIX has no installer: there no property exists and nothing is logged.
// The thread the installer calls the action on.
#include <cstdint>
#include <string>

#if defined(_WIN32)
#define KARVO_INSTALLER_ACTION extern "C" __declspec(dllexport) uint32_t __stdcall
#else
#define KARVO_INSTALLER_ACTION extern "C" __attribute__((visibility("default"))) uint32_t
#endif

namespace plat {

using TInstallerHandle = unsigned long;  // MSIHANDLE

constexpr uint32_t kInstallerActionSucceeded = 0;  // ERROR_SUCCESS
constexpr uint32_t kInstallerActionFailed = 1603;  // ERROR_INSTALL_FAILURE

class TInstallerSession {
 public:
  explicit TInstallerSession(TInstallerHandle handle) : FHandle(handle) {}
  // The property's value; "" when it is not set.
  std::string Property(const std::string& name) const;
  // A line in the installer's log (an information message).
  void Log(const std::string& text) const;
  // Empties the property where the installer lets the action: an immediate
  // action's; Wine's installer also lets a deferred action empty its
  // "CustomActionData" (which it would otherwise write to the log at the end).
  void ClearProperty(const std::string& name) const;

 private:
  [[maybe_unused]] TInstallerHandle FHandle;  // unused where there is no installer (POSIX)
};

}  // namespace plat
