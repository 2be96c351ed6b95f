#include "backup/BackupMonitor.h"

#include <vector>

#include "common/Events.h"
#include "common/ServerSettings.h"
#include "platform/EventLog.h"
#include "trace/XYTrace.h"

namespace {

constexpr uint64_t kHourMs = 3600000;

// The lines of a result text (each begins with CR LF and a tab) that contain word.
std::vector<std::string> LinesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] == '\t') line.erase(0, 1);
    if (line.find(word) != std::string::npos) out.push_back(line);
    pos = end + 2;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\r\n") + l;
  return out;
}

void Report(plat::TEventType type, uint32_t id, const std::string& text) {
  plat::WriteEvent(BackupEventSource, type, id, {text});
}

}  // namespace

TBackupMonitor::TBackupMonitor(uint64_t startMs) : LastSuccessMs_(startMs) {}

void TBackupMonitor::ConnectionWorked() { ConnectionWorked_ = true; }

void TBackupMonitor::ConnectionFailed(const std::string& address) {
  if (!ConnectionWorked_) return;  // once per outage
  ConnectionWorked_ = false;
  Report(plat::TEventType::Error, EventConnectionLost, address);
}

void TBackupMonitor::ProcedureFailed(const std::string& errorText) {
  Report(plat::TEventType::Error, EventBackupFailed, errorText);
}

void TBackupMonitor::BackupResult(const std::string& resultText, uint64_t nowMs) {
  const std::vector<std::string> failed = LinesWith(resultText, "fail");
  if (!failed.empty()) Report(plat::TEventType::Error, EventBackupFailed, Joined(failed));
  std::vector<std::string> succeeded = LinesWith(resultText, "successful");
  for (const std::string& l : LinesWith(resultText, "succcessful")) succeeded.push_back(l);
  if (succeeded.empty()) return;
  if (Alerting_) Report(plat::TEventType::Information, EventBackupSucceededAgain, Joined(succeeded));
  LastSuccessMs_ = nowMs;
  Alerting_ = false;
}

void TBackupMonitor::Check(uint64_t nowMs) {
  const int32_t hours = ReadServerIniNumber("Backup", "AlertHours", DefaultAlertHours, 0);
  if (hours == 0) return;
  const uint64_t period = static_cast<uint64_t>(hours) * kHourMs;
  const uint64_t since = Alerting_ ? LastAlertMs_ : LastSuccessMs_;
  if (nowMs < since || nowMs - since < period) return;
  Alerting_ = true;
  LastAlertMs_ = nowMs;
  const std::string quietHours = std::to_string((nowMs - LastSuccessMs_) / kHourMs);
  WriteTrace(TraceError, "KARVO Backup thread: No successful backup for " + quietHours + " hours");
  Report(plat::TEventType::Error, EventNoSuccessfulBackup, quietHours);
}
