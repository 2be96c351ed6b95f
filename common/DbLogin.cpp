/*
 * Picks the SQL login that each program connects with, and stores the site's own login.
 * CurrentDbLogin reads server.ini's [Server] Authentication on every call. Windows gives a trusted
 * login with no name, a value it does not know gives an error, and otherwise the machine secret is
 * unsealed and split into name and password by ReadSiteLogin. When no secret exists, the built-in
 * login is used. StoreSiteLogin checks name and password, seals "<name>\0<password>" for this
 * machine under a fixed purpose, stores it base64-encoded and reads it back through the same
 * ReadSiteLogin path. Every failure to read yields a Site login whose Error comes from Unreadable.
 */
#include "common/DbLogin.h"

#include "common/Base64.h"
#include "common/Database.h"
#include "common/ServerSettings.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "platform/Text.h"

// The name of the machine secret, shared by CurrentDbLogin, StoreSiteLogin and RemoveSiteLogin. It
// is exported so that tests can read and write the raw stored value.
const char* const kSiteLoginSecret = "SqlLogin";
// Every error that Unreadable builds starts with this text and ends with kSiteLoginErrorEnd, so
// callers can recognise it by both ends.
const char* const kSiteLoginErrorStart = "the site's login cannot be read: ";
const char* const kSiteLoginErrorEnd = "; run /SETLOGIN again";

namespace {

// What the seal is for: bytes sealed for anything else do not open as a login.
const char* const kSealPurpose = "KARVO SQL login";
// Names are limited to 128 UTF-16 units. Passwords are counted in bytes against 4 * 128 = 512, the
// most that 128 characters can take in UTF-8.
constexpr size_t kMaxLoginChars = 128;

// Gives a Site login with empty name and password, so nothing can connect with it. For example,
// why "gone" gives "the site's login cannot be read: gone; run /SETLOGIN again".
TDbLogin Unreadable(const std::string& why) {
  TDbLogin login;
  login.Source = TDbLoginSource::Site;
  login.Error = kSiteLoginErrorStart + why + kSiteLoginErrorEnd;
  return login;
}

// The sealed text: base64 of the sealed bytes of "<name>\0<password>".
TDbLogin ReadSiteLogin(const std::string& stored) {
  std::string sealed, plain, error;
  // Text that is not valid base64 never reaches the unsealing step.
  if (!Base64Decode(stored, sealed)) return Unreadable("it is damaged (not in its stored form)");
  // Unsealing fails for bytes sealed on another machine or for another purpose, and for damaged
  // bytes. The platform's error text is kept in brackets.
  if (!plat::UnsealForMachine(sealed, kSealPurpose, plain, error))
    return Unreadable("it is damaged or was stored on another machine (" + error + ")");
  // Splits at the first NUL. IsPasswordText refuses NULs when a login is stored, so the rest is
  // the whole password. A sealed "\0pw" splits at 0, which leaves an empty name that is rejected.
  const size_t split = plain.find('\0');
  TDbLogin login;
  login.Source = TDbLoginSource::Site;
  // A name that IsSqlLoginName would refuse at store time counts as damage, not as a login.
  if (split == std::string::npos || !IsSqlLoginName(plain.substr(0, split)))
    return Unreadable("it is damaged (no login name in it)");
  login.Name = plain.substr(0, split);
  login.Password = plain.substr(split + 1);
  return login;
}

// A NUL would break the name/password split that ReadSiteLogin relies on. A newline is refused so
// that the password stays one line of text.
bool IsPasswordText(const std::string& password) {
  if (password.empty() || password.size() > 4 * kMaxLoginChars) return false;
  return password.find('\0') == std::string::npos && password.find('\n') == std::string::npos;
}

}  // namespace

// Source keeps its default, BuiltIn.
TDbLogin BuiltInDbLogin() {
  TDbLogin login;
  login.Name = kDbLoginName;
  login.Password = kDbPassword;
  return login;
}

bool WindowsAuthenticationConfigured() {
  return plat::SameTextAscii(ReadServerIniString("Server", "Authentication", ""), "Windows");
}

