// The database client over ODBC, compiled for both targets: Windows' odbc32
// and unixODBC on POSIX. Text goes through the wide calls as UTF-16.
//
// FreeTDS notes: the protocol is pinned to 7.4 (with "auto" a silent server
// makes the driver retry with TDS 5.0 and doubles the login time-out); a
// DSN-less Server= gets no default port, so Port= is always given; a dropped
// link is reported as 01000 / native 20017 rather than 08S01, so a dead link is
// found through SQL_ATTR_CONNECTION_DEAD instead of the SQLSTATE; a call whose
// reply carries no row count returns SQL_NO_DATA with its output parameters
// filled, which is success. The string ends in ";": the driver keeps the
// closing brace of an unterminated last value. A statement's time-out makes
// the driver send the server a cancel and report HYT00 "Timeout expired"
// followed by HY008 "Operation was cancelled"; SQLCancel from another thread
// sends the cancel at once (HY008 alone), and the connection stays usable
// once the server has acknowledged it. SQL_ATTR_CONNECTION_TIMEOUT bounds
// the TCP connect, not the statements.
#include "platform/Db.h"

#include <algorithm>
#include <cctype>

#include "platform/Text.h"
#include "platform/UniqueHandle.h"
#include "platform/odbc/OdbcApi.h"

namespace plat {

namespace {

using TWideBuf = std::vector<SQLWCHAR>;

TWideBuf ToWide(const std::string& utf8) {
  std::u16string text = Utf8ToUtf16(utf8);
  TWideBuf buf(text.begin(), text.end());
  buf.push_back(0);
  return buf;
}

std::string FromWide(const SQLWCHAR* text, size_t count) { return Utf16ToUtf8(std::u16string(text, text + count)); }

// One ODBC handle and its type, which freeing it needs.
struct TOdbcHandle {
  SQLSMALLINT Type = 0;
  SQLHANDLE Handle = SQL_NULL_HANDLE;
  bool operator==(const TOdbcHandle& other) const { return Handle == other.Handle; }
};
struct TOdbcHandleTraits {
  using TValue = TOdbcHandle;
  static TOdbcHandle None() noexcept { return TOdbcHandle(); }
  static void Close(const TOdbcHandle& handle) noexcept { SQLFreeHandle(handle.Type, handle.Handle); }
};

// Owns one ODBC handle, allocated of its type below its parent.
class THandle : public TUniqueHandle<TOdbcHandleTraits> {
 public:
  THandle() = default;
  THandle(SQLSMALLINT type, SQLHANDLE parent) {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    if (SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle))) Reset({type, handle});
  }
  SQLHANDLE Get() const { return TUniqueHandle::Get().Handle; }
};

// The process's ODBC environment: ODBC 3 behaviour, no connection pooling.
SQLHENV Environment() {
  static const THandle env = [] {
    SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF),
                  SQL_IS_UINTEGER);
    THandle h(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    if (h) {
      SQLSetEnvAttr(h.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      SQLSetEnvAttr(h.Get(), SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF), SQL_IS_UINTEGER);
    }
    return h;
  }();
  return env.Get();
}

std::vector<TDbError> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<TDbError> errors;
  if (handle == SQL_NULL_HANDLE) return errors;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    TWideBuf text(512);
    SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state, &native, text.data(),
                                  static_cast<SQLSMALLINT>(text.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
      text.resize(static_cast<size_t>(length) + 1);
      rc = SQLGetDiagRecW(type, handle, record, state, &native, text.data(), static_cast<SQLSMALLINT>(text.size()),
                          &length);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    size_t count = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), text.size() - 1);
    errors.push_back({static_cast<int32_t>(native), ServerMessageText(FromWide(text.data(), count)),
                      FromWide(state, std::find(state, state + 5, SQLWCHAR(0)) - state)});
  }
  return errors;
}

}  // namespace

