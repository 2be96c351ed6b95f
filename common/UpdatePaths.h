#pragma once
// The names the update road uses on disk and in the kernel, its limits, and
// the rule every path it installs must meet: the contract between the
// service, the restarter, the publisher's layout and the tests. Files and
// folders lie in the program folder.
#include <cstdint>
#include <string>

// The service the restarter stops and starts, as the SCM knows it.
constexpr const char* kServiceName = "KARVOService";
// The plug-ins' folder.
extern const char* const kPluginFolderName;  // "sdll"
// The update timer's event, set to stop the timer or to ask for a check.
extern const char* const kSelfUpdateEventName;  // "SelfUpdate"
// The configuration while the check reads it; the update server serves it
// below its base address at kConfigUrlPath.
extern const char* const kConfigFileName;  // "config"
extern const char* const kConfigUrlPath;   // "/patch/KarvoService/config"
// Staging folder: the update check's verified files, mirroring the program folder.
extern const char* const kStagingFolderName;  // "update"
// The check's download folder inside the staging folder; never installed.
extern const char* const kDownloadFolderName;  // "tmp"
// The staging folder's list of what the check verified, its last file.
extern const char* const kManifestName;  // "update.manifest"
// The restarter's swap: journal and kept files; no update may install into it.
extern const char* const kSwapFolderName;  // "update.swap"
extern const char* const kJournalName;     // "journal", in the swap folder
// The last copy of each small file the check fetches from the update server
// (the configuration, its signature, ...) with its validators: a check whose
// files have not changed asks with them and downloads nothing. Safe to delete.
extern const char* const kUpdateCacheFolderName;  // "update.cache"
// The record of rolled-back updates.
extern const char* const kRolledBackRecordName;  // "update.rolledback"
// The record of an update that could not be installed, and when it is tried again.
extern const char* const kBackOffRecordName;  // "update.backoff"
// The hand-off semaphore the restarter releases once it runs.
extern const char* const kRestarterSemaphoreName;  // "Global\KARVOServiceRestarterSemaphore"
// The restarter's program, the previous one kept as a fallback, and its
// self-test: started with the switch, a restarter only releases the semaphore.
extern const char* const kRestarterProgramName;     // "KARVOServiceRestarter.exe"
extern const char* const kFallbackRestarterName;    // "KARVOServiceRestarter.previous.exe"
extern const char* const kRestarterSelfTestSwitch;  // "/selftest"
extern const char* const kRestarterSelfTestName;    // "Global\KARVOServiceRestarterSelfTest"
// Started with this switch, a restarter guards the run that started it.
extern const char* const kRestarterGuardSwitch;  // "/guard"
// Held by a restarter for its whole run: one restarter at a time.
extern const char* const kRestarterMutexName;  // "Global\KARVOServiceRestarterMutex"
// Started with this switch, a restarter starts a service that the update road
// left stopped; the system's task scheduler runs it as the task below every
// kRecoveryTaskMinutes minutes.
extern const char* const kRestarterRecoverySwitch;  // "/recover"
extern const char* const kRecoveryTaskName;         // "KARVO Service Recovery"
constexpr uint32_t kRecoveryTaskMinutes = 10;
// The machine value (platform/Registry.h) that tells a stop of the update road
// from an administrator's own: "stopped for an update since <UTC time>", from
// just before the road stops the service until it runs again.
extern const char* const kStoppedForUpdateValue;  // "ServiceStoppedForUpdate"
// Started with this switch, the previous restarter takes over from a new one
// that signalled a hand-off and then did nothing: it puts itself back as the
// restarter, records the new one as rolled back and installs the update.
extern const char* const kRestarterReplaceSwitch;  // "/replace"
// The record of updates blocked by a restarter object another user holds.
extern const char* const kBlockedRecordName;  // "update.blocked"
// The trace logs and the status records of the suite's programs (LogFolder).
extern const char* const kLogsFolderName;  // "Logs"

// The files the update server keeps beside the configuration to vouch for it:
// each signed by a file of the same name + kSignatureSuffix, the root keys as
// kRootFilePrefix + a whole number.
extern const char* const kSignatureSuffix;    // ".sig"
extern const char* const kKeysFileName;       // "keys"
extern const char* const kTimestampFileName;  // "timestamp"
extern const char* const kRootFilePrefix;     // "root."

// The longest the download of the configuration, and that of its signature,
// may each take: a server that trickles cannot hold the check longer.
constexpr uint32_t kConfigDeadlineMs = 60000;

// The log folder of one program of the suite ("Service", "Backup",
// "Restarter"): programFolder + "Logs\" + program + "\".
std::string LogFolder(const std::string& programFolder, const std::string& program);

// Whether a relative path (as a configuration entry writes it: "\" and "/"
// both separate parts, names in any case) names a file no update may ever
// write, and why, in a few words, in reason: server.ini; the road's own records
// (the roll-back, back-off and blocked records, the manifest) and anything in
// or being its folders (staging, swap, cache) or the logs' folder; the
// restarter kept as a fallback; the update server's trust files (config, keys,
// timestamp, root.<n>, each also with ".sig"), all of these at the top level;
// and in any folder a part that Windows reads as a device (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, with or without an extension) or one ending in "." or
// " ", which Windows drops. The service refuses a configuration naming such a
// path, and the publisher a release folder holding one.
bool IsReservedUpdatePath(const std::string& relativePath, std::string* reason = nullptr);

// Whether a relative path names a file the check may stage and the restarter
// install, inside the program's folder: no absolute, drive or UNC form, no "."
// or ".." part, no ":", no empty part ("\" and "/" both separate parts); not
// below the download folder (a first part "tmp" in any case), and not reserved
// (IsReservedUpdatePath).
bool IsSafeRelativePath(const std::string& relativePath);

// The path with "\" and "/" turned into the platform's separator.
std::string ToPlatformSeparators(std::string path);

// A swap has begun in programFolder (ending in a separator) and is neither
// committed nor rolled back yet: its journal exists.
bool UpdateSwapUnderWay(const std::string& programFolder);
