#pragma once
// "KARVOService.exe /TEST": tests the connection to the SQL Server with this
// installation's settings (server.ini beside the program, its driver), as the
// backup plug-in makes it before each run, then reads the database version.
// Writes nothing: no trace line, no event, no record.
#include <functional>
#include <string>

// Exit codes: 0 the connection works and the database version reads, at
// least the one the backup needs; 1 otherwise, with the driver's reason and
// what to check. print gets the text, a line at a time.
int TestDatabaseConnection(const std::function<void(const std::string&)>& print);
