#pragma once
// What an administrator watches of the backup cycles, in the event log beside
// the trace lines: a run that reported a failure, the first failed connection
// test after one that worked, and the watchdog for backups that stopped
// succeeding: when no run has reported a success ("successful" or
// "succcessful" line) for [Backup] AlertHours hours of server.ini (default 26,
// 0 turns it off), "KARVO Backup thread: No successful backup for <n> hours"
// is written and reported, and again every AlertHours hours while it lasts;
// the next success ends it with an information event. Until the first success
// the time counts from the start of the cycles. The plug-in's thread only.
#include <cstdint>
#include <string>

constexpr int32_t DefaultAlertHours = 26;

class TBackupMonitor {
 public:
  // startMs: the monotonic time the cycles began.
  explicit TBackupMonitor(uint64_t startMs);

  // The connection test of a cycle: worked or failed (with the address).
  void ConnectionWorked();
  void ConnectionFailed(const std::string& address);
  // What the procedure reported: its error text, or the result text.
  void ProcedureFailed(const std::string& errorText);
  void BackupResult(const std::string& resultText, uint64_t nowMs);
  // Once a cycle: the watchdog, with AlertHours read afresh.
  void Check(uint64_t nowMs);

 private:
  bool ConnectionWorked_ = false;
  uint64_t LastSuccessMs_;  // or the start, before the first success
  bool Alerting_ = false;    // an alert was written since LastSuccessMs_
  uint64_t LastAlertMs_ = 0;
};
