/*
 * Runs a connection check against the configured SQL Server and reports each step through the
 * caller's print callback, a line at a time. It reads the server address, tries a login under an
 * application name made from the program's file name, then opens the main database and reads its
 * version. It compares that version with the minimum the backup accepts. Every failure prints its
 * reason and returns 1 at once; only a reachable server with a readable version no older than that
 * minimum returns 0.
 */
#include "service/AdminConnection.h"

#include <exception>
#include <memory>

#include "common/ConnectionFailure.h"
#include "common/Database.h"
#include "common/ServerSettings.h"
#include "platform/Com.h"
#include "platform/Paths.h"

int TestDatabaseConnection(const std::function<void(const std::string&)>& print) {
  const auto say = [&](const std::string& text) { print(text + "\n"); };
  plat::TComInit com;
  const std::string address = ReadServerSettings();
  say("SQL Server address: " + address + " (" + ServerIniPath() + ")");
  say("ODBC driver: " + ConfiguredDbDriver());
  // The server sees who asks: the program's name, as the plug-in shows its own.
  const std::string appName = plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), "") + " (Test)";
  TConnectionFailure failure;
  // On failure, the reason recorded in failure is what gets printed.
  if (!TestServerConnection(address, appName, &failure)) {
    say(ConnectionFailedText(address, failure));
    return 1;
  }
  say("Connection: works (login " + std::string(kDbLoginName) + ", database " + kMainDatabase + ")");
  std::string version;
  try {
    const std::unique_ptr<plat::TDbConnection> connection = CreateMainDbConnection(appName);
    version = GetDatabaseVersion(connection.get());
  } catch (const std::exception& e) {
    say(std::string("Database version: cannot be read: ") + e.what() + ". Check that the table ustawienia is in " +
        kMainDatabase + " and that " + kDbLoginName + " may read it");
    return 1;
  }
  // An empty version is a missing settings row rather than a read error, since a read error throws
  // and is handled above.
  if (version.empty()) {
    say("Database version: none (ustawienia has no row 'ver_instal'). The backup does not run on it");
    return 1;
  }
  if (!IsDatabaseVersionAtLeast(version, kBackupMinimumDbVersion)) {
    say("Database version: " + version + ", older than " + kBackupMinimumDbVersion + ": the backup does not run on it");
    return 1;
  }
  say("Database version: " + version + " (the backup needs " + kBackupMinimumDbVersion + " or later)");
  return 0;
}
