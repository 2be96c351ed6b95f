#pragma once
// The login every program connects to the SQL Server with, read afresh at
// each use, first match wins:
//   1. [Server] Authentication=Windows in server.ini: the program's own
//      Windows account (a trusted connection; the service's is LocalSystem);
//   2. the site's own SQL login, stored by "KARVOService.exe /SETLOGIN":
//      name and password sealed for this machine (platform/DataProtection.h)
//      and kept as the machine secret "SqlLogin" (platform/Registry.h), which
//      only administrators and the system can read or write;
//   3. the built-in login FendraUser.
// A stored login that cannot be read is an error, never a reason to fall back
// to the built-in one: nothing connects until it is stored again or removed.
// Any thread.
#include <string>

enum class TDbLoginSource { BuiltIn, Site, Windows };

struct TDbLogin {
  TDbLoginSource Source = TDbLoginSource::BuiltIn;
  std::string Name;      // the SQL login; "" for Windows
  std::string Password;  // never shown, traced, recorded or reported
  // Why no connection may be made with this login, as the trace, the backup
  // record and /STATUS show it; "" when it is usable.
  std::string Error;
  // The stored login exists but only an administrator or the system may read
  // it (a user's /STATUS): which login is in use is not known here.
  bool Denied = false;
};

extern const char* const kSiteLoginSecret;      // "SqlLogin"
extern const char* const kSiteLoginErrorStart;  // "the site's login cannot be read: "
extern const char* const kSiteLoginErrorEnd;    // "; run /SETLOGIN again"

TDbLogin BuiltInDbLogin();

// The login in force now (see above). A stored login that is damaged, was
// stored on another machine or cannot be read gives Error
// "the site's login cannot be read: <why>; run /SETLOGIN again"; a value of
// [Server] Authentication other than Windows or SQL gives an Error naming it.
TDbLogin CurrentDbLogin();

// Whether server.ini asks for a trusted connection ([Server] Authentication=Windows).
bool WindowsAuthenticationConfigured();

// Seals name and password for this machine and stores them as the site's
// login, then reads them back. False with error when either is unusable
// (empty, a name with a backslash or a control character: SQL logins have
// none) or when storing failed (not an administrator).
bool StoreSiteLogin(const std::string& name, const std::string& password, std::string& error);

// Removes the stored login: the built-in one is used again. False when it
// could not be removed (not an administrator).
bool RemoveSiteLogin();

// Whether a name can be a SQL login of the site's: not empty, at most 128
// characters, no backslash (that is a Windows login) and no control character.
bool IsSqlLoginName(const std::string& name);

// For a person: "karvo_backup (the site's)", "FendraUser (built-in)",
// "the program's Windows account (Windows)". Never the password.
std::string DescribeDbLogin(const TDbLogin& login);
// The source as /STATUS /JSON names it: "builtin", "site", "windows".
const char* DbLoginSourceName(TDbLoginSource source);