std::string ServerMessageText(const std::string& diagnostic) {
  // "[vendor][driver][SQL Server]text": the components that passed the
  // message on put their names in front. The data source's own "[SQL Server]"
  // ends them, so a server message that itself begins with a bracket keeps it.
  size_t pos = 0;
  while (pos < diagnostic.size() && diagnostic[pos] == '[') {
    const size_t close = diagnostic.find(']', pos);
    if (close == std::string::npos) break;
    const bool server = diagnostic.compare(pos, close + 1 - pos, "[SQL Server]") == 0;
    pos = close + 1;
    if (server) break;
  }
  return diagnostic.substr(pos);
}

namespace {

[[noreturn]] void Fail(TDbConnection& connection, std::vector<TDbError> errors, const char* fallback) {
  std::string message = errors.empty() ? std::string(fallback) : errors.front().Description;
  connection.SetErrors(std::move(errors));
  throw TDbException(message);
}

bool IsFreeTds(const std::string& driver) {
  std::string lower;
  for (char c : driver) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("freetds") != std::string::npos || lower.find("tdsodbc") != std::string::npos;
}

bool KeyIs(const std::string& key, const char* name) {
  std::string k = key;
  while (!k.empty() && k.front() == ' ') k.erase(k.begin());
  while (!k.empty() && k.back() == ' ') k.pop_back();
  if (k.size() != std::char_traits<char>::length(name)) return false;
  for (size_t i = 0; i < k.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// A value in braces: ODBC's rule doubles a closing brace inside it. FreeTDS
// knows no such rule: its value ends at the first "};", and a brace is
// otherwise its own; a value holding "};" cannot be given to it at all.
std::string Braced(const std::string& value, bool freeTds = false) {
  if (freeTds) {
    if (value.find("};") != std::string::npos)
      throw TDbException("The FreeTDS driver cannot take a connection value that holds \"};\"");
    return "{" + value + "}";
  }
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// A statement on an open connection.
THandle NewStatement(TDbConnection& connection);

bool HasState(const std::vector<TDbError>& errors, const char* state) {
  return std::any_of(errors.begin(), errors.end(), [&](const TDbError& e) { return e.State == state; });
}

const char* const kTimedOut = "HYT00";
const char* const kCancelled = "HY008";

SQLULEN Seconds(int seconds) { return static_cast<SQLULEN>(std::max(seconds, 0)); }

}  // namespace

struct TDbConnection::TState {
  THandle Dbc;
  bool Open = false;
};

namespace {
THandle NewStatement(TDbConnection& connection) {
  THandle st(SQL_HANDLE_STMT, connection.State().Dbc.Get());
  if (!st) Fail(connection, Diagnostics(SQL_HANDLE_DBC, connection.State().Dbc.Get()), "Cannot create a statement");
  return st;
}
}  // namespace

#ifdef _WIN32
std::string DefaultDbDriver() { return "SQL Server"; }
#else
std::string DefaultDbDriver() { return "FreeTDS"; }
#endif

const char* const DbDriverMissingText = "ODBC driver not installed: ";

std::vector<std::string> InstalledDbDrivers() {
  std::vector<std::string> names;
  SQLHENV env = Environment();
  if (env == SQL_NULL_HENV) return names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLWCHAR name[512];
    SQLWCHAR attributes[2048];
    SQLSMALLINT nameLength = 0, attributesLength = 0;
    const SQLRETURN rc = SQLDriversW(env, direction, name, 512, &nameLength, attributes, 2048, &attributesLength);
    if (!SQL_SUCCEEDED(rc)) break;
    const size_t count = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLength, 0)), 511);
    names.push_back(FromWide(name, count));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

std::string OdbcConnectionString(const std::string& systemString, const std::string& driver,
                                 const std::string& encrypt) {
  std::string password, app, user, database, address;
  bool haveAddress = false, trusted = false;
  size_t pos = 0;
  const size_t n = systemString.size();
  while (pos < n) {
    size_t stop = systemString.find_first_of("=;", pos);
    if (stop == std::string::npos) break;
    if (systemString[stop] == ';') {  // a segment without a value
      pos = stop + 1;
      continue;
    }
    std::string key = systemString.substr(pos, stop - pos);
    if (KeyIs(key, "Data Source")) {
      address = systemString.substr(stop + 1);
      haveAddress = true;
      break;
    }
    size_t end = systemString.find(';', stop + 1);
    if (end == std::string::npos) end = n;
    std::string value = systemString.substr(stop + 1, end - stop - 1);
    // A value in quotes (OLE DB's rule: " or ', the quote doubled inside)
    // may hold ";".
    const char quote = stop + 1 < n ? systemString[stop + 1] : '\0';
    if (quote == '"' || quote == '\'') {
      value.clear();
      size_t at = stop + 2;
      for (; at < n; ++at) {
        if (systemString[at] != quote) {
          value += systemString[at];
        } else if (at + 1 < n && systemString[at + 1] == quote) {
          value += quote;
          ++at;
        } else {
          break;
        }
      }
      end = std::min(systemString.find(';', at), n);
    }
    if (KeyIs(key, "Password"))
      password = value;
    else if (KeyIs(key, "APP"))
      app = value;
    else if (KeyIs(key, "User ID"))
      user = value;
    else if (KeyIs(key, "Initial Catalog"))
      database = value;
    else if (KeyIs(key, "Integrated Security"))
      trusted = SameTextAscii(value, "SSPI") || SameTextAscii(value, "true") || SameTextAscii(value, "yes");
    pos = end + 1;
  }

  const bool freeTds = IsFreeTds(driver);
  const auto quoted = [freeTds](const std::string& value) { return Braced(value, freeTds); };
  std::string out = "Driver=" + Braced(driver);
  if (haveAddress) {
    if (freeTds) {
      std::string host = address, port = "1433";
      size_t comma = address.rfind(',');
      if (address.find('\\') != std::string::npos) {
        port.clear();  // the instance name finds the port
      } else if (comma != std::string::npos) {
        host = address.substr(0, comma);
        port = address.substr(comma + 1);
      }
      out += ";Server=" + quoted(host);
      if (!port.empty()) out += ";Port=" + quoted(port);
    } else {
      out += ";Server=" + quoted(address);
    }
  }
  if (freeTds)
    out += ";TDS_Version=" + quoted("7.4");
  else if (!encrypt.empty())
    out += ";Encrypt=" + quoted(encrypt);
  // A trusted connection sends the program's own Windows identity, never a name or a password.
  out += ";Database=" + quoted(database) +
         (trusted ? ";Trusted_Connection=" + quoted("Yes") : ";UID=" + quoted(user) + ";PWD=" + quoted(password)) +
         ";APP=" + quoted(app) + ";";
  return out;
}

TDbConnection::TDbConnection() : FState(std::make_unique<TState>()), FDriver(DefaultDbDriver()) {}

TDbConnection::~TDbConnection() { Close(); }

void TDbConnection::SetConnectionString(const std::string& text) {
  if (text == FConnectionString) return;
  Close();
  FConnectionString = text;
}

bool TDbConnection::Connected() const {
  if (!FState->Open) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc = SQLGetConnectAttrW(FState->Dbc.Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return !(SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE);
}

void TDbConnection::Open() {
  if (FState->Open) {
    if (Connected()) return;
    Close();
  }
  SQLHENV env = Environment();
  if (env == SQL_NULL_HENV) Fail(*this, {}, "The ODBC environment is not available");
  THandle dbc(SQL_HANDLE_DBC, env);
  if (!dbc) Fail(*this, Diagnostics(SQL_HANDLE_ENV, env), "Cannot create an ODBC connection");
  // A driver that has no use for one of the two keeps the other.
  SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(Seconds(FConnectionTimeout)), 0);
  SQLSetConnectAttrW(dbc.Get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(Seconds(FConnectionTimeout)),
                     0);
  std::string odbcString;
  try {
    odbcString = OdbcConnectionString(FConnectionString, FDriver, FEncrypt);
  } catch (const TDbException& e) {
    Fail(*this, {{0, e.what(), "HY000"}}, e.what());
  }
  TWideBuf text = ToWide(odbcString);
  SQLRETURN rc = SQLDriverConnectW(dbc.Get(), nullptr, text.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    std::vector<TDbError> errors = Diagnostics(SQL_HANDLE_DBC, dbc.Get());
    // The driver managers' own texts for it ("Data source name not found",
    // "Can't open lib") do not say that the driver is the trouble.
    const std::vector<std::string> installed = InstalledDbDrivers();
    if (std::none_of(installed.begin(), installed.end(),
                     [&](const std::string& d) { return SameTextAscii(d, FDriver); }))
      errors.insert(errors.begin(), {0, DbDriverMissingText + FDriver, "IM002"});
    Fail(*this, std::move(errors), "Cannot connect to the server");
  }
  FState->Dbc = std::move(dbc);
  FState->Open = true;
  if (FReadCommitted) {
    rc = SQLSetConnectAttrW(FState->Dbc.Get(), SQL_ATTR_TXN_ISOLATION,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_TXN_READ_COMMITTED)), 0);
    if (!SQL_SUCCEEDED(rc)) {
      std::vector<TDbError> errors = Diagnostics(SQL_HANDLE_DBC, FState->Dbc.Get());
      Close();
      Fail(*this, std::move(errors), "Cannot set the isolation level");
    }
  }
}

