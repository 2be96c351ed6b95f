/*
 * Builds the connection strings for the main database, picks the ODBC driver and encryption from
 * server.ini, and tests, opens and queries connections to the SQL Server. A connection is set up
 * in a fixed order: ConfigureDbConnection gives it the driver and Encrypt value, then a connection
 * string from LoginConnectionString is set, and only then is it opened. TestServerConnection turns
 * every way a connect can fail, an unreadable login among them, into false plus a
 * TConnectionFailure built from the driver's records. ExecuteStoredProcedure and
 * GetDatabaseVersion work on the caller's connection: the first closes it on any failure, the
 * second leaves it open.
 */
#include "common/Database.h"

#include <exception>

#include "common/ConnectionFailure.h"
#include "common/ServerSettings.h"
#include "platform/Text.h"

const char* const kDbLoginName = "FendraUser";
const char* const kDbPassword = "qzm7Wk#ab";
const char* const kMainDatabase = "FendraMDF";
const char* const kBackupMinimumDbVersion = "4v3v001r00";

namespace {
// The two settings rows are joined as ver_instal + 'r' + release, and a missing release row gives
// '00'. For example, ver_instal "4v3v001" with no release row reads "4v3v001r00".
const char* const kVersionQuery =
    "SELECT (SELECT wartosc FROM ustawienia WHERE co = 'ver_instal') + 'r' + "
    "IsNull((SELECT wartosc FROM ustawienia WHERE co = 'release'), '00') AS dbver";
}  // namespace

std::string BuildConnectionString(const std::string& serverAddress, const std::string& loginName,
                                  const std::string& password, const std::string& appName,
                                  const std::string& database) {
  // Values are joined as given, with no quoting, so callers that pass stored login values go
  // through LoginConnectionString, which quotes them first. Data Source comes last.
  return "Provider=SQLOLEDB.1;OLE DB Services=-4;Password=" + password + ";APP=" + appName +
         ";Persist Security Info=True;User ID=" + loginName + ";Initial Catalog=" + database +
         ";Data Source=" + serverAddress;
}

namespace {
// A value that would break the plain string (";", a quote first, blanks at
// its ends) in double quotes, as OLE DB reads them; any other as it is.
std::string Quoted(const std::string& value) {
  // A value is left as it is unless it holds ";", starts with a double quote, single quote or
  // blank, or ends with a blank. An empty value is also left as it is.
  if (value.find(';') == std::string::npos &&
      (value.empty() || (value.front() != '"' && value.front() != '\'' && value.front() != ' ' && value.back() != ' ')))
    return value;
  std::string out = "\"";
  // Inner double quotes are doubled. For example, a;b becomes "a;b" and "x becomes """x".
  for (char c : value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}
}  // namespace

std::string LoginConnectionString(const std::string& serverAddress, const TDbLogin& login, const std::string& appName,
                                  const std::string& database) {
  // Every source but Windows sends the stored name and password, each passed through Quoted.
  if (login.Source != TDbLoginSource::Windows)
    return BuildConnectionString(serverAddress, Quoted(login.Name), Quoted(login.Password), appName, database);
  // The Windows form carries no name or password, and Persist Security Info is False here, where
  // the other form has True.
  return "Provider=SQLOLEDB.1;OLE DB Services=-4;Integrated Security=SSPI;APP=" + appName +
         ";Persist Security Info=False;Initial Catalog=" + database + ";Data Source=" + serverAddress;
}

const std::vector<std::string> kPreferredDbDrivers = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                                      "SQL Server Native Client 11.0", "SQL Server"};

std::string ConfiguredDbDriver() {
  const std::string configured = ReadServerIniString("Server", "Driver", "");
  if (!configured.empty()) return configured;
  const std::vector<std::string> installed = plat::InstalledDbDrivers();
  // The outer loop runs over the preferred list, so preference order wins over the order the
  // driver manager lists them in. The installed spelling of the name is returned.
  for (const std::string& preferred : kPreferredDbDrivers)
    for (const std::string& name : installed)
      if (plat::SameTextAscii(name, preferred)) return name;
  return plat::DefaultDbDriver();
}

std::string ConfiguredDbEncrypt(const std::string& driver) {
  // The setting is upper-cased before it is compared, so "mandatory" and "STRICT" both match.
  const std::string setting = plat::UpperAscii(ReadServerIniString("Server", "Encrypt", ""));
  if (setting == "MANDATORY") return "Mandatory";
  if (setting == "STRICT") return "Strict";
  // An unrecognised setting such as "whatever" gives "Optional" with ODBC Driver 18 and "" with
  // any other driver.
  if (setting == "OPTIONAL" || plat::SameTextAscii(driver, kPreferredDbDrivers.front())) return "Optional";
  return std::string();
}

