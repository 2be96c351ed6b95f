/*
 * Runs the two console commands that set or drop the site's SQL login. SetSiteLogin checks the
 * name, reads the password through the given reader, takes the server address from server.ini, and
 * stores the login only after TestServerConnection accepts it; UseBuiltInLogin removes a stored
 * one. Every outcome is written to the console and returned as the exit code, and no message
 * includes the password.
 */
#include "service/SetLogin.h"

#include "common/ConnectionFailure.h"
#include "common/Database.h"
#include "common/DbLogin.h"
#include "common/ServerSettings.h"
#include "platform/Console.h"

namespace {

const char* const kCheckAppName = "KARVO Service";

// Writes the text and hands back the exit code, so every branch below can report and return in one
// statement.
int Print(const std::string& text, int exitCode) {
  plat::WriteConsoleText(text);
  return exitCode;
}

// server.ini's choice of Windows goes before any stored login.
std::string WindowsNote() {
  // Empty unless server.ini chooses Windows authentication, so the success messages of both
  // commands gain this warning only then.
  return WindowsAuthenticationConfigured()
             ? "Note: server.ini has [Server] Authentication=Windows, which goes first: the programs use the "
               "service's Windows account until it is removed.\n"
             : std::string();
}

}  // namespace

int SetSiteLogin(const std::string& name, const TPasswordReader& readPassword) {
  if (!IsSqlLoginName(name))
    return Print("\"" + name +
                     "\" is no SQL login name. A Windows login (DOMAIN\\name) is used with [Server] "
                     "Authentication=Windows in server.ini instead.\n",
                 1);
  std::string password;
  // A reader that fails and an empty line both count as no password; either way the command
  // returns 1 before the server is asked.
  if (!readPassword("Password of the SQL Server login " + name + ": ", password) || password.empty())
    return Print("No password was given: nothing was stored.\n", 1);
  const std::string address = ReadServerSettings();
  if (address.empty())
    return Print("server.ini names no SQL Server ([Server] server): the login cannot be checked, nothing was stored.\n",
                 1);
  TDbLogin login;
  login.Source = TDbLoginSource::Site;
  login.Name = name;
  login.Password = password;
  TConnectionFailure failure;
  // The login is tried before anything is stored: a refusal returns 1 with the server's failure
  // text, and the machine's stored login stays as it was.
  if (!TestServerConnection(address, login, kCheckAppName, &failure))
    return Print("The SQL Server " + address + " did not accept the login " + name + " to " + kMainDatabase + ": " +
                     failure.Text() + "\nNothing was stored.\n",
                 1);
  std::string error;
  // A failed store returns 2, not 1, which keeps "the server refused" apart from "could not be
  // written".
  if (!StoreSiteLogin(name, password, error))
    return Print("The login " + name + " cannot be stored: " + error + ". Run it as an administrator.\n", 2);
  return Print("The SQL Server " + address + " accepted the login " + name +
                   ". It is stored for this machine; the service and the backup plug-in use it from their next "
                   "connection.\n" +
                   WindowsNote(),
               0);
}

int UseBuiltInLogin() {
  if (!RemoveSiteLogin()) return Print("The stored login cannot be removed: run it as an administrator.\n", 2);
  return Print(std::string("No site's login is stored: the programs use the built-in login ") + kDbLoginName +
                   " again.\n" + WindowsNote(),
               0);
}