void TDbConnection::Close() {
  if (FState->Open) SQLDisconnect(FState->Dbc.Get());
  FState->Open = false;
  FState->Dbc.Reset();
}

void TDbCancel::Cancel() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = true;
  // Under the lock: the statement cannot be freed while the driver is told.
  if (FStatement) SQLCancel(static_cast<SQLHSTMT>(FStatement));
}

void TDbCancel::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FCancelled = false;
}

bool TDbCancel::Cancelled() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCancelled;
}

bool TDbCancel::Enter(void* statement) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCancelled) return false;
  FStatement = statement;
  return true;
}

void TDbCancel::Leave() {
  std::lock_guard<std::mutex> lock(FLock);
  FStatement = nullptr;
}

// One run of a statement: opens the connection, makes the statement handle
// with the command time-out and registers it with the cancel token for as
// long as the run lasts.
struct TDbStatement::TRun {
  explicit TRun(TDbStatement& owner) : FOwner(owner) {
    FOwner.FTimedOut = false;
    if (FOwner.FCancel && FOwner.FCancel->Cancelled()) FailCancelled();
    FOwner.FConnection.Open();
    FHandle = NewStatement(FOwner.FConnection);
    if (!SQL_SUCCEEDED(SQLSetStmtAttrW(FHandle.Get(), SQL_ATTR_QUERY_TIMEOUT,
                                       reinterpret_cast<SQLPOINTER>(Seconds(FOwner.FCommandTimeout)), 0)))
      Failed("Cannot set the command time-out");
    if (FOwner.FCancel) {
      if (!FOwner.FCancel->Enter(FHandle.Get())) FailCancelled();
      FRegistered = true;
    }
  }
  ~TRun() {
    if (FRegistered) FOwner.FCancel->Leave();  // before the handle is freed
  }
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;

