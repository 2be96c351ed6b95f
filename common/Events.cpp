#include "common/Events.h"

#include "platform/EventLog.h"

const char* const ServiceEventSource = "KARVO Service";
const char* const BackupEventSource = "KARVO Backup";

std::string UpdatedFilesText(const std::vector<TUpdatedFile>& files) {
  std::string list;
  for (const TUpdatedFile& f : files)
    list += (list.empty() ? "" : ", ") + f.Path + " " + (f.OldVersion.empty() ? "-" : f.OldVersion) + " -> " +
            (f.NewVersion.empty() ? "-" : f.NewVersion);
  return list;
}

void ReportUpdateInstalled(const std::vector<TUpdatedFile>& files) {
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventUpdateInstalled, {UpdatedFilesText(files)});
}

void ReportUpdateRolledBack(const std::vector<TUpdatedFile>& files, const std::string& reason) {
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventUpdateRolledBack,
                   {UpdatedFilesText(files), reason});
}

void ReportUpdatesBlocked(const std::string& object) {
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Error, EventUpdatesBlocked, {object});
}
