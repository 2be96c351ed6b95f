#include "service/UpdateCheck.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Database.h"
#include "common/FileVersion.h"
#include "common/Md5.h"
#include "common/RolledBack.h"
#include "common/ServerSettings.h"
#include "common/UpdateManifest.h"
#include "common/UpdatePaths.h"
#include "common/VersionText.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "service/DownloaderThread.h"
#include "service/FleetQuery.h"
#include "service/Rollout.h"
#include "service/UpdateConfig.h"
#include "service/UpdateSignature.h"
#include "service/Withdrawal.h"
#include "trace/XYTrace.h"

// The build's update server, if it names one (CMake KARVO_UPDATE_SERVER); there
// is no built-in one: whoever could listen there would be trusted.
#ifndef KARVO_UPDATE_SERVER
#define KARVO_UPDATE_SERVER ""
#endif

namespace {

const char* const kConfigPath = "/patch/KarvoService/config";
const char* const kDefaultDbVersion = "1v0v0r00";

constexpr uint64_t MiB = 1024 * 1024;
// The configuration is a short text: anything larger is not one.
constexpr uint64_t ConfigMaxBytes = 1 * MiB;
// Defaults of server.ini [Update] MaxFileMiB and DownloadMinutes.
constexpr int32_t DefaultMaxFileMiB = 1024;
constexpr int32_t DefaultDownloadMinutes = 15;
// What a download must leave free on the program folder's volume (that of
// the SQL Server's data, often).
constexpr uint64_t MinFreeMiB = 256;

// Fields of one configuration entry, in line order.
enum { RequiredDbVersionField, RelativePathField, FileVersionField, FileMd5Field, DownloadUrlField, EntryFields };

std::string ApplicationName() {
  return plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), "");
}

// Cancellation: the flag, the download under way, if any, and the version query.
std::atomic<bool> Cancelled{false};
std::mutex ActiveLock;
TDownloaderThread* Active = nullptr;
plat::TDbCancel VersionQueryCancel;

// Runs one download to its end on its own thread; on failure the limit that
// ended it, if any, in limit, and why (TDownloaderThread::FailureReason) in reason.
bool RunDownload(const std::string& url, const std::string& destination, const TDownloadLimits& limits,
                 TDownloadLimit& limit, std::string& reason) {
  TDownloaderThread thread(url, destination, TDownloaderThread::DefaultTimeout, limits);
  {
    std::lock_guard<std::mutex> lock(ActiveLock);
    if (Cancelled) return false;
    Active = &thread;
  }
  struct TUnregister {
    ~TUnregister() {
      std::lock_guard<std::mutex> lock(ActiveLock);
      Active = nullptr;
    }
  } unregister;
  if (!thread.Start()) {
    reason = "no thread for the download";
    return false;
  }
  const bool done = thread.WaitFor() != 0;
  limit = thread.LimitReached();
  if (!done) reason = thread.FailureReason();
  return done;
}

bool Download(const std::string& url, const std::string& destination, const TDownloadLimits& limits,
              TDownloadLimit& limit) {
  std::string reason;
  return RunDownload(url, destination, limits, limit, reason);
}

// The limits of one file's download, from server.ini.
TDownloadLimits FileLimits(uint64_t& maxMiB, uint32_t& minutes) {
  maxMiB = static_cast<uint64_t>(ReadServerIniNumber("Update", "MaxFileMiB", DefaultMaxFileMiB));
  minutes = static_cast<uint32_t>(ReadServerIniNumber("Update", "DownloadMinutes", DefaultDownloadMinutes));
  TDownloadLimits limits;
  limits.MaxBytes = maxMiB * MiB;
  limits.DeadlineMs = minutes * 60000u;
  limits.MinFreeBytes = MinFreeMiB * MiB;
  return limits;
}

// What a limit that ended a download says in the trace ("larger than 2 MiB"),
// with the limits as the trace names them; empty for none.
std::string LimitText(TDownloadLimit limit, const std::string& maxSize, const std::string& deadline) {
  switch (limit) {
    case TDownloadLimit::Size: return "larger than " + maxSize;
    case TDownloadLimit::FreeSpace:
      return "less than " + std::to_string(MinFreeMiB) + " MiB would be left free on the disk";
    case TDownloadLimit::Deadline: return "not complete within " + deadline;
    case TDownloadLimit::None: break;
  }
  return std::string();
}

}  // namespace