  SQLHSTMT Get() const { return FHandle.Get(); }

  // The statement's diagnostic records as the failure.
  [[noreturn]] void Failed(const char* fallback) {
    std::vector<TDbError> errors = Diagnostics(SQL_HANDLE_STMT, FHandle.Get());
    FOwner.FTimedOut = HasState(errors, kTimedOut);
    Fail(FOwner.FConnection, std::move(errors), fallback);
  }
  // After the last call of a run that looked done: a time-out or a cancel
  // the driver recorded on the way still fails it.
  void Finish() {
    const std::vector<TDbError> errors = Diagnostics(SQL_HANDLE_STMT, FHandle.Get());
    if (HasState(errors, kTimedOut) || HasState(errors, kCancelled)) Failed("The statement was cancelled");
  }

 private:
  [[noreturn]] void FailCancelled() {
    Fail(FOwner.FConnection, {{0, "Operation was cancelled", kCancelled}}, "Operation was cancelled");
  }

  TDbStatement& FOwner;
  THandle FHandle;
  bool FRegistered = false;
};

TDbStoredProc::TDbStoredProc(TDbConnection& connection, const std::string& name, bool withMessage)
    : TDbStatement(connection), FName(name), FWithMessage(withMessage) {}

void TDbStoredProc::Execute() {
  FReturnValue = 0;
  FMessage.clear();
  FMessageNull = true;
  // The bound buffers are declared before the statement so that they outlive
  // its handle on every way out: the driver may write them until it is freed.
  SQLINTEGER returnValue = 0;
  SQLLEN returnIndicator = 0;
  constexpr SQLULEN kMessageChars = 4000;
  TWideBuf message(kMessageChars + 1);
  SQLLEN messageIndicator = SQL_NULL_DATA;
  TRun st(*this);

  if (!SQL_SUCCEEDED(SQLBindParameter(st.Get(), 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &returnValue, 0,
                                      &returnIndicator)))
    st.Failed("Cannot bind the return value");
  if (FWithMessage && !SQL_SUCCEEDED(SQLBindParameter(
                          st.Get(), 2, SQL_PARAM_OUTPUT, SQL_C_WCHAR, SQL_VARCHAR, kMessageChars, 0, message.data(),
                          static_cast<SQLLEN>(message.size() * sizeof(SQLWCHAR)), &messageIndicator)))
    st.Failed("Cannot bind the output parameter");

  TWideBuf call = ToWide("{? = call " + FName + (FWithMessage ? "(?)}" : "}"));
  SQLRETURN rc = SQLExecDirectW(st.Get(), call.data(), SQL_NTS);
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) st.Failed("The procedure call failed");
  // Output parameters are complete once every result has been passed.
  while (SQL_SUCCEEDED(rc = SQLMoreResults(st.Get()))) {
  }
  if (rc != SQL_NO_DATA) st.Failed("The procedure call failed");
  st.Finish();

  if (returnIndicator != SQL_NULL_DATA) FReturnValue = returnValue;
  if (FWithMessage && messageIndicator != SQL_NULL_DATA) {
    size_t chars =
        messageIndicator == SQL_NO_TOTAL ? kMessageChars : static_cast<size_t>(messageIndicator) / sizeof(SQLWCHAR);
    chars = std::min<size_t>(chars, kMessageChars);
    size_t end = 0;
    while (end < chars && message[end] != 0) ++end;
    FMessage = FromWide(message.data(), end);
    FMessageNull = false;
  }
}