TDbLogin CurrentDbLogin() {
  const std::string authentication = ReadServerIniString("Server", "Authentication", "");
  // Compared ignoring ASCII case, so "windows" also selects a trusted connection. An empty value
  // or "SQL" falls through to the stored login.
  if (plat::SameTextAscii(authentication, "Windows")) {
    TDbLogin login;
    login.Source = TDbLoginSource::Windows;
    return login;
  }
  // Source stays BuiltIn with an empty Name. DescribeDbLogin reads exactly that pair as an
  // Authentication value it does not understand.
  if (!authentication.empty() && !plat::SameTextAscii(authentication, "SQL")) {
    TDbLogin login;
    login.Error = "server.ini [Server] Authentication=" + authentication +
                  " is not understood: write Windows for the service's Windows account, or SQL (the default)";
    return login;
  }
  std::string stored;
  // Read parses the stored text, and Missing means nothing was stored, so the built-in login
  // serves. Denied marks a secret that exists but cannot be read here. Failed falls to the generic
  // error below, so a stored login that cannot be read never falls back to the built-in one.
  switch (plat::ReadMachineSecretState(kSiteLoginSecret, stored)) {
    case plat::TSecretRead::Read: return ReadSiteLogin(stored);
    case plat::TSecretRead::Missing: return BuiltInDbLogin();
    case plat::TSecretRead::Denied: {
      TDbLogin login = Unreadable("only administrators and the system may read it");
      login.Denied = true;
      return login;
    }
    case plat::TSecretRead::Failed: break;
  }
  return Unreadable("the stored value cannot be opened");
}

bool IsSqlLoginName(const std::string& name) {
  // The length is counted in UTF-16 units after conversion: 128 'x' pass and 129 fail. A backslash
  // marks a DOMAIN\name Windows login.
  if (name.empty() || plat::Utf8ToUtf16(name).size() > kMaxLoginChars || name.find('\\') != std::string::npos)
    return false;
  // Rejects C0 control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 names are allowed.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool StoreSiteLogin(const std::string& name, const std::string& password, std::string& error) {
  if (!IsSqlLoginName(name)) {
    error = "\"" + name + "\" is no SQL login name (a Windows login, DOMAIN\\name, is used with [Server] " +
            "Authentication=Windows in server.ini)";
    return false;
  }
  if (!IsPasswordText(password)) {
    error = "the password is empty or not one line of text";
    return false;
  }
  std::string sealed;
  // On failure SealForMachine fills error itself, so no text is set here.
  if (!plat::SealForMachine(name + '\0' + password, kSealPurpose, sealed, error)) return false;
  if (!plat::WriteMachineSecret(kSiteLoginSecret, Base64Encode(sealed))) {
    error = "it cannot be written where only administrators and the system may read it";
    return false;
  }
  // What is kept is what counts.
  std::string stored;
  // Reads back through the same parser that CurrentDbLogin uses. A failed read yields Unreadable
  // with an empty name, so the comparison below fails too.
  const TDbLogin back = plat::ReadMachineSecret(kSiteLoginSecret, stored) ? ReadSiteLogin(stored) : Unreadable("gone");
  if (back.Name != name || back.Password != password) {
    error = "it does not read back as written";
    return false;
  }
  return true;
}

bool RemoveSiteLogin() { return plat::RemoveMachineSecret(kSiteLoginSecret); }

std::string DescribeDbLogin(const TDbLogin& login) {
  // Checked before Source, because a Denied login's source tells nothing about which login is
  // really in force.
  if (login.Denied) return "unknown (only an administrator can read the site's login)";
  switch (login.Source) {
    case TDbLoginSource::Windows: return "the service's Windows account (Windows)";
    case TDbLoginSource::Site:
      // A Site login has an empty name only when it comes from Unreadable.
      return login.Name.empty() ? "none: the site's cannot be read" : login.Name + " (the site's)";
    case TDbLoginSource::BuiltIn: break;
  }
  // A BuiltIn login has an empty name only when it comes from the unknown-Authentication branch of
  // CurrentDbLogin.
  return login.Name.empty() ? "none: server.ini's Authentication is not understood" : login.Name + " (built-in)";
}

const char* DbLoginSourceName(TDbLoginSource source) {
  switch (source) {
    case TDbLoginSource::Windows: return "windows";
    case TDbLoginSource::Site: return "site";
    case TDbLoginSource::BuiltIn: break;
  }
  // Any source other than Windows or Site is named "builtin".
  return "builtin";
}
