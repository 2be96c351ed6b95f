#pragma once
// The database client: one ODBC connection to SQL Server, a stored procedure
// with a return value and one text output parameter, and a one-row query.
//
// The connection string is the system's own "key=value;" text (Provider, OLE DB
// Services, Password, APP, Persist Security Info, User ID, Initial Catalog,
// Data Source; or Integrated Security=SSPI in place of the login for a
// trusted connection); the client turns it into an ODBC string for the
// configured driver. No login prompt ever appears, connections are never
// pooled.
//
// Failures throw TDbException (a std::exception) with the provider's first
// message; the diagnostic records of the last failure stay readable through
// Errors().
// Every call has a bound: the login time-out for connecting, the same number
// of seconds as the connection's time-out for the driver's other requests on
// the connection, and each statement's own command time-out. A statement that
// runs out of its time-out fails with the driver's text for it ("Timeout
// expired", SQLSTATE HYT00); it never counts as done.
// Objects belong to one thread; different objects may be used on different
// threads at the same time. A TDbCancel is the one object meant to be shared:
// it ends a running statement from another thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace plat {

// One diagnostic record of the provider: the server's (native) error number
// and the message text, without the bracketed names the driver and driver
// manager put in front ("[FreeTDS][SQL Server]", "[Microsoft][ODBC SQL Server
// Driver][SQL Server]"), as the server gave it.
struct TDbError {
  int32_t NativeError = 0;
  std::string Description;
  std::string State;  // the SQLSTATE, "HYT00" for a time-out
};

class TDbException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A diagnostic text without its leading bracketed component names; they end
// at the data source's "[SQL Server]", so the server's own text is kept whole.
std::string ServerMessageText(const std::string& diagnostic);

// The driver used when none is configured and none of the preferred ones is
// installed: "SQL Server" on Windows, "FreeTDS" elsewhere.
std::string DefaultDbDriver();

// The names of the ODBC drivers the driver manager has installed, in its order.
std::vector<std::string> InstalledDbDrivers();

// The text of the failure to connect through a driver the driver manager does
// not list: "ODBC driver not installed: " + the name.
extern const char* const DbDriverMissingText;  // "ODBC driver not installed: "

// The ODBC connection string for the system's connection string and a driver
// name. Unknown keys are ignored; Data Source takes the rest of the text, since
// the system's string always ends with it; a value in quotes (" or ', the
// quote doubled inside, as OLE DB reads them) may hold ";". Every value is brace-quoted ("}"
// doubled; for a FreeTDS driver, which ends a value at "};" and doubles
// nothing, kept single, and a value holding "};" throws TDbException), so no
// value can add keys. The address may be "host",
// "host,port" or "host\instance"; for a FreeTDS driver the port is given as
// Port= (1433 when the address has none) and the protocol is pinned to 7.4.
// encrypt, when not empty and the driver is no FreeTDS one, is given as
// Encrypt= ("Optional", "Mandatory", "Strict"). Integrated Security (SSPI,
// true or yes) gives Trusted_Connection=Yes and neither UID nor PWD: the
// program's Windows account (Windows: SSPI; FreeTDS elsewhere: the Kerberos
// ticket the process holds, GSSAPI).
std::string OdbcConnectionString(const std::string& systemString, const std::string& driver,
                                 const std::string& encrypt = std::string());

class TDbConnection {
 public:
  TDbConnection();
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  // Giving the string the connection already has changes nothing, also when
  // open; a different string closes an open connection first.
  void SetConnectionString(const std::string& text);
  const std::string& ConnectionString() const { return FConnectionString; }
  // The ODBC driver name; DefaultDbDriver() until set.
  void SetDriver(const std::string& name) { FDriver = name; }
  const std::string& Driver() const { return FDriver; }
  // The driver's Encrypt= value; empty (the default): the driver's own default.
  void SetEncrypt(const std::string& value) { FEncrypt = value; }
  // Login time-out in seconds (covers connect and login), 15 by default; the
  // connection's time-out for the driver's requests that are no statement
  // (SQL_ATTR_CONNECTION_TIMEOUT) is set to the same.
  void SetConnectionTimeout(int seconds) { FConnectionTimeout = seconds; }
  int ConnectionTimeout() const { return FConnectionTimeout; }
  // Read-committed isolation after login (off by default: the server's default).
  void SetReadCommitted(bool on) { FReadCommitted = on; }