void CancelUpdateChecks() {
  std::lock_guard<std::mutex> lock(ActiveLock);
  Cancelled = true;
  if (Active) Active->Cancel();
  VersionQueryCancel.Cancel();
}

void AllowUpdateChecks() {
  VersionQueryCancel.Reset();
  Cancelled = false;
}

bool UpdateChecksCancelled() { return Cancelled; }

std::string UpdateServerBase() {
  std::string base = ReadServerIniString("Update", "Server", KARVO_UPDATE_SERVER);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string UpdateConfigUrl() {
  const std::string base = UpdateServerBase();
  return base.empty() ? std::string() : base + kConfigPath;
}

namespace {
std::mutex OutcomeLock;
TUpdateCheckOutcome LastOutcome;

// Stores the check's outcome however the check ends.
struct TOutcomeAtEnd {
  TUpdateCheckOutcome Outcome{true, "The check did not finish"};
  ~TOutcomeAtEnd() {
    std::lock_guard<std::mutex> lock(OutcomeLock);
    LastOutcome = Outcome;
  }
  void Set(bool failed, const std::string& text) { Outcome = {failed, text}; }
};
}  // namespace

TUpdateCheckOutcome LastUpdateCheckOutcome() {
  std::lock_guard<std::mutex> lock(OutcomeLock);
  return LastOutcome;
}

namespace {

// Deletes a file where present; a failure is written to the trace, not raised,
// so that one entry's clean-up cannot end the whole check.
void RemoveLeftover(const std::string& path) {
  if (plat::FileExists(path) && !plat::RemoveFile(path)) WriteTrace(TraceError, "Could not delete " + path);
}

// The configuration's bytes, downloaded into configFile and read from it
// once: these bytes are verified and parsed, whatever happens to the file
// later. False, with the reason in the trace and in failure, when there are
// none to use.
bool FetchConfig(const std::string& configFile, std::string& config, std::string& failure) {
  const std::string url = UpdateConfigUrl();
  if (url.empty()) {
    WriteTrace(TraceProgress, "No update server configured");
    failure = "No update server configured";
    return false;
  }
  TDownloadLimits limits;
  limits.MaxBytes = ConfigMaxBytes;
  limits.DeadlineMs = ConfigDeadlineMs;
  TDownloadLimit limit = TDownloadLimit::None;
  std::string reason;
  bool read = false;
  if (RunDownload(url + FleetQuery(plat::ProgramFolder()), configFile, limits, limit, reason)) {
    read = plat::ReadWholeFile(configFile, config);
    if (!read) reason = "could not read " + configFile;
  }
  if (!read) {
    // What arrived is no configuration: nothing of it stays as one.
    RemoveLeftover(configFile);
    // A stop that cancelled the download is no fault of the server's.
    if (Cancelled) return false;
    const std::string limitText = LimitText(limit, std::to_string(ConfigMaxBytes / MiB) + " MiB",
                                            std::to_string(ConfigDeadlineMs / 1000) + " seconds");
    failure = limit == TDownloadLimit::Size
                  ? "Update configuration refused, " + limitText
                  : "Update configuration not downloaded: " + (limitText.empty() ? reason : limitText);
    WriteTrace(TraceError, failure);
    return false;
  }
  if (!AcceptUpdateConfig(config, url, configFile + ".sig", Download, UpdateChecksCancelled)) {
    plat::RemoveFile(configFile);
    failure = "Update configuration refused (signature or release line)";
    return false;
  }
  return true;
}

// The lines of the configuration's bytes; the downloaded file has served.
std::vector<std::string> ConfigLines(const std::string& config, const std::string& configFile) {
  std::vector<std::string> lines;
  try {
    lines = LoadTextLines(config);
  } catch (...) {
    // Out of memory above all: as good as no configuration.
  }
  plat::RemoveFile(configFile);
  return lines;
}

// The end of a check the service's stop has cancelled; the downloaded
// configuration, if given, is not kept.
bool CheckCancelled(const std::string& configFile) {
  if (!configFile.empty()) RemoveLeftover(configFile);
  WriteTrace(TraceProgress, "Update check cancelled, the service is stopping");
  return false;
}

// A swap the restarter has begun and not yet committed or rolled back: the
// installed set is not settled, and another hand-off would cut into it.
bool SwapUnderWay(const std::string& folder) {
  if (!UpdateSwapUnderWay(folder)) return false;
  WriteTrace(TraceProgress, "Update check skipped, an update is not finished");
  return true;
}

// The last staging step: the list of what was verified, the one the restarter
// installs. Without it nothing counts as staged.
bool WriteManifest(const std::string& stagingFolder, const std::vector<TManifestEntry>& entries) {
  if (WriteUpdateManifest(stagingFolder, entries)) return true;
  WriteTrace(TraceError, "Could not write the update manifest: " + stagingFolder + kManifestName);
  return false;
}

}  // namespace

bool CheckForUpdates() {
  bool staged = false;
  TOutcomeAtEnd outcome;
  std::string stagedNames;
  size_t failedDownloads = 0;
  const std::string folder = plat::ProgramFolder();
  if (SwapUnderWay(folder)) {
    outcome.Set(false, "Skipped, an update is not finished");
    return false;
  }
  WriteTrace(TraceProgress, "Checking updates...");

  const std::string configFile = folder + "config";
  std::string config, configFailure;
  const bool accepted = FetchConfig(configFile, config, configFailure);
  if (!accepted)
    outcome.Set(true, configFailure);
  else if (ReadServerSettings().empty())
    outcome.Set(true, "No SQL Server address in server.ini");
  // A server that keeps answering with nothing acceptable must not go unnoticed.
  if (!accepted && !Cancelled) {
    const std::string url = UpdateConfigUrl();
    if (!url.empty()) ReportStaleUpdateConfig(url);
  }
  if (accepted && !ReadServerSettings().empty()) {
    std::string dbVersion = kDefaultDbVersion;
    WriteTrace(TraceProgress, "Fetching database version...");
    try {
      std::unique_ptr<plat::TDbConnection> connection = CreateMainDbConnection(ApplicationName());
      dbVersion = GetDatabaseVersion(connection.get(), &VersionQueryCancel);
    } catch (const std::exception& e) {
      WriteTrace(TraceProgress, std::string("Could not fetch database version: ") + e.what());
    }
    if (Cancelled) {
      outcome.Set(false, "Cancelled, the service was stopping");
      return CheckCancelled(configFile);
    }

    std::vector<std::string> lines = ConfigLines(config, configFile);
    if (!RolloutReached(config)) lines.clear();

    const std::string stagingFolder = folder + kStagingFolderName + plat::PathDelim;
    const std::string downloadFolder = stagingFolder + kDownloadFolderName + plat::PathDelim;
    if (plat::DirectoryExists(stagingFolder)) plat::RemoveTree(stagingFolder);
    // A download folder that outlived the clearing, or a staging folder that
    // is a link, is not the check's own (a link a local user planted, where
    // the system cannot remove it): nothing is downloaded through it.
    const bool cleared = !plat::DirectoryExists(downloadFolder) && !plat::IsLink(folder + kStagingFolderName);
    plat::ForceDirectories(stagingFolder);
    plat::ForceDirectories(downloadFolder);
    if (!cleared) {
      WriteTrace(TraceError, "Update folder refused, it could not be cleared: " + downloadFolder);
      lines.clear();
    }

    uint64_t maxMiB = 0;
    uint32_t minutes = 0;
    const TDownloadLimits fileLimits = FileLimits(maxMiB, minutes);
    // What this check has staged, as the file system compares names: a later
    // entry for the same file must not delete it when it fails.
    std::set<std::string> stagedPaths;
    std::set<std::string> rolledBackSkipped;
    const TRolledBackSet rolledBack = TRolledBackSet::Load(folder);
    std::vector<TManifestEntry> manifest;
    std::vector<TRolledBackKey> offers;
    for (const std::string& line : lines) {
      if (Cancelled) break;
      const std::vector<std::string> fields = SplitConfigLine(line);
      if (fields.size() != EntryFields) continue;
      const std::string& relativePath = fields[RelativePathField];
      // The path comes from the network: it must stay inside the program's folder.
      if (!IsSafeRelativePath(relativePath)) {
        WriteTrace(TraceError, "Update entry refused, unsafe path: " + relativePath);
        continue;
      }
      offers.push_back({relativePath, fields[FileVersionField], fields[FileMd5Field]});
      // A file whose new version did not run is not offered again: only another version or digest is.
      if (rolledBack.Contains(relativePath, fields[FileVersionField], fields[FileMd5Field])) {
        if (rolledBackSkipped.insert(line).second)
          WriteTrace(TraceProgress, "Update entry skipped, rolled back before: " + relativePath +
                                        ", Ver.: " + fields[FileVersionField]);
        continue;
      }
      const std::string installedPath = folder + ToPlatformSeparators(relativePath);
      const std::string fileName = plat::ExtractFileName(installedPath);
      const std::string relativeFolder = plat::ExtractFilePath(ToPlatformSeparators(relativePath));
      const std::string shownName = relativeFolder + fileName;
      plat::ForceDirectories(downloadFolder + relativeFolder);

      const std::string installedVersion = GetFileVersionString(installedPath);
      bool newer = IsNewerVersion(fields[FileVersionField], installedVersion) ||
                   IsWithdrawnHere(config, relativePath, installedPath);
      const bool dbFits = IsDatabaseVersionAtLeast(dbVersion, fields[RequiredDbVersionField]);
      // An installed file that already is the offered one is never offered
      // again, whatever its version resource says (or lacks).
      if (newer && dbFits && plat::FileExists(installedPath) && GetFileMD5(installedPath) == fields[FileMd5Field])
        newer = false;
      if (!dbFits || !newer) continue;

      WriteTrace(TraceProgress, "Downloading updated file: " + shownName + ", Ver.: " + fields[FileVersionField] +
                                    ", for DB: " + fields[RequiredDbVersionField] +
                                    " from: " + fields[DownloadUrlField]);
      const std::string downloadedFile = downloadFolder + relativeFolder + fileName;
      const std::string stagedFile = stagingFolder + relativeFolder + fileName;
      auto cleanUp = [&] {
        if (!stagedPaths.count(plat::PathCompareKey(stagedFile))) RemoveLeftover(stagedFile);
        RemoveLeftover(downloadedFile);
      };
      try {
        TDownloadLimit limit = TDownloadLimit::None;
        if (!Download(fields[DownloadUrlField], downloadedFile, fileLimits, limit)) {
          const std::string limitText =
              LimitText(limit, std::to_string(maxMiB) + " MiB", std::to_string(minutes) + " minutes");
          throw std::runtime_error("Error while downloading file: " + shownName +
                                   (limitText.empty() ? "" : ", " + limitText));
        }
        WriteTrace(TraceProgress, "Successfully downloaded: " + shownName);
        const std::string digest = GetFileMD5(downloadedFile);
        if (digest != fields[FileMd5Field]) {
          WriteTrace(TraceProgress, "MD5 mismatched, update aborted. Deleting " + downloadedFile);
          if (!plat::RemoveFile(downloadedFile)) throw std::runtime_error("Could not delete " + downloadedFile);
        } else {
          WriteTrace(TraceProgress, "Staging file for update into: " + stagedFile);
          plat::ForceDirectories(stagingFolder + relativeFolder);
          if (!plat::RenameFile(downloadedFile, stagedFile))
            throw std::runtime_error("Could not move " + downloadedFile + " to " + stagedFile);
          stagedPaths.insert(plat::PathCompareKey(stagedFile));
          manifest.push_back({relativePath, fields[FileVersionField], fields[FileMd5Field]});
          staged = true;
          stagedNames += (stagedNames.empty() ? "" : ", ") + shownName + " " + fields[FileVersionField];
        }
      } catch (const std::exception& e) {
        WriteTrace(TraceError, e.what());
        cleanUp();
        ++failedDownloads;
      } catch (...) {
        WriteTrace(TraceProgress, "Error while downloading file: " + shownName);
        cleanUp();
        ++failedDownloads;
      }
    }
    if (cleared && plat::DirectoryExists(downloadFolder)) plat::RemoveTree(downloadFolder);
    if (staged && !Cancelled) staged = WriteManifest(stagingFolder, manifest);
    // A configuration without entries says nothing of what is still offered.
    if (!offers.empty()) PruneRolledBack(folder, offers);
    RecordUpdateOutcome(config, staged, !rolledBackSkipped.empty());
    if (!cleared)
      outcome.Set(true, "Update folder refused, it could not be cleared");
    else if (failedDownloads > 0)
      outcome.Set(true, std::to_string(failedDownloads) + " file(s) could not be downloaded" +
                            (staged ? "; staged: " + stagedNames : std::string()));
    else
      outcome.Set(false, staged ? "Staged: " + stagedNames : "No updates found");
  }
  if (Cancelled) {
    outcome.Set(false, "Cancelled, the service was stopping");
    return CheckCancelled(std::string());
  }
  if (!staged) WriteTrace(TraceProgress, "No updates found");
  return staged;
}
