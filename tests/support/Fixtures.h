#pragma once
// Where the tests find the fixture servers that CTest starts for them: the
// stand-in SQL Server and the update server write their port into a state
// folder whose host path comes in an environment variable.
#include <string>
#include <vector>

namespace fixtures {

// A path of the host file system ("/work/x") as this program sees it: itself
// on POSIX, the Unix drive form ("Z:\work\x") for a Windows program under Wine.
std::string HostPath(const std::string& unixPath);

// The state folder of a fixture as this program sees it (empty when the
// variable is not set), e.g. StateFolder("KARVO_STANDIN_DIR").
std::string StateFolder(const char* variable);
// The port the fixture listens on, or 0 when it is not running.
int Port(const char* variable);

// The stand-in SQL Server: its folder (script.json, record.jsonl) and address.
std::string StandInFolder();
std::string StandInAddress();  // "127.0.0.1,<port>"
// Replaces the stand-in's behaviour script and empties its record.
void SetStandInScript(const std::string& json);
// The stand-in's record so far, one JSON object per line.
std::string StandInRecord();

// A server.ini naming the stand-in (or another address) with the FreeTDS
// driver, which Wine's ODBC reaches too; more is appended as it stands.
std::string ServerIniText(const std::string& address, const std::string& more = std::string());

// The update server: the folder it serves and its base address.
std::string UpdateServerRoot();
std::string UpdateServerUrl();  // "http://127.0.0.1:<port>"
// The update server's log of requests: its size so far, and the statuses it
// answered GETs of path (with any query) with after the first since bytes, in order.
size_t UpdateServerLogSize();
std::vector<std::string> UpdateServerAnswers(const std::string& path, size_t since);

// Whether COM is initialised on the calling thread (POSIX: always false).
bool ComInitialisedOnThisThread();

// A trace file's text (UTF-16LE) as UTF-8; "" when it cannot be read.
std::string ReadTraceFile(const std::string& path);
// The text of every day's file in a trace folder, oldest day first.
std::string ReadTraceFolder(const std::string& folder);

// The messages of a trace folder, one per line, without their time stamps,
// oldest day first.
std::vector<std::string> TraceMessages(const std::string& folder);

// How often part occurs in text, overlapping occurrences included.
size_t Count(const std::string& text, const std::string& part);

// Whether the file is held open: by this process on POSIX, by anybody on
// Windows (it cannot be opened without sharing).
bool HeldOpen(const std::string& path);

// A fresh, empty folder for one test, ending in a separator.
std::string ScratchFolder(const std::string& tag);
// The same below the Unix side's /tmp (under Wine on drive Z:), where
// MakeSymlink can reach.
std::string UnixScratchFolder(const std::string& tag);
// Makes a symbolic link named link to target (paths as UnixScratchFolder
// gives them) with the system's ln: a Windows program under Wine can run it,
// while Wine's own call makes no link. False when no link was made.
bool MakeSymlink(const std::string& target, const std::string& link);
// Removes such a link with the system's rm (Wine cannot remove one without
// removing its target); true when it is gone.
bool RemoveSymlink(const std::string& link);

// Parses the text with Python's json module (the system's python3) and gives
// every value as a line "path=value", the value as JSON ("health=\"ok\"",
// "service.processId=12", "files[0].path=...", "files#=4" for a list's
// length); "error: <why>" when it is no JSON. Empty when python3 did not answer.
std::string ParseJsonWithPython(const std::string& json);

}  // namespace fixtures
