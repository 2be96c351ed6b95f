#pragma once
// The update road's contract between the service, the restarter, the
// publisher's layout and the tests: the names it uses on disk, in the kernel,
// in the machine's values and on the update server, its limits and timings,
// its server.ini keys with their defaults, and the rule every path it installs
// must meet.
#include <cstdint>
#include <string>

#include "common/ProgramLayout.h"

// ---- Files and folders, in the program folder ----

// The configuration while the check reads it.
inline constexpr const char* kConfigFileName = "config";
// Staging folder: the update check's verified files, mirroring the program folder.
inline constexpr const char* kStagingFolderName = "update";
// The check's download folder inside the staging folder; never installed.
inline constexpr const char* kDownloadFolderName = "tmp";
// The staging folder's list of what the check verified, its last file.
inline constexpr const char* kManifestName = "update.manifest";
// The restarter's swap: journal (in the swap folder) and kept files; no update
// may install into it.
inline constexpr const char* kSwapFolderName = "update.swap";
inline constexpr const char* kJournalName = "journal";
// The last copy of each small file the check fetches from the update server
// (the configuration, its signature, ...) with its validators: a check whose
// files have not changed asks with them and downloads nothing. Safe to delete.
inline constexpr const char* kUpdateCacheFolderName = "update.cache";
// The record of rolled-back updates.
inline constexpr const char* kRolledBackRecordName = "update.rolledback";
// The record of an update that could not be installed, and when it is tried again.
inline constexpr const char* kBackOffRecordName = "update.backoff";
// The record of updates blocked by a restarter object another user holds.
inline constexpr const char* kBlockedRecordName = "update.blocked";
// The restarter's program, and the previous one kept as a fallback.
inline constexpr const char* kRestarterProgramName = "KARVOServiceRestarter.exe";
inline constexpr const char* kFallbackRestarterName = "KARVOServiceRestarter.previous.exe";

// The files the update server keeps beside the configuration to vouch for it:
// each signed by a file of the same name + kSignatureSuffix, the root keys as
// kRootFilePrefix + a whole number.
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr const char* kKeysFileName = "keys";
inline constexpr const char* kTimestampFileName = "timestamp";
inline constexpr const char* kRootFilePrefix = "root.";

// ---- Names of kernel objects, switches and machine values ----

// The update timer's event, set to stop the timer or to ask for a check.
inline constexpr const char* kSelfUpdateEventName = "SelfUpdate";
// The hand-off semaphore the restarter releases once it runs.
inline constexpr const char* kRestarterSemaphoreName = "Global\\KARVOServiceRestarterSemaphore";
// Held by a restarter for its whole run: one restarter at a time.
inline constexpr const char* kRestarterMutexName = "Global\\KARVOServiceRestarterMutex";
// Started with this switch, a restarter only releases the self-test semaphore.
inline constexpr const char* kRestarterSelfTestSwitch = "/selftest";
inline constexpr const char* kRestarterSelfTestName = "Global\\KARVOServiceRestarterSelfTest";
// Started with this switch, a restarter guards the run that started it.
inline constexpr const char* kRestarterGuardSwitch = "/guard";
// Started with this switch, a restarter starts a service that the update road
// left stopped; the system's task scheduler runs it as the task below every
// kRecoveryTaskMinutes minutes.
inline constexpr const char* kRestarterRecoverySwitch = "/recover";
inline constexpr const char* kRecoveryTaskName = "KARVO Service Recovery";
// Started with this switch, the previous restarter takes over from a new one
// that signalled a hand-off and then did nothing: it puts itself back as the
// restarter, records the new one as rolled back and installs the update.
inline constexpr const char* kRestarterReplaceSwitch = "/replace";

// Machine values (platform/Registry.h), where only administrators write.
// "stopped for an update since <UTC time>": tells a stop of the update road
// from an administrator's own, from just before the road stops the service
// until it runs again.
inline constexpr const char* kStoppedForUpdateValue = "ServiceStoppedForUpdate";
// The trust the check keeps: the text of the highest root set followed, the
// highest keys file version accepted, the digests of the keys and timestamp
// files last accepted, and per release key (the value's name is the prefix and
// the key's fingerprint's first 16 digits, TrustValueName) the serial and the
// SHA-256 of the configuration it last had accepted.
inline constexpr const char* kTrustedRootValue = "TrustedRoot";
inline constexpr const char* kHighestKeysVersionValue = "HighestKeysVersion";
inline constexpr const char* kAcceptedKeysDigestValue = "AcceptedKeysDigest";
inline constexpr const char* kAcceptedTimestampDigestValue = "AcceptedTimestampDigest";
inline constexpr const char* kKeySerialPrefix = "HighestReleaseSerial.";
inline constexpr const char* kKeyDigestPrefix = "AcceptedConfigDigest.";
// UTC text of the first report (event 1104) of a configuration that is not
// fresh; removed when one is accepted.
inline constexpr const char* kNotFreshReportedValue = "NotFreshReported";

