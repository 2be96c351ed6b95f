#include "common/ConnectionFailure.h"

#include <algorithm>

#include "common/Database.h"

namespace {

// A fault and the records that show it: by the server's (or the network's)
// error number, or by SQLSTATE.
struct TRule {
  TConnectionFault Fault;
  std::vector<int32_t> Natives;
  std::vector<std::string> States;
  bool Shows(const plat::TDbError& e) const {
    return std::find(Natives.begin(), Natives.end(), e.NativeError) != Natives.end() ||
           std::find(States.begin(), States.end(), e.State) != States.end();
  }
};

// In order of precision: the first rule a record meets names the fault.
const std::vector<TRule>& Rules() {
  static const std::vector<TRule> rules = {
      // Cannot open database; database does not exist.
      {TConnectionFault::DatabaseMissing, {4060, 911}, {}},
      // Login failed: unknown login or wrong password, untrusted domain,
      // disabled, locked, password expired or to be changed.
      {TConnectionFault::LoginFailed, {18456, 18452, 18470, 18486, 18487, 18488}, {"28000"}},
      // FreeTDS: unknown host machine name; Winsock: host not found, no address.
      {TConnectionFault::UnknownHost, {20013, 11001, 11004}, {}},
      // FreeTDS: server unavailable; Winsock: refused, host or network
      // unreachable; the old driver's "does not exist or access denied";
      // named pipes' network path not found; an instance not located.
      {TConnectionFault::Refused, {20009, 10061, 10065, 10051, 17, 53, 26, -1}, {}},
      // FreeTDS: unexpected end, connection failed, bad token; Winsock: reset by the peer.
      {TConnectionFault::NotSqlServer, {20017, 20002, 20020, 10054}, {}},
      // FreeTDS: connection timed out; Winsock: timed out; the drivers' time-outs.
      {TConnectionFault::TimedOut, {20003, 10060, 258}, {"HYT00", "HYT01"}},
  };
  return rules;
}

// The client's own record of a driver the driver manager does not list.
bool NamesMissingDriver(const plat::TDbError& e) { return e.Description.rfind(plat::DbDriverMissingText, 0) == 0; }

// FreeTDS's closing record of every failed connect: it says nothing of why.
bool SaysOnlyThatItFailed(const plat::TDbError& e) { return e.State == "08001" && e.NativeError == 0; }

// The driver's messages, each with its number, without repeats; the records
// that show the fault first.
std::string DriverMessages(std::vector<plat::TDbError> errors, const TRule* rule) {
  if (rule)
    std::stable_partition(errors.begin(), errors.end(), [&](const plat::TDbError& e) { return rule->Shows(e); });
  const bool more =
      std::any_of(errors.begin(), errors.end(), [](const plat::TDbError& e) { return !SaysOnlyThatItFailed(e); });
  std::vector<std::string> parts;
  for (const plat::TDbError& e : errors) {
    if (more && SaysOnlyThatItFailed(e)) continue;
    std::string part = e.Description;
    if (e.NativeError != 0) part += " [" + std::to_string(e.NativeError) + "]";
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

const TRule* RuleOf(const std::vector<plat::TDbError>& errors) {
  for (const TRule& rule : Rules())
    if (std::any_of(errors.begin(), errors.end(), [&](const plat::TDbError& e) { return rule.Shows(e); })) return &rule;
  return nullptr;
}

}  // namespace

std::string TConnectionFailure::Text() const { return Reason + ". " + Check; }

std::string ConnectionFailedText(const std::string& address, const TConnectionFailure& failure) {
  if (failure.Fault == TConnectionFault::DriverMissing) return failure.Text();
  return "Connection failed. Invalid SQL server address (" + address + "). " + failure.Text();
}

TConnectionFailure DescribeConnectionFailure(const std::vector<plat::TDbError>& errors, const std::string& address,
                                             int timeoutSeconds, const std::string& loginName) {
  TConnectionFailure failure;
  const auto missing = std::find_if(errors.begin(), errors.end(), NamesMissingDriver);
  const TRule* rule = RuleOf(errors);
  if (address.empty())
    failure.Fault = TConnectionFault::NoAddress;
  else if (missing != errors.end())
    failure.Fault = TConnectionFault::DriverMissing;
  else
    failure.Fault = rule ? rule->Fault : TConnectionFault::Other;
  const std::string messages = DriverMessages(errors, rule);
  const std::string said = messages.empty() ? std::string() : " (" + messages + ")";
  const std::string database = kMainDatabase;
  const std::string login = loginName.empty() ? std::string("the service's Windows account") : loginName;
  switch (failure.Fault) {
    case TConnectionFault::NoAddress:
      failure.Reason = "No address: server.ini names no SQL Server";
      failure.Check = "Check that server.ini lies beside KARVOService.exe and has [Server] server=host,port";
      break;
    case TConnectionFault::DriverMissing:
      // The driver manager's own words for it say nothing of the driver.
      failure.Reason = missing->Description;
      failure.Check =
          "Check [Server] Driver in server.ini against the drivers this machine has (the 32-bit ODBC Data Sources, "
          "tab Drivers), or install ODBC Driver 18 for SQL Server";
      break;
    case TConnectionFault::UnknownHost:
      failure.Reason = "Unknown host: the name in " + address + " is not known" + said;
      failure.Check = "Check the server's name in server.ini ([Server] server) and that this machine resolves it";
      break;
    case TConnectionFault::Refused:
      failure.Reason = "Refused: no SQL Server accepts connections at " + address + said;
      failure.Check =
          "Check that the SQL Server service runs on that machine, that its TCP/IP protocol is enabled and that it "
          "listens on the port server.ini gives (host,port; 1433 when none is given; a named instance needs the SQL "
          "Server Browser service), and that no firewall blocks it";
      break;
    case TConnectionFault::NotSqlServer:
      failure.Reason =
          "Not a SQL Server: what answered at " + address + " ended the connection before the login" + said;
      failure.Check =
          "Check the port in server.ini ([Server] server=host,port): another program may listen there; or the "
          "server demands an encryption the driver was not given ([Server] Encrypt)";
      break;
    case TConnectionFault::TimedOut:
      failure.Reason =
          "Timed out: no answer from " + address + " within " + std::to_string(timeoutSeconds) + " seconds" + said;
      failure.Check =
          "Check that the machine is on and reachable from here, that no firewall drops the connection, and that the "
          "SQL Server is not overloaded";
      break;
    case TConnectionFault::LoginFailed:
      failure.Reason = "Login failed for " + login + said;
      failure.Check = "Check on that SQL Server that the login " + login +
                      " exists, is enabled and has the password this installation uses (the built-in one, or the "
                      "one given to /SETLOGIN), and that the server accepts SQL Server "
                      "logins (SQL Server and Windows Authentication mode); the server's error log gives the "
                      "login error's state";
      break;
    case TConnectionFault::DatabaseMissing:
      failure.Reason = "Database " + database + " missing" + said;
      failure.Check = "Check that the database " + database +
                      " exists on that server and is online, and that the login " + login + " is a user in it";
      break;
    case TConnectionFault::LoginUnusable:  // made by LoginUnusableFailure, never from records
    case TConnectionFault::Other:
      failure.Reason = messages.empty() ? std::string("Unknown error") : messages;
      failure.Check =
          "Check the address, the driver and the encryption in server.ini ([Server] server, Driver, Encrypt)";
      break;
  }
  return failure;
}

TConnectionFailure LoginUnusableFailure(const std::string& loginError) {
  TConnectionFailure failure;
  failure.Fault = TConnectionFault::LoginUnusable;
  failure.Reason = loginError;
  failure.Check = "Check which login KARVOService.exe /STATUS names, and store it again with /SETLOGIN";
  return failure;
}
