#pragma once
// What an administrator watches of the backup cycles, in the event log beside
// the trace lines: a run that reported a failure, the first failed
// connection test after one that worked, and the first test that works again
// after that. (The watchdog for backups that
// stopped succeeding is the service host's: it reads the plug-in's record.)
// The plug-in's thread only.
#include <string>

class TBackupMonitor {
 public:
  // The connection test of a cycle (with the address): worked or failed.
  void ConnectionWorked(const std::string& address);
  void ConnectionFailed(const std::string& address);
  // The login in force cannot be used (its error text): reported once until
  // a connection works again or the text changes.
  void LoginFailed(const std::string& errorText);
  // What the procedure reported: its error text, or the result text. The
  // latter gives whether a backup was reported successful ("successful" or
  // "succcessful" in a line) and whether one failed ("fail").
  void ProcedureFailed(const std::string& errorText);
  struct TOutcome {
    bool Succeeded = false;
    bool Failed = false;
  };
  TOutcome BackupResult(const std::string& resultText);

 private:
  bool FConnectionWorked = false;
  // When the lost connection was reported (UTC); "" while none is lost.
  std::string FLostSince;
  std::string FLoginFailure;  // the text last reported by LoginFailed
};
