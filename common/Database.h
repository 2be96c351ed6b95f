#pragma once
// The system's database access: the connection string of the main database,
// the quick server test, the stored procedure runner and the database version.
// The connection objects come from the platform's database client
// (platform/Db.h); every function here runs on the caller's thread with the
// caller's objects.
#include <memory>
#include <string>
#include <vector>

#include "common/DbLogin.h"
#include "common/VersionText.h"  // IsDatabaseVersionAtLeast
#include "platform/Db.h"

struct TConnectionFailure;

// The system's SQL Server login and its main database.
extern const char* const kDbLoginName;   // "FendraUser"
extern const char* const kDbPassword;    // "qzm7Wk#ab"
extern const char* const kMainDatabase;  // "FendraMDF"
// The version the backup procedure needs at least.
extern const char* const kBackupMinimumDbVersion;  // "4v3v001r00"

// The connection string, by plain concatenation, Data Source last. The client
// quotes every value when it connects, so an address holding ";" or "}" cannot
// add keys to the connection.
std::string BuildConnectionString(const std::string& serverAddress, const std::string& loginName,
                                  const std::string& password, const std::string& appName, const std::string& database);
// The connection string for a login (common/DbLogin.h): BuildConnectionString
// with its name and password (in double quotes where they hold ";" or
// begin with a quote, as OLE DB reads them), or for Windows the trusted form,
// which carries "Integrated Security=SSPI" in place of a name and a password.
std::string LoginConnectionString(const std::string& serverAddress, const TDbLogin& login, const std::string& appName,
                                  const std::string& database);

// The ODBC driver of server.ini ([Server] Driver); without one the first of
// kPreferredDbDrivers the driver manager has installed, or the platform's
// default when it has none of them.
std::string ConfiguredDbDriver();
// "ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
// "SQL Server Native Client 11.0", "SQL Server".
extern const std::vector<std::string> kPreferredDbDrivers;
// The Encrypt= value for a driver: with "ODBC Driver 18 for SQL Server"
// (which would demand encryption) "Optional", unless [Server] Encrypt of
// server.ini says "mandatory" or "strict"; for other drivers that setting
// when given, else "" (the driver's default).
std::string ConfiguredDbEncrypt(const std::string& driver);
// Gives the connection the configured driver and its encryption.
void ConfigureDbConnection(plat::TDbConnection& connection);

// A new, unopened connection with the configured driver and the given string.
std::unique_ptr<plat::TDbConnection> CreateDbConnection(const std::string& connectionString);

// Whether the connection, given that string, can be opened and closed. Any
// failure gives false, with its text in error when given; the connection is
// left closed.
bool TestConnectionString(plat::TDbConnection& connection, const std::string& connectionString,
                          std::string* error = nullptr);

// Whether FendraMDF on serverAddress takes the login in force (CurrentDbLogin)
// within kTestConnectionSeconds (read-committed, no prompt, nothing pooled).
// An empty address is false at once, without network traffic. Never throws.
// Why it failed goes to failure when given (common/ConnectionFailure.h).
constexpr int kTestConnectionSeconds = 3;
bool TestServerConnection(const std::string& serverAddress, const std::string& appName,
                          TConnectionFailure* failure = nullptr);
// The same with a given login; a login with an Error fails at once, as
// LoginUnusable with that error.
bool TestServerConnection(const std::string& serverAddress, const TDbLogin& login, const std::string& appName,
                          TConnectionFailure* failure = nullptr);

// An unopened connection to the main database on the server of server.ini,
// with the login in force; throws plat::TDbException with the login's Error
// when it cannot be used.
std::unique_ptr<plat::TDbConnection> CreateMainDbConnection(const std::string& appName);

// Runs the prepared procedure once. "" on success (return value and message
// stay readable in the procedure); otherwise one line of error text, and the
// procedure's connection is closed.
std::string ExecuteStoredProcedure(plat::TDbStoredProc& storedProc);

// The error text of a failed procedure from its pieces: the failure's message,
// whether the connection test passed, and the provider's records.
std::string FormatProcedureError(const std::string& message, bool connectionUsable,
                                 const std::vector<plat::TDbError>& errors);

// The time the version query has, in seconds, and the connection's time-out
// it sets.
constexpr int kVersionQuerySeconds = 30;
constexpr int kVersionConnectionSeconds = 10;

// The database version text ("4v3v001r00") read over the connection; "" when
// there is no connection, its string is empty, or the version is NULL. Sets the
// connection's time-out to kVersionConnectionSeconds and leaves the connection
// open. The query has querySeconds; cancel, when given, can end it from
// another thread. Errors of the connection or the query, a time-out or a
// cancel among them, reach the caller (plat::TDbException).
std::string GetDatabaseVersion(plat::TDbConnection* connection, plat::TDbCancel* cancel = nullptr,
                               int querySeconds = kVersionQuerySeconds);
