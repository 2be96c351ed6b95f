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
#include "common/VersionText.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "service/DownloaderThread.h"
#include "service/UpdateConfig.h"
#include "service/UpdateSignature.h"
#include "trace/XYTrace.h"

#ifndef KARVO_UPDATE_SERVER
#define KARVO_UPDATE_SERVER "http://127.0.0.1:8480"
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

// Runs one download to its end on its own thread; the limit that ended it, if any, in limit.
bool Download(const std::string& url, const std::string& destination, const TDownloadLimits& limits,
              TDownloadLimit& limit) {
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
  const bool done = thread.Start() && thread.WaitFor() != 0;
  limit = thread.LimitReached();
  return done;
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

std::string LimitText(TDownloadLimit limit, uint64_t maxMiB, uint32_t minutes) {
  switch (limit) {
    case TDownloadLimit::Size: return ", larger than " + std::to_string(maxMiB) + " MiB";
    case TDownloadLimit::FreeSpace:
      return ", less than " + std::to_string(MinFreeMiB) + " MiB would be left free on the disk";
    case TDownloadLimit::Deadline: return ", not complete within " + std::to_string(minutes) + " minutes";
    case TDownloadLimit::None: break;
  }
  return std::string();
}

// Names Windows gives to devices: in any folder, with any extension.
bool IsDeviceName(const std::string& part) {
  std::string base = plat::UpperAscii(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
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

bool IsSafeRelativePath(const std::string& relativePath) {
  if (relativePath.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relativePath.find_first_of("\\/", start);
    const std::string part = relativePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part also catches a leading separator (absolute, UNC) and a trailing one.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return false;
    // The download folder is the check's own and goes at its end.
    if (start == 0 && plat::SameTextAscii(part, "tmp")) return false;
    if (IsDeviceName(part) || part.back() == '.' || part.back() == ' ') return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string UpdateServerBase() {
  std::string base = ReadServerIniString("Update", "Server", KARVO_UPDATE_SERVER);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string UpdateConfigUrl() { return UpdateServerBase() + kConfigPath; }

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

std::string ToPlatformSeparators(std::string path) {
  for (char& c : path)
    if (c == '\\' || c == '/') c = plat::PathDelim[0];
  return path;
}

// Deletes a file where present; a failure is written to the trace, not raised,
// so that one entry's clean-up cannot end the whole check.
void RemoveLeftover(const std::string& path) {
  if (plat::FileExists(path) && !plat::RemoveFile(path)) WriteTrace(TraceError, "Could not delete " + path);
}

// The lines of the downloaded configuration; none when it cannot be read.
std::vector<std::string> LoadConfig(const std::string& configFile) {
  try {
    std::string bytes;
    if (!plat::ReadWholeFile(configFile, bytes)) return {};
    std::vector<std::string> lines = LoadTextLines(bytes);
    plat::RemoveFile(configFile);
    return lines;
  } catch (...) {
    // Out of memory above all: as good as no configuration.
    return {};
  }
}

// The end of a check the service's stop has cancelled; the downloaded
// configuration, if given, is not kept.
bool CheckCancelled(const std::string& configFile) {
  if (!configFile.empty()) RemoveLeftover(configFile);
  WriteTrace(TraceProgress, "Update check cancelled, the service is stopping");
  return false;
}

}  // namespace

bool CheckForUpdates() {
  bool staged = false;
  TOutcomeAtEnd outcome;
  std::string stagedNames;
  size_t failedDownloads = 0;
  WriteTrace(TraceProgress, "Checking updates...");

  const std::string folder = plat::ProgramFolder();
  const std::string configFile = folder + "config";
  TDownloadLimits configLimits;
  configLimits.MaxBytes = ConfigMaxBytes;
  TDownloadLimit configLimit = TDownloadLimit::None;
  const bool configLoaded = Download(UpdateConfigUrl(), configFile, configLimits, configLimit);
  if (configLimit == TDownloadLimit::Size) {
    WriteTrace(TraceError, "Update configuration refused, larger than 1 MiB");
    RemoveLeftover(configFile);
  }
  const bool configAccepted = configLoaded && AcceptUpdateConfig(configFile, UpdateConfigUrl(), Download);
  if (!configLoaded)
    outcome.Set(true, configLimit == TDownloadLimit::Size ? "Update configuration refused, larger than 1 MiB"
                                                          : "Update configuration not downloaded: " + UpdateConfigUrl());
  else if (!configAccepted)
    outcome.Set(true, "Update configuration refused (signature)");
  else if (ReadServerSettings().empty())
    outcome.Set(true, "No SQL Server address in server.ini");
  if (configAccepted && !ReadServerSettings().empty()) {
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

    std::vector<std::string> lines = LoadConfig(configFile);

    const std::string stagingFolder = folder + "update" + plat::PathDelim;
    const std::string downloadFolder = stagingFolder + "tmp" + plat::PathDelim;
    if (plat::DirectoryExists(stagingFolder)) plat::RemoveTree(stagingFolder);
    // A download folder that outlived the clearing, or a staging folder that
    // is a link, is not the check's own (a link a local user planted, where
    // the system cannot remove it): nothing is downloaded through it.
    const bool cleared = !plat::DirectoryExists(downloadFolder) && !plat::IsLink(folder + "update");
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
      // A file whose new version did not run is not offered again: only another version or digest is.
      if (WasRolledBack(folder, relativePath, fields[FileVersionField], fields[FileMd5Field])) {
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
      bool newer = IsNewerVersion(fields[FileVersionField], installedVersion);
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
        if (!Download(fields[DownloadUrlField], downloadedFile, fileLimits, limit))
          throw std::runtime_error("Error while downloading file: " + shownName + LimitText(limit, maxMiB, minutes));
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