  // Connects; an open connection counts as opened, a link the driver has found
  // dead is closed and made again. Throws TDbException on failure (the
  // connection is then closed).
  void Open();
  void Close();
  // Open and not known to the driver as dead.
  bool Connected() const;
  // The diagnostic records of the last failure on this connection or its
  // statements, in the order the provider gave them.
  const std::vector<TDbError>& Errors() const { return FErrors; }

  struct TState;  // the ODBC handles, for the statement classes
  TState& State() const { return *FState; }
  void SetErrors(std::vector<TDbError> errors) { FErrors = std::move(errors); }

 private:
  std::unique_ptr<TState> FState;
  std::string FConnectionString;
  std::string FDriver;
  std::string FEncrypt;
  int FConnectionTimeout = 15;
  bool FReadCommitted = false;
  std::vector<TDbError> FErrors;
};

// Ends the statements that run under it, from any other thread. A statement
// given the token (TDbStatement::SetCancel) is registered with it while it
// runs. Cancel() has the driver cancel the one running now (SQLCancel: the
// server is told to stop the request, and the call fails with the driver's
// "Operation was cancelled", SQLSTATE HY008), and makes every later one fail
// the same way at once, before it reaches the server, until Reset(). A cancel
// that comes in the very instant a statement is handed to the driver can be
// missed by the driver; that statement's time-out still bounds it. A login
// under way is not cancelled: its login time-out bounds it.
// Any thread. The token must outlive the statements that use it.
class TDbCancel {
 public:
  TDbCancel() = default;
  TDbCancel(const TDbCancel&) = delete;
  TDbCancel& operator=(const TDbCancel&) = delete;

  void Cancel();
  void Reset();
  bool Cancelled() const;

  // For the statement classes: the statement handle that runs now, and its
  // end. Enter() is false, and registers nothing, once cancelled.
  bool Enter(void* statement);
  void Leave();

 private:
  mutable std::mutex FLock;
  bool FCancelled = false;
  void* FStatement = nullptr;
};

// What the statements share: the connection, the command time-out and the
// cancel token.
class TDbStatement {
 public:
  explicit TDbStatement(TDbConnection& connection) : FConnection(connection) {}
  TDbConnection& Connection() const { return FConnection; }
  // Seconds the statement may take (SQL_ATTR_QUERY_TIMEOUT); 0 = no limit,
  // the default.
  void SetCommandTimeout(int seconds) { FCommandTimeout = seconds; }
  int CommandTimeout() const { return FCommandTimeout; }
  // The token that can end the statement from another thread; none by default.
  void SetCancel(TDbCancel* cancel) { FCancel = cancel; }
  // Whether the last run failed because it ran out of its time-out.
  bool TimedOut() const { return FTimedOut; }

 protected:
  struct TRun;  // one run: the statement handle, registered with the token

 private:
  TDbConnection& FConnection;
  int FCommandTimeout = 0;
  TDbCancel* FCancel = nullptr;
  bool FTimedOut = false;
};

// A stored procedure call "{? = call Name(?)}" with an integer return value and
// one output parameter "@message" declared varchar(4000), or "{? = call Name}"
// without the parameter. Execute() opens the connection when it is closed.
class TDbStoredProc : public TDbStatement {
 public:
  TDbStoredProc(TDbConnection& connection, const std::string& name, bool withMessage = true);
  // Runs the call once; a call the driver answers with "no data" succeeded.
  // Throws TDbException on failure, a time-out or a cancel among them, after
  // storing the provider's records in the connection's Errors().
  void Execute();
  const std::string& Name() const { return FName; }
  int32_t ReturnValue() const { return FReturnValue; }
  // The output parameter; empty when the procedure gave NULL.
  const std::string& Message() const { return FMessage; }
  bool MessageIsNull() const { return FMessageNull; }

 private:
  std::string FName;
  bool FWithMessage;
  int32_t FReturnValue = 0;
  std::string FMessage;
  bool FMessageNull = true;
};

// A query whose first row's first field is wanted. Open() opens the connection
// when it is closed and leaves it open.
class TDbQuery : public TDbStatement {
 public:
  explicit TDbQuery(TDbConnection& connection) : TDbStatement(connection) {}
  void SetSql(const std::string& sql) { FSql = sql; }
  // Runs the query and reads the first row; throws TDbException on failure,
  // a time-out or a cancel among them.
  void Open();
  // The first row's first field as text; empty for NULL or no row.
  const std::string& FirstField() const { return FFirstField; }

 private:
  std::string FSql;
  std::string FFirstField;
};

}  // namespace plat
