#include "service/UpdateCheck.h"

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
#include "update/RolledBack.h"
#include "common/ServerSettings.h"
#include "update/UpdateManifest.h"
#include "update/UpdatePaths.h"
#include "common/VersionText.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "service/DownloaderThread.h"
#include "service/FleetQuery.h"
#include "service/Rollout.h"
#include "update/UpdateConfig.h"
#include "service/UpdateFileCache.h"
#include "service/UpdateSignature.h"
#include "service/Withdrawal.h"
#include "trace/XYTrace.h"

// The build's update server, if it names one (CMake KARVO_UPDATE_SERVER); there
// is no built-in one: whoever could listen there would be trusted.
#ifndef KARVO_UPDATE_SERVER
#define KARVO_UPDATE_SERVER ""
#endif

namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string ApplicationName() { return plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), ""); }

// One download on its own thread, as the download a cancel ends; on failure
// the limit that ended it, if any, in limit.
bool Download(TUpdateCheckCancel& cancel, const std::string& url, const std::string& destination,
              const TDownloadLimits& limits, TDownloadLimit& limit) {
  TDownloaderThread thread(url, destination, TDownloaderThread::DefaultTimeout, limits);
  std::string reason;
  const bool done = cancel.RunDownload(thread, reason);
  limit = thread.LimitReached();
  return done;
}

// The limits of one file's download, from server.ini.
TDownloadLimits FileLimits(uint64_t& maxMiB, uint32_t& minutes) {
  maxMiB = static_cast<uint64_t>(ReadServerIniNumber(kUpdateSection, kMaxFileMiBKey, kDefaultMaxFileMiB));
  minutes = static_cast<uint32_t>(ReadServerIniNumber(kUpdateSection, kDownloadMinutesKey, kDefaultDownloadMinutes));
  TDownloadLimits limits;
  limits.MaxBytes = maxMiB * MiB;
  limits.DeadlineMs = minutes * 60000u;
  limits.MinFreeBytes = kUpdateMinFreeMiB * MiB;
  return limits;
}

// What a limit that ended a download says in the trace ("larger than 2 MiB"),
// with the limits as the trace names them; empty for none.
std::string LimitText(TDownloadLimit limit, const std::string& maxSize, const std::string& deadline) {
  switch (limit) {
    case TDownloadLimit::Size: return "larger than " + maxSize;
    case TDownloadLimit::FreeSpace:
      return "less than " + std::to_string(kUpdateMinFreeMiB) + " MiB would be left free on the disk";
    case TDownloadLimit::Deadline: return "not complete within " + deadline;
    case TDownloadLimit::None: break;
  }
  return std::string();
}

}  // namespace

void TUpdateCheckCancel::Cancel() {
  std::lock_guard<std::mutex> lock(FActiveLock);
  FCancelled = true;
  if (FActive) FActive->Cancel();
  FVersionQuery.Cancel();
}

bool TUpdateCheckCancel::RunDownload(TDownloaderThread& thread, std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(FActiveLock);
    if (FCancelled) return false;
    FActive = &thread;
  }
  struct TUnregister {
    TUpdateCheckCancel& Cancel;
    ~TUnregister() {
      std::lock_guard<std::mutex> lock(Cancel.FActiveLock);
      Cancel.FActive = nullptr;
    }
  } unregister{*this};
  if (!thread.Start()) {
    reason = "no thread for the download";
    return false;
  }
  const bool done = thread.WaitFor() != 0;
  if (!done) reason = thread.FailureReason();
  return done;
}

