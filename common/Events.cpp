#include "common/Events.h"

#include "platform/EventLog.h"

const char* const ServiceEventSource = "KARVO Service";
const char* const BackupEventSource = "KARVO Backup";

void ReportUpdateInstalled(const std::vector<std::string>& files) {
  std::string list;
  for (const std::string& f : files) list += (list.empty() ? "" : ", ") + f;
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventUpdateInstalled, {list});
}

void ReportUpdateRolledBack(const std::string& reason) {
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventUpdateRolledBack, {reason});
}
