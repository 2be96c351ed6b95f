// KARVOInstallActions.dll: the package's own custom actions, which the
// Windows Installer runs from the package (the DLL is never installed).
#include <string>

#include "platform/InstallerAction.h"
#include "platform/Process.h"

namespace {

constexpr uint32_t kSetLoginMs = 120000;

// Each place the text holds the secret, masked: what the program printed goes
// to the installer's log.
std::string Masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "**********");
  return text;
}

}  // namespace

// Deferred, as the system: the site's SQL login given to the package as
// SQLLOGIN and SQLPASSWORD is stored as "KARVOService.exe /SETLOGIN" stores
// it, by the installed program with the password on its standard input (on
// no command line, in no log). CustomActionData is
// "<INSTALLDIR>|<SQLLOGIN>\<SQLPASSWORD>": a folder holds no "|", a SQL login
// no backslash. Fails the installation when the program refused the login.
// NOLINTNEXTLINE(readability-identifier-naming): the name the package calls.
KARVO_INSTALLER_ACTION SetSiteLogin(plat::TInstallerHandle handle) {
  try {
    const plat::TInstallerSession session(handle);
    const std::string data = session.Property("CustomActionData");
    session.ClearProperty("CustomActionData");
    const size_t bar = data.find('|');
    const size_t slash = bar == std::string::npos ? std::string::npos : data.find('\\', bar + 1);
    if (slash == std::string::npos) {
      session.Log("SetSiteLogin: no login was given");
      return plat::kInstallerActionFailed;
    }
    const std::string folder = data.substr(0, bar), login = data.substr(bar + 1, slash - bar - 1);
    const std::string password = data.substr(slash + 1);
    std::string output;
    const int code =
        plat::RunToolWithInput(folder + "KARVOService.exe", {"/SETLOGIN", login}, password + "\n", output, kSetLoginMs);
    session.Log("KARVOService.exe /SETLOGIN " + login + " (exit code " + std::to_string(code) +
                "): " + Masked(output, password));
    return code == 0 ? plat::kInstallerActionSucceeded : plat::kInstallerActionFailed;
  } catch (...) {
    return plat::kInstallerActionFailed;
  }
}