// ---- Addresses on the update server ----

// The configuration, below the server's base address.
inline constexpr const char* kConfigUrlPath = "/patch/KarvoService/config";

// ---- Limits and timings ----

// The configuration is a short text: anything larger is not one.
inline constexpr uint64_t kConfigMaxBytes = 1024 * 1024;
// The largest root, keys or timestamp file, and signature file, taken.
inline constexpr uint64_t kMaxTrustFileBytes = 64 * 1024;
inline constexpr uint64_t kMaxSignatureBytes = kMaxTrustFileBytes;
// The longest the download of the configuration, and that of its signature,
// may each take: a server that trickles cannot hold the check longer.
inline constexpr uint32_t kConfigDeadlineMs = 60000;
// What a file's download must leave free on the program folder's drive (that
// of the SQL Server's data, often).
inline constexpr uint64_t kUpdateMinFreeMiB = 256;
// The database version a check assumes when it cannot read one.
inline constexpr const char* kDefaultDbVersion = "1v0v0r00";
// The service checks this often.
inline constexpr uint32_t kUpdateIntervalMs = 3600000;
// A check skipped because a hand-off was under way is tried again this soon:
// a restarter that just rolled back and started the old version lets go of
// its mutex moments after that version's first check.
inline constexpr uint32_t kHandOffRetryMs = 30000;
// How long the service waits for a restarter it started to release the
// hand-off semaphore.
inline constexpr uint32_t kRestarterSignalWaitMs = 60000;
// How long a restarter waits for the one at work before it gives up.
inline constexpr uint32_t kRestarterWaitMs = 30 * 60 * 1000;
// How many names a file the swap puts away may try: the name, then name.1,
// name.2 ...
inline constexpr int kAwayNames = 16;
// How often the recovery task runs.
inline constexpr uint32_t kRecoveryTaskMinutes = 10;
// The rolled-back record drops an entry this many days after it was
// recorded, or after an offer last matched it.
inline constexpr int kRolledBackKeepDays = 180;
inline constexpr int kRolledBackUnofferedDays = 30;
// How often a blocked state that lasts is traced and reported again.
inline constexpr int64_t kBlockedReportSeconds = 3600;
// The longest phased roll-out a configuration may ask for, in days.
inline constexpr int32_t kMaxRolloutDays = 365;

// ---- server.ini [Update] keys, with their defaults ----

inline constexpr const char* kUpdateSection = "Update";
// The update server's base address; without it, the build's own (if any).
inline constexpr const char* kUpdateServerKey = "Server";
// The largest file a check downloads, and the longest its download may take.
inline constexpr const char* kMaxFileMiBKey = "MaxFileMiB";
inline constexpr int32_t kDefaultMaxFileMiB = 1024;
inline constexpr const char* kDownloadMinutesKey = "DownloadMinutes";
inline constexpr int32_t kDefaultDownloadMinutes = 15;
// Days without an accepted configuration before that is reported; 0 or less: never.
inline constexpr const char* kStaleDaysKey = "StaleDays";
inline constexpr int32_t kDefaultStaleDays = 14;
// 0: the configuration's request carries no fleet query (service/FleetQuery.h).
inline constexpr const char* kReportKey = "Report";
inline constexpr int32_t kDefaultReport = 1;
// The installation's group in a phased roll-out ("early", "late"; service/Rollout.h).
inline constexpr const char* kRolloutKey = "Rollout";
// The restarter's waits (update/RestarterSettings.h).
inline constexpr const char* kHealthSecondsKey = "HealthSeconds";
inline constexpr uint32_t kDefaultHealthSeconds = 60;
inline constexpr const char* kStopWaitSecondsKey = "StopWaitSeconds";
inline constexpr uint32_t kDefaultStopWaitSeconds = 300;
inline constexpr const char* kSelfTestSecondsKey = "SelfTestSeconds";
inline constexpr uint32_t kDefaultSelfTestSeconds = 60;
inline constexpr const char* kBackOffSecondsKey = "BackOffSeconds";
inline constexpr uint32_t kDefaultBackOffSeconds[] = {60, 300, 900, 3600};

// ---- Paths in the program folder ----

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
