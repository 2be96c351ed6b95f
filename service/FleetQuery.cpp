/*
 * Builds the visit query an installation adds to its request for the update configuration, and
 * keeps the machine values that query reads. RecordUpdateOutcome runs after a check: it writes the
 * taken release's serial, its entry lines, whether it was held back and the outcome. At the next
 * request FleetQuery reads these back, checks the installed files against the stored entries, and
 * adds the identifier, the file versions and the backup state. So each query reports the previous
 * check's outcome.
 */
#include "service/FleetQuery.h"

#include <algorithm>
#include <map>

#include "common/FileVersion.h"
#include "update/FleetReport.h"
#include "update/InstallationId.h"
#include "common/Md5.h"
#include "update/ReleaseLine.h"
#include "common/ServerSettings.h"
#include "common/StatusRecord.h"
#include "update/UpdateConfig.h"
#include "update/UpdatePaths.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace {

// Machine values of the last configuration taken.
const char* const LastReleaseValue = "LastReleaseTaken";
const char* const LastOutcomeValue = "LastUpdateOutcome";
const char* const LastEntriesValue = "LastReleaseEntries";  // its entry lines
const char* const LastHeldValue = "LastReleaseHeld";        // "1" while the roll-out held it back

// Times are "yyyy-mm-ddThh:mm:ssZ": their text order is their time order.
const char* BackupState(const TBackupRecord& record) {
  // With no run recorded either way, the state is none.
  if (record.LastSuccess.empty() && record.LastFailure.empty()) return FleetBackupNone;
  // Text order decides: a failure later than the last success means failing. An empty value sorts
  // first, so a success alone is ok and a failure alone is failing.
  return record.LastFailure > record.LastSuccess ? FleetBackupFailing : FleetBackupOk;
}

// Whether every path the entries name holds one of the files they offer for
// it (several entries may offer one path, for different databases): its
// version, or for a file without one, its digest.
bool HasReleaseFiles(const std::string& folder, const std::string& entries) {
  // Entries that name the same path share one answer, which becomes true once any of them matches.
  std::map<std::string, bool> paths;
  for (size_t at = 0, end = 0; at < entries.size(); at = end + 1) {
    // The last line may lack a newline: end is clamped to the size, and the loop stops after it.
    end = std::min(entries.find('\n', at), entries.size());
    TUpdateEntry entry;
    if (!ParseUpdateEntry(entries.substr(at, end - at), entry)) continue;
    const std::string path = ToPlatformSeparators(entry.RelativePath);
    bool& has = paths[plat::PathCompareKey(path)];
    // An unsafe path is never looked at on disk; unless another entry names it safely, it stays
    // false.
    if (has || !IsSafeRelativePath(entry.RelativePath)) continue;
    const std::string installed = folder + path;
    // Either the version or the MD5 digest must match; the digest is computed only when the
    // versions differ.
    has = plat::FileExists(installed) &&
          (GetFileVersionString(installed) == entry.FileVersion || GetFileMD5(installed) == entry.Md5);
  }
  // Every path needs a match; stored entries with no parsable line give true.
  for (const auto& path : paths)
    if (!path.second) return false;
  return true;
}

const char* FilesState(const std::string& folder) {
  std::string entries, held;
  // Without stored entries no check has recorded a release yet.
  if (!plat::ReadMachineValue(LastEntriesValue, entries)) return FleetFilesNone;
  if (HasReleaseFiles(folder, entries)) return FleetFilesYes;
  // Missing files count as held only when the last check was held back by the roll-out.
  return plat::ReadMachineValue(LastHeldValue, held) && held == "1" ? FleetFilesHeld : FleetFilesNo;
}

}  // namespace

std::string FleetQuery(const std::string& programFolder) {
  // A report setting of 0 sends no query at all.
  if (ReadServerIniNumber(kUpdateSection, kReportKey, kDefaultReport, 0) == 0) return std::string();
  TFleetVisit visit;
  visit.Id = InstallationId();
  visit.Version = GetFileVersionString(plat::ProgramFile());
  visit.Plugin =
      GetFileVersionString(programFolder + kPluginFolderName + plat::PathDelim + std::string(kBackupPluginFile));
  plat::ReadMachineValue(LastReleaseValue, visit.Release);
  visit.Files = FilesState(programFolder);
  // Until an outcome is recorded, the update state is none.
  if (!plat::ReadMachineValue(LastOutcomeValue, visit.Update)) visit.Update = FleetUpdateNone;
  visit.Backup = BackupState(ReadBackupRecord(programFolder));
  return FormatFleetQuery(visit);
}

void RecordUpdateOutcome(const std::string& config, bool held, bool staged, bool rolledBackOffered) {
  TReleaseLine release;
  std::string entries;
  // Only lines that parse as entries are kept, each ending in the newline HasReleaseFiles splits
  // on.
  for (const std::string& line : LoadTextLines(config)) {
    TUpdateEntry entry;
    if (ParseUpdateEntry(line, entry)) entries += line + "\n";
  }
  // Without a release line the serial is stored empty, replacing the previous one.
  plat::WriteMachineValue(LastReleaseValue, FindReleaseLine(config, release) ? release.Serial : std::string());
  plat::WriteMachineValue(LastEntriesValue, entries);
  plat::WriteMachineValue(LastHeldValue, held ? "1" : "0");
  // Staged files take precedence over a rolled-back entry; with neither, the outcome is current.
  plat::WriteMachineValue(LastOutcomeValue, staged              ? FleetUpdateStaged
                                            : rolledBackOffered ? FleetUpdateRolledBack
                                                                : FleetUpdateCurrent);
}