void ConfigureDbConnection(plat::TDbConnection& connection) {
  const std::string driver = ConfiguredDbDriver();
  connection.SetDriver(driver);
  connection.SetEncrypt(ConfiguredDbEncrypt(driver));
}

std::unique_ptr<plat::TDbConnection> CreateDbConnection(const std::string& connectionString) {
  auto connection = std::make_unique<plat::TDbConnection>();
  ConfigureDbConnection(*connection);
  connection->SetConnectionString(connectionString);
  return connection;
}

bool TestConnectionString(plat::TDbConnection& connection, const std::string& connectionString, std::string* error) {
  try {
    connection.SetConnectionString(connectionString);
    connection.Open();
    connection.Close();
    return true;
  } catch (const std::exception& e) {
    // The exception's text goes to error only when the caller asked for it. A non-standard
    // exception gives "Unknown error".
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "Unknown error";
  }
  // Close is reached only on failure, so the connection is left closed on both paths.
  connection.Close();
  return false;
}

bool TestServerConnection(const std::string& serverAddress, const std::string& appName, TConnectionFailure* failure) {
  TDbLogin login;
  try {
    // When CurrentDbLogin throws, the failure is recorded as the login's Error, so the overload
    // below reports LoginUnusable and this call does not throw.
    login = CurrentDbLogin();
  } catch (...) {
    login.Error = "the login in force cannot be read";
  }
  return TestServerConnection(serverAddress, login, appName, failure);
}

bool TestServerConnection(const std::string& serverAddress, const TDbLogin& login, const std::string& appName,
                          TConnectionFailure* failure) {
  // With an empty address a login error is ignored: no records are gathered, and
  // DescribeConnectionFailure reports NoAddress.
  if (!serverAddress.empty() && !login.Error.empty()) {
    if (failure) *failure = LoginUnusableFailure(login.Error);
    return false;
  }
  std::vector<plat::TDbError> errors;
  try {
    plat::TDbConnection connection;
    connection.SetConnectionTimeout(kTestConnectionSeconds);
    connection.SetReadCommitted(true);
    if (!serverAddress.empty()) {
      ConfigureDbConnection(connection);
      if (TestConnectionString(connection, LoginConnectionString(serverAddress, login, appName, kMainDatabase)))
        return true;
      // The driver's records are read only after a failed test. If anything above throws first,
      // errors stays empty and the failure is described from no records.
      errors = connection.Errors();
    }
  } catch (...) {
  }
  if (failure) *failure = DescribeConnectionFailure(errors, serverAddress, kTestConnectionSeconds, login.Name);
  return false;
}

std::unique_ptr<plat::TDbConnection> CreateMainDbConnection(const std::string& appName) {
  const TDbLogin login = CurrentDbLogin();
  // An unusable login becomes a TDbException here, before any connection object is made.
  if (!login.Error.empty()) throw plat::TDbException(login.Error);
  return CreateDbConnection(LoginConnectionString(ReadServerSettings(), login, appName, kMainDatabase));
}

std::string FormatProcedureError(const std::string& message, bool connectionUsable,
                                 const std::vector<plat::TDbError>& errors) {
  std::string text = "[Executing procedure] " + message + " ";
  if (!connectionUsable) return text + "Connection error";
  if (errors.empty()) return text + "Unknown error";
  // Records are joined with ", ". For example, message "X" with a single record {547, "conflict"}
  // gives "[Executing procedure] X Error Code: 547. conflict".
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ", ";
    text += "Error Code: " + std::to_string(errors[i].NativeError) + ". " + errors[i].Description;
  }
  return text;
}

std::string ExecuteStoredProcedure(plat::TDbStoredProc& storedProc) {
  plat::TDbConnection& connection = storedProc.Connection();
  std::string text;
  try {
    storedProc.Execute();
    // On success the connection is returned open; only the failure paths reach the Close below.
    return std::string();
  } catch (const std::exception& e) {
    // The records of the failed call; the test below may add its own.
    std::vector<plat::TDbError> errors = connection.Errors();
    // The test reopens the procedure's own connection string. If it fails, the text says
    // "Connection error" and leaves out the records gathered above.
    bool usable = TestConnectionString(connection, connection.ConnectionString());
    text = FormatProcedureError(e.what(), usable, errors);
  } catch (...) {
    text = "[Executing procedure] Unknown error";
  }
  connection.Close();
  return text;
}

std::string GetDatabaseVersion(plat::TDbConnection* connection, plat::TDbCancel* cancel, int querySeconds) {
  if (!connection || connection->ConnectionString().empty()) return std::string();
  // The connection time-out is changed on the caller's object and stays changed after the call.
  connection->SetConnectionTimeout(kVersionConnectionSeconds);
  plat::TDbQuery query(*connection);
  query.SetCommandTimeout(querySeconds);
  query.SetCancel(cancel);
  query.SetSql(kVersionQuery);
  query.Open();
  return query.FirstField();
}
