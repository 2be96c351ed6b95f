#include "service/FleetQuery.h"

#include "common/FileVersion.h"
#include "common/FleetReport.h"
#include "common/InstallationId.h"
#include "common/ReleaseLine.h"
#include "common/ServerSettings.h"
#include "common/StatusRecord.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace {

// Machine values of the last configuration taken.
const char* const LastReleaseValue = "LastReleaseTaken";
const char* const LastOutcomeValue = "LastUpdateOutcome";

// Times are "yyyy-mm-ddThh:mm:ssZ": their text order is their time order.
const char* BackupState(const TBackupRecord& record) {
  if (record.LastSuccess.empty() && record.LastFailure.empty()) return FleetBackupNone;
  return record.LastFailure > record.LastSuccess ? FleetBackupFailing : FleetBackupOk;
}

}  // namespace

std::string FleetQuery(const std::string& programFolder) {
  if (ReadServerIniNumber("Update", "Report", 1, 0) == 0) return std::string();
  TFleetVisit visit;
  visit.Id = InstallationId();
  visit.Version = GetFileVersionString(plat::ProgramFile());
  plat::ReadMachineValue(LastReleaseValue, visit.Release);
  if (!plat::ReadMachineValue(LastOutcomeValue, visit.Update)) visit.Update = FleetUpdateNone;
  visit.Backup = BackupState(ReadBackupRecord(programFolder));
  return FormatFleetQuery(visit);
}

void RecordUpdateOutcome(const std::string& config, bool staged, bool rolledBackOffered) {
  TReleaseLine release;
  plat::WriteMachineValue(LastReleaseValue, FindReleaseLine(config, release) ? release.Serial : std::string());
  plat::WriteMachineValue(LastOutcomeValue, staged              ? FleetUpdateStaged
                                            : rolledBackOffered ? FleetUpdateRolledBack
                                                                : FleetUpdateCurrent);
}