std::string UpdateServerBase() {
  std::string base = ReadServerIniString(kUpdateSection, kUpdateServerKey, KARVO_UPDATE_SERVER);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string UpdateConfigUrl() {
  const std::string base = UpdateServerBase();
  return base.empty() ? std::string() : base + kConfigUrlPath;
}

namespace {

// Stores the check's outcome however the check ends.
struct TOutcomeAtEnd {
  std::mutex& Lock;  // guards Stored
  TUpdateCheckOutcome& Stored;
  TUpdateCheckOutcome Outcome{true, "The check did not finish"};
  ~TOutcomeAtEnd() {
    std::lock_guard<std::mutex> lock(Lock);
    Stored = Outcome;
  }
  void Set(bool failed, const std::string& text, const std::string& advice = std::string()) {
    Outcome.Failed = failed;
    Outcome.Text = text;
    Outcome.Advice = advice;
  }
};

// The next step after a check that failed, for the trace, /STATUS and /CHECK.
const char* const kCheckAgain = ", then KARVOService.exe /CHECK";
std::string ReachServerAdvice(const std::string& url) {
  return "check that this machine reaches " + url +
         " (the address in server.ini [Update] Server, a proxy or a firewall)" + kCheckAgain;
}
}  // namespace

namespace {

// Deletes a file where present; a failure is written to the trace, not raised,
// so that one entry's clean-up cannot end the whole check.
void RemoveLeftover(const std::string& path) {
  if (plat::FileExists(path) && !plat::RemoveFile(path)) WriteTrace(TraceError, "Could not delete " + path);
}

const char* const kRefusedAdvice =
    "this installation does not take what the update server offers: tell whoever publishes the releases (the "
    "installed version keeps running)";

// The configuration's bytes, fetched into configFile through the folder's
// cache of update files (unchanged ones are not downloaded again) and read
// once: these bytes are verified and parsed, whatever happens to the file
// later. False, with the reason in the trace and in failure (and what to do
// in advice), when there are none to use.
bool FetchConfig(TUpdateCheckCancel& cancel, const std::string& folder, const std::string& configFile,
                 std::string& config, std::string& failure, std::string& advice) {
  const std::string url = UpdateConfigUrl();
  if (url.empty()) {
    WriteTrace(TraceProgress, "No update server configured");
    failure = "No update server configured";
    advice = "name the update server in server.ini: [Update] Server=<address>";
    return false;
  }
  const TUpdateFileCache cache(
      folder, [&cancel](TDownloaderThread& thread, std::string& reason) { return cancel.RunDownload(thread, reason); });
  TDownloadLimits limits;
  limits.MaxBytes = kConfigMaxBytes;
  limits.DeadlineMs = kConfigDeadlineMs;
  TUpdateFetch fetched = cache.Fetch(kConfigFileName, url + FleetQuery(folder), configFile, limits);
  if (!fetched.Ok) {
    // What arrived is no configuration: nothing of it stays as one.
    RemoveLeftover(configFile);
    // A stop that cancelled the download is no fault of the server's.
    if (cancel.Cancelled()) return false;
    const std::string limitText = LimitText(fetched.Limit, std::to_string(kConfigMaxBytes / MiB) + " MiB",
                                            std::to_string(kConfigDeadlineMs / 1000) + " seconds");
    failure = fetched.Limit == TDownloadLimit::Size
                  ? "Update configuration refused, " + limitText
                  : "Update configuration not downloaded: " + (limitText.empty() ? fetched.Reason : limitText);
    advice = fetched.Limit == TDownloadLimit::Size ? kRefusedAdvice : ReachServerAdvice(url);
    WriteTrace(TraceError, failure);
    return false;
  }
  config = std::move(fetched.Bytes);
  // The files fetched beside the configuration (its signature) come through
  // the cache too, each under its name on the server.
  const TUpdateDownload cachedDownload = [&cache](const std::string& fileUrl, const std::string& file,
                                                  const TDownloadLimits& fileLimits, TDownloadLimit& limit,
                                                  bool& unchanged) {
    const TUpdateFetch fetchedFile = cache.Fetch(TUpdateFileCache::NameOf(fileUrl), fileUrl, file, fileLimits);
    limit = fetchedFile.Limit;
    unchanged = fetchedFile.Unchanged;
    return fetchedFile.Ok;
  };
  if (!AcceptUpdateConfig(
          config, fetched.Unchanged, url, configFile + kSignatureSuffix, cachedDownload,
          [&cancel] { return cancel.Cancelled(); }, &failure)) {
    plat::RemoveFile(configFile);
    advice = kRefusedAdvice;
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

// The database's version, as the entries' requirements are compared with;
// the default one when it cannot be read (failure then says why).
std::string FetchDatabaseVersion(plat::TDbCancel& cancel, std::string& failure) {
  std::string dbVersion = kDefaultDbVersion;
  WriteTrace(TraceProgress, "Fetching database version...");
  try {
    std::unique_ptr<plat::TDbConnection> connection = CreateMainDbConnection(ApplicationName());
    dbVersion = GetDatabaseVersion(connection.get(), &cancel);
  } catch (const std::exception& e) {
    failure = e.what();
    WriteTrace(TraceProgress, std::string("Could not fetch database version: ") + e.what());
  }
  return dbVersion;
}

// One pass over the configuration's entries: where files go, what is known
// of the installation, and what the pass has staged so far.
struct TStagingPass {
  std::string Folder;          // the program folder
  std::string StagingFolder;   // update\ in it
  std::string DownloadFolder;  // update\tmp\ in it
  std::string Config;          // the configuration's bytes
  std::string DbVersion;
  std::string DbVersionFailure;  // why the database's version could not be read
  TRolloutHold Held;             // the release the roll-out holds back, if any
  TDownloadLimits FileLimits;
  uint64_t MaxMiB = 0;
  uint32_t Minutes = 0;
  TRolledBackSet RolledBack;
  // An offer the restarter could not install, not handed over again before its next try.
  TUpdateBackOff BackOff;
  int64_t Now = 0;  // UTC seconds, for the back-off
  // What this pass has staged, as the file system compares names: a later
  // entry for the same file must not delete it when it fails.
  std::set<std::string> StagedPaths;
  std::set<std::string> RolledBackSkipped;  // the lines, each traced once
  std::set<std::string> Deferred;           // the same for the backed-off ones
  std::vector<TManifestEntry> Manifest;
  std::vector<TRolledBackKey> Offers;
  std::string StagedNames;  // "name version, ..." for the outcome
  size_t FailedDownloads = 0;
  std::string FirstDownloadFailure;  // the first failed file's error, and the limit that ended it
  TDownloadLimit FirstDownloadLimit = TDownloadLimit::None;
  bool Staged = false;
};

// Empties the staging folder and makes it and its download folder; false
// when what is there is not the check's own to download through.
bool PrepareStagingFolder(const TStagingPass& pass) {
  if (plat::DirectoryExists(pass.StagingFolder)) plat::RemoveTree(pass.StagingFolder);
  // A download folder that outlived the clearing, or a staging folder that
  // is a link, is not the check's own (a link a local user planted, where
  // the system cannot remove it): nothing is downloaded through it.
  const bool cleared = !plat::DirectoryExists(pass.DownloadFolder) && !plat::IsLink(pass.Folder + kStagingFolderName);
  plat::ForceDirectories(pass.StagingFolder);
  plat::ForceDirectories(pass.DownloadFolder);
  if (!cleared) WriteTrace(TraceError, "Update folder refused, it could not be cleared: " + pass.DownloadFolder);
  return cleared;
}

// Whether the entry offers a file to download: a safe path, not rolled back
// before, newer than the installed file (or taking back a withdrawn one) and
// not already installed, for this database. line is the entry's own text.
bool WantsEntry(TStagingPass& pass, const TUpdateEntry& entry, const std::string& line) {
  // The path comes from the network: it must stay inside the program's folder.
  if (!IsSafeRelativePath(entry.RelativePath)) {
    WriteTrace(TraceError, "Update entry refused, unsafe path: " + entry.RelativePath);
    return false;
  }
  pass.Offers.push_back({entry.RelativePath, entry.FileVersion, entry.Md5});
  // A file whose new version did not run is not offered again: only another version or digest is.
  if (pass.RolledBack.Contains(entry.RelativePath, entry.FileVersion, entry.Md5)) {
    if (pass.RolledBackSkipped.insert(line).second)
      WriteTrace(TraceProgress,
                 "Update entry skipped, rolled back before: " + entry.RelativePath + ", Ver.: " + entry.FileVersion);
    return false;
  }
  if (pass.BackOff.Defers(entry.RelativePath, entry.FileVersion, entry.Md5, pass.Now)) {
    if (pass.Deferred.insert(line).second)
      WriteTrace(TraceProgress, "Update entry deferred until " + plat::FormatUtc(pass.BackOff.NextTry) +
                                    ", its update could not be installed: " + entry.RelativePath +
                                    ", Ver.: " + entry.FileVersion);
    return false;
  }
  const std::string installedPath = pass.Folder + ToPlatformSeparators(entry.RelativePath);
  const std::string installedVersion = GetFileVersionString(installedPath);
  bool newer = IsNewerVersion(entry.FileVersion, installedVersion) ||
               IsWithdrawnHere(pass.Config, entry.RelativePath, installedPath);
  const bool dbFits = IsDatabaseVersionAtLeast(pass.DbVersion, entry.RequiredDbVersion);
  // An installed file that already is the offered one is never offered
  // again, whatever its version resource says (or lacks).
  if (newer && dbFits && plat::FileExists(installedPath) && GetFileMD5(installedPath) == entry.Md5) newer = false;
  return dbFits && newer;
}

// Downloads the entry's file, checks its digest and moves it into the
// staging folder; a failure is traced and counted, and leaves nothing of it.
void StageEntry(TUpdateCheckCancel& cancel, TStagingPass& pass, const TUpdateEntry& entry) {
  const std::string relativePath = ToPlatformSeparators(entry.RelativePath);
  const std::string relativeFolder = plat::ExtractFilePath(relativePath);
  const std::string fileName = plat::ExtractFileName(relativePath);
  const std::string shownName = relativeFolder + fileName;
  WriteTrace(TraceProgress, "Downloading updated file: " + shownName + ", Ver.: " + entry.FileVersion +
                                ", for DB: " + entry.RequiredDbVersion + " from: " + entry.Url);
  const std::string downloadedFile = pass.DownloadFolder + relativeFolder + fileName;
  const std::string stagedFile = pass.StagingFolder + relativeFolder + fileName;
  TDownloadLimit limit = TDownloadLimit::None;
  auto cleanUp = [&](const std::string& failure) {
    if (!pass.StagedPaths.count(plat::PathCompareKey(stagedFile))) RemoveLeftover(stagedFile);
    RemoveLeftover(downloadedFile);
    if (pass.FailedDownloads++ == 0) {
      pass.FirstDownloadFailure = failure;
      pass.FirstDownloadLimit = limit;
    }
  };
  plat::ForceDirectories(pass.DownloadFolder + relativeFolder);
  try {
    if (!Download(cancel, entry.Url, downloadedFile, pass.FileLimits, limit)) {
      const std::string limitText =
          LimitText(limit, std::to_string(pass.MaxMiB) + " MiB", std::to_string(pass.Minutes) + " minutes");
      throw std::runtime_error("Error while downloading file: " + shownName +
                               (limitText.empty() ? "" : ", " + limitText));
    }
    WriteTrace(TraceProgress, "Successfully downloaded: " + shownName);
    if (GetFileMD5(downloadedFile) != entry.Md5) {
      WriteTrace(TraceProgress, "MD5 mismatched, update aborted. Deleting " + downloadedFile);
      if (!plat::RemoveFile(downloadedFile)) throw std::runtime_error("Could not delete " + downloadedFile);
      return;
    }
    WriteTrace(TraceProgress, "Staging file for update into: " + stagedFile);
    plat::ForceDirectories(pass.StagingFolder + relativeFolder);
    if (!plat::RenameFile(downloadedFile, stagedFile))
      throw std::runtime_error("Could not move " + downloadedFile + " to " + stagedFile);
    pass.StagedPaths.insert(plat::PathCompareKey(stagedFile));
    pass.Manifest.push_back({entry.RelativePath, entry.FileVersion, entry.Md5});
    pass.Staged = true;
    pass.StagedNames += (pass.StagedNames.empty() ? "" : ", ") + shownName + " " + entry.FileVersion;
  } catch (const std::exception& e) {
    WriteTrace(TraceError, e.what());
    cleanUp(e.what());
  } catch (...) {
    WriteTrace(TraceProgress, "Error while downloading file: " + shownName);
    cleanUp("Error while downloading file: " + shownName);
  }
}

// What to do about the files that could not be downloaded, after the limit
// that ended the first of them.
std::string DownloadAdvice(const TStagingPass& pass) {
  switch (pass.FirstDownloadLimit) {
    case TDownloadLimit::FreeSpace:
      return "free space on the drive of " + pass.Folder + " (a download leaves " + std::to_string(kUpdateMinFreeMiB) +
             " MiB free)" + kCheckAgain;
    case TDownloadLimit::Size:
      return "raise server.ini [Update] MaxFileMiB if the release's files are meant to be that large" +
             std::string(kCheckAgain);
    case TDownloadLimit::Deadline:
      return "raise server.ini [Update] DownloadMinutes, or look at the connection to the update server" +
             std::string(kCheckAgain);
    case TDownloadLimit::None: break;
  }
  return ReachServerAdvice(UpdateServerBase());
}

// After the entries: the download folder goes, the manifest seals what was
// staged, the record of rolled-back files is pruned against the offers and
// the fleet hears the outcome, which is given back for the status record.
void FinishStaging(const TUpdateCheckCancel& cancel, TStagingPass& pass, bool cleared, TOutcomeAtEnd& outcome) {
  if (cleared && plat::DirectoryExists(pass.DownloadFolder)) plat::RemoveTree(pass.DownloadFolder);
  if (pass.Staged && !cancel.Cancelled()) pass.Staged = WriteManifest(pass.StagingFolder, pass.Manifest);
  // A configuration without entries says nothing of what is still offered.
  if (!pass.Offers.empty()) PruneRolledBack(pass.Folder, pass.Offers);
  RecordUpdateOutcome(pass.Config, pass.Held.From != 0, pass.Staged, !pass.RolledBackSkipped.empty());
  if (!cleared)
    outcome.Set(true, "Update folder refused, it could not be cleared",
                "remove the folder " + pass.Folder + kStagingFolderName +
                    " (a link, or files another program holds open)" + kCheckAgain);
  else if (pass.FailedDownloads > 0)
    outcome.Set(true,
                std::to_string(pass.FailedDownloads) + " file(s) could not be downloaded, the first: " +
                    pass.FirstDownloadFailure + (pass.Staged ? "; staged: " + pass.StagedNames : std::string()),
                DownloadAdvice(pass));
  else if (pass.Staged)
    outcome.Set(false, "Staged: " + pass.StagedNames);
  else if (!pass.DbVersionFailure.empty())
    outcome.Set(true,
                "The database version could not be read (" + pass.DbVersionFailure +
                    "), so updates that need more than " + kDefaultDbVersion + " were not considered",
                "check the connection to the SQL Server (server.ini [Server] server; Logs\\Backup\\ has the "
                "reason)" +
                    std::string(kCheckAgain));
  else if (pass.Held.From != 0)
    outcome.Set(false, (pass.Held.Serial.empty() ? std::string("The release") : "Release " + pass.Held.Serial) +
                           " is held back by the phased roll-out until " + plat::FormatUtc(pass.Held.From));
  else
    outcome.Set(false, "No updates found");
  outcome.Outcome.Staged = pass.Staged;
  outcome.Outcome.HeldRelease = pass.Held.Serial;
  outcome.Outcome.HeldFrom = pass.Held.From;
}

// Stages every entry of an accepted configuration that the installation
// wants; true when files were staged and sealed by the manifest.
bool StageOfferedFiles(TUpdateCheckCancel& cancel, plat::IClock& clock, const std::string& folder,
                       const std::string& config, const std::string& configFile, TOutcomeAtEnd& outcome) {
  TStagingPass pass;
  pass.Folder = folder;
  pass.Config = config;
  pass.DbVersion = FetchDatabaseVersion(cancel.VersionQuery(), pass.DbVersionFailure);
  if (cancel.Cancelled()) return false;

  std::vector<std::string> lines = ConfigLines(config, configFile);
  if (!RolloutReached(config, &pass.Held)) lines.clear();
  pass.StagingFolder = folder + kStagingFolderName + plat::PathDelim;
  pass.DownloadFolder = pass.StagingFolder + kDownloadFolderName + plat::PathDelim;
  const bool cleared = PrepareStagingFolder(pass);
  if (!cleared) lines.clear();
  pass.FileLimits = FileLimits(pass.MaxMiB, pass.Minutes);
  pass.RolledBack = TRolledBackSet::Load(folder);
  ReadUpdateBackOff(folder, pass.BackOff);
  pass.Now = clock.UtcSeconds();
  for (const std::string& line : lines) {
    if (cancel.Cancelled()) break;
    TUpdateEntry entry;
    if (ParseUpdateEntry(line, entry) && WantsEntry(pass, entry, line)) StageEntry(cancel, pass, entry);
  }
  FinishStaging(cancel, pass, cleared, outcome);
  return pass.Staged;
}

}  // namespace

TUpdateCheck::TUpdateCheck(std::string folder, plat::IClock& clock) : FFolder(std::move(folder)), FClock(clock) {}

TUpdateCheckOutcome TUpdateCheck::Outcome() const {
  std::lock_guard<std::mutex> lock(FOutcomeLock);
  return FOutcome;
}

bool TUpdateCheck::CheckForUpdates() {
  TOutcomeAtEnd outcome{FOutcomeLock, FOutcome};
  const std::string& folder = FFolder;
  if (SwapUnderWay(folder)) {
    outcome.Set(false, "Skipped, an update is not finished");
    return false;
  }
  WriteTrace(TraceProgress, "Checking updates...");

  const std::string configFile = folder + kConfigFileName;
  std::string config, configFailure, advice;
  const bool accepted = FetchConfig(FCancel, folder, configFile, config, configFailure, advice);
  if (!accepted)
    outcome.Set(true, configFailure, advice);
  else if (ReadServerSettings().empty())
    outcome.Set(true, "No SQL Server address in server.ini",
                "set the SQL Server in server.ini: [Server] server=<host>");
  // A server that keeps answering with nothing acceptable must not go unnoticed.
  if (!accepted && !FCancel.Cancelled()) {
    const std::string url = UpdateConfigUrl();
    if (!url.empty()) ReportStaleUpdateConfig(url);
  }
  const bool staged = accepted && !ReadServerSettings().empty() &&
                      StageOfferedFiles(FCancel, FClock, folder, config, configFile, outcome);
  if (FCancel.Cancelled()) {
    outcome.Set(false, "Cancelled, the service was stopping");
    return CheckCancelled(accepted ? configFile : std::string());
  }
  if (!staged) WriteTrace(TraceProgress, "No updates found");
  // A check that failed does not end as if nothing was wrong: its last line names the failure.
  if (outcome.Outcome.Failed)
    WriteTrace(TraceError, "Update check failed: " + outcome.Outcome.Text +
                               (outcome.Outcome.Advice.empty() ? std::string() : "; " + outcome.Outcome.Advice));
  return staged;
}
