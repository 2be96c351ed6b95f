/*
 * Turns the backup cycle's connection, login and procedure outcomes into event-log entries under
 * BackupEventSource, and keeps state between calls so that repeats are not reported again.
 * ConnectionFailed reports only on the switch away from a working connection and stores the time
 * of the loss. ConnectionWorked reports a restoration only while that time is stored. Result texts
 * are scanned line by line for failure and success words.
 */
#include "backup/BackupMonitor.h"

#include <vector>

#include "common/Events.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"

namespace {

// The lines of a result text (each begins with CR LF and a tab) that contain word.
std::vector<std::string> LinesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Splits on CR LF: after the last break, end becomes text.size() and pos moves past it, which
  // ends the loop; an empty text gives one empty line, which matches nothing.
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Each result line starts with a tab, so the reported lines begin with their text.
    if (!line.empty() && line[0] == '\t') line.erase(0, 1);
    if (line.find(word) != std::string::npos) out.push_back(line);
    pos = end + 2;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  // The separator goes only between lines: {"a","b"} gives "a\r\nb".
  for (const std::string& l : lines) out += (out.empty() ? "" : "\r\n") + l;
  return out;
}

void Report(plat::TEventType type, uint32_t id, const std::string& text) {
  plat::WriteEvent(BackupEventSource, type, id, {text});
}

}  // namespace

void TBackupMonitor::ConnectionWorked(const std::string& address) {
  FConnectionWorked = true;
  // Clearing the stored text lets the same login error be reported again after a working
  // connection.
  FLoginFailure.clear();
  if (FLostSince.empty()) return;
  plat::WriteEvent(BackupEventSource, plat::TEventType::Information, EventConnectionRestored, {address, FLostSince});
  FLostSince.clear();
}

void TBackupMonitor::LoginFailed(const std::string& errorText) {
  if (errorText == FLoginFailure) return;
  FLoginFailure = errorText;
  Report(plat::TEventType::Error, EventBackupFailed, errorText);
}

void TBackupMonitor::ConnectionFailed(const std::string& address) {
  // FConnectionWorked starts false, so a server that has never answered reports no loss.
  if (!FConnectionWorked) return;  // once per outage
  FConnectionWorked = false;
  FLostSince = plat::FormatUtc(plat::Clock().UtcSeconds());
  Report(plat::TEventType::Error, EventConnectionLost, address);
}

void TBackupMonitor::ProcedureFailed(const std::string& errorText) {
  Report(plat::TEventType::Error, EventBackupFailed, errorText);
}

TBackupMonitor::TOutcome TBackupMonitor::BackupResult(const std::string& resultText) {
  TOutcome outcome;
  const std::vector<std::string> failed = LinesWith(resultText, "fail");
  if (!failed.empty()) Report(plat::TEventType::Error, EventBackupFailed, Joined(failed));
  outcome.Failed = !failed.empty();
  outcome.Succeeded = !LinesWith(resultText, "successful").empty() || !LinesWith(resultText, "succcessful").empty();
  return outcome;
}
