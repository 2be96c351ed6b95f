#pragma once
// The suite's events in the system's event log: two sources and fixed IDs,
// whose texts are in KarvoMessages.mc (built into every program). The trace
// log lines stay as they are; an event comes beside its line.
#include <cstdint>
#include <string>
#include <vector>

// "KARVO Service": the service and the restarter; "KARVO Backup": the plug-in.
extern const char* const ServiceEventSource;
extern const char* const BackupEventSource;

enum TKarvoEventId : uint32_t {
  EventServiceStarted = 1000,           // information; the program's version
  EventServiceStopped = 1001,           // information
  EventPluginNotStarted = 1002,         // error; the plug-in's file name and why
  EventPluginEnded = 1003,              // error; the plug-in's file name
  EventPluginQuarantined = 1004,        // error; the plug-in's file name and its crashes
  EventUpdatesStale = 1005,             // error; the days without an accepted configuration, the address
  EventServiceEndedWithoutStop = 1006,  // warning; the time of the run's last record
  EventPluginHeldBack = 1007,           // error; the backup plug-in's file name, its crashes and next try
  EventPluginReleased = 1008,           // information; the plug-in's file name and why it may run again
  EventStatusRecordUnwritable = 1009,   // error; "cannot write <path>: <reason>"
  EventUpdateInstalled = 1100,          // warning; the files with their old and new versions
  EventUpdateRolledBack = 1101,         // warning; the files with their versions, and the reason
  EventUpdateChecksFailing = 1102,      // warning; the hours and the last check's outcome
  EventUpdatesBlocked = 1103,           // error; the restarter object another user holds
  EventUpdatesNotFresh = 1104,          // error; the configuration's address
  EventBackupFailed = 2000,             // error; the failing lines or the procedure's error text
  EventConnectionLost = 2001,           // error; the server address
  EventNoSuccessfulBackup = 2002,       // error; the hours
  EventBackupSucceededAgain = 2003,     // information; the result text
  EventConnectionRestored = 2004        // information; the server address, since when it had failed (UTC)
};

// A file of an update: relative to the program folder, with the version of
// the file it replaced ("" when there was none or it had none) and its own.
struct TUpdatedFile {
  std::string Path;
  std::string OldVersion;
  std::string NewVersion;
};

// The event's list of files: "<path> <old> -> <new>, ...", "-" for no version.
std::string UpdatedFilesText(const std::vector<TUpdatedFile>& files);

// For the restarter: an update was installed, or rolled back (why).
void ReportUpdateInstalled(const std::vector<TUpdatedFile>& files);
void ReportUpdateRolledBack(const std::vector<TUpdatedFile>& files, const std::string& reason);
// For the service and the restarter: a restarter object (its name) is held by another user.
void ReportUpdatesBlocked(const std::string& object);
