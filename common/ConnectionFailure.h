#pragma once
// Why a connection to the SQL Server failed, in words an administrator can act
// on: the kind of fault read from the driver's diagnostic records (the
// server's error numbers and SQLSTATEs, as FreeTDS and Microsoft's drivers
// give them), the driver's own messages, and what to check.
#include <string>
#include <vector>

#include "platform/Db.h"

enum class TConnectionFault {
  NoAddress,        // server.ini names no server
  DriverMissing,    // the configured ODBC driver is not installed
  UnknownHost,      // the server's name cannot be resolved
  Refused,          // nothing accepts connections at the address
  NotSqlServer,     // something answered but the connection ended before the login
  TimedOut,         // no answer within the connection's time
  LoginFailed,      // the server refused the system's login
  DatabaseMissing,  // the login worked, the main database cannot be opened
  LoginUnusable,    // the site's stored login cannot be read: no connection is tried
  Other             // none of these: the driver's messages only
};

struct TConnectionFailure {
  TConnectionFault Fault = TConnectionFault::Other;
  // The kind and the driver's messages, e.g. "Login failed for FendraUser
  // (Login failed for user 'FendraUser'. [18456])".
  std::string Reason;
  // What to look at, a sentence starting "Check ".
  std::string Check;

  // Reason + ". " + Check.
  std::string Text() const;
};

// The failure behind the records of a connect to address (the server.ini form:
// "host", "host,port" or "host\instance") that lasted at most timeoutSeconds;
// NoAddress for an empty address.
// Records that say only that the connect failed (FreeTDS's "Unable to connect
// to data source", 08001 without a number) are left out of the messages when
// others say more. When the records name several faults, the most precise
// one counts: the login's and the database's over the network's, a network
// error over the time-out that Microsoft's drivers report beside it.
// login: the SQL login that was tried ("" for the service's Windows account).
TConnectionFailure DescribeConnectionFailure(const std::vector<plat::TDbError>& errors, const std::string& address,
                                             int timeoutSeconds, const std::string& login);

// The failure of a login that cannot be used (TDbLogin::Error, common/DbLogin.h).
TConnectionFailure LoginUnusableFailure(const std::string& loginError);

// The line of a connection test that failed: "Connection failed. Invalid SQL
// server address (<address>). " and the failure's text, which administrators
// grep for; a missing driver is no fault of the address: its text alone.
std::string ConnectionFailedText(const std::string& address, const TConnectionFailure& failure);