void TDbQuery::Open() {
  FFirstField.clear();
  TRun st(*this);
  TWideBuf sql = ToWide(FSql);
  SQLRETURN rc = SQLExecDirectW(st.Get(), sql.data(), SQL_NTS);
  if (rc == SQL_NO_DATA) return st.Finish();
  if (!SQL_SUCCEEDED(rc)) st.Failed("The query failed");
  rc = SQLFetch(st.Get());
  if (rc == SQL_NO_DATA) return st.Finish();
  if (!SQL_SUCCEEDED(rc)) st.Failed("Reading the query's row failed");
  std::u16string value;
  for (;;) {
    SQLWCHAR chunk[256];
    SQLLEN indicator = 0;
    rc = SQLGetData(st.Get(), 1, SQL_C_WCHAR, chunk, sizeof(chunk), &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) st.Failed("Reading the query's field failed");
    if (indicator == SQL_NULL_DATA) break;
    size_t max = sizeof(chunk) / sizeof(SQLWCHAR) - 1;
    size_t count = (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) / sizeof(SQLWCHAR) > max)
                       ? max
                       : static_cast<size_t>(indicator) / sizeof(SQLWCHAR);
    value.append(chunk, chunk + count);
    if (rc == SQL_SUCCESS) break;
  }
  FFirstField = Utf16ToUtf8(value);
  SQLFreeStmt(st.Get(), SQL_CLOSE);
}

}  // namespace plat
