#include "service/BackupStatus.h"

#include "common/Database.h"
#include "common/ServerSettings.h"
#include "platform/Com.h"

void VerifyBackupStatus(const std::string& appName, int seconds) {
  try {
    plat::TComInit com;
    auto connection = CreateDbConnection(std::string());
    plat::TDbStoredProc procedure(*connection, "PVerifyBackupStatus", false);
    // The check runs as the process ends: a procedure that never answers
    // must not keep the process, and a restart of the service, waiting.
    procedure.SetCommandTimeout(seconds);
    const std::string address = ReadServerSettings();
    try {
      const TDbLogin login = CurrentDbLogin();  // one that cannot be used fails the test
      if (TestServerConnection(address, login, appName)) {
        connection->SetConnectionString(LoginConnectionString(address, login, appName, kMainDatabase));
        ExecuteStoredProcedure(procedure);  // the outcome is the database's business
      }
    } catch (...) {
    }
    if (connection->Connected()) connection->Close();
  } catch (...) {
  }
}
