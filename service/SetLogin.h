#pragma once
// "KARVOService.exe /SETLOGIN <login>": an administrator gives the site's own
// SQL login. The password comes from the standard input (typed without echo,
// or piped), never from the command line; it is tried against the SQL Server
// of server.ini and stored (common/DbLogin.h) only when the server accepts
// it. "/SETLOGIN /BUILTIN" removes it: the built-in login is used again.
// Writes to the console only, never the password; nothing to the trace log.
#include <functional>
#include <string>

// Reads the password (plat::ReadSecretLine for the program): false when there is none.
using TPasswordReader = std::function<bool(const std::string& prompt, std::string& password)>;

// The exit code: 0 stored (or removed), 1 refused (no password, no server,
// the server refused the login: nothing stored), 2 not stored (not an
// administrator).
int SetSiteLogin(const std::string& name, const TPasswordReader& readPassword);
int UseBuiltInLogin();
