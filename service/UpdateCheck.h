#pragma once
// The self-update check: fetches the update configuration, downloads the newer
// files it lists, verifies them and stages them in "update" in the program's
// folder.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "update/UpdatePaths.h"
#include "platform/Db.h"

namespace plat {
class IClock;
}
class TDownloaderThread;

// What a check came to, for the status record: a short text ("No updates
// found", "Staged: <files>", why it failed) and whether it failed (no
// configuration, a refused one, no database address or version, downloads
// that failed), with what to do about a failure; whether it staged files for
// the restarter; a release the phased roll-out holds back, and from when it
// applies here (UTC seconds).
struct TUpdateCheckOutcome {
  TUpdateCheckOutcome() = default;
  TUpdateCheckOutcome(bool failed, std::string text, std::string advice = std::string())
      : Failed(failed), Text(std::move(text)), Advice(std::move(advice)) {}
  bool Failed = false;
  std::string Text;
  std::string Advice;
  bool Staged = false;
  std::string HeldRelease;
  int64_t HeldFrom = 0;
};

// The update server's base address: server.ini [Update] Server, else the build's default.
std::string UpdateServerBase();

// The address the configuration is fetched from: the update server (server.ini
// [Update] Server, else the build's KARVO_UPDATE_SERVER) +
// "/patch/KarvoService/config". Empty when neither names a server: the check
// then sends no request.
std::string UpdateConfigUrl();

// IsSafeRelativePath, the rule every RelativePath must meet, and
// IsReservedUpdatePath, the paths that refuse a whole configuration
// (AcceptUpdateConfig), are in update/UpdatePaths.h.

// The cancel of one run's checks: once cancelled, a running download or
// database version query ends at once and no later download starts. Any
// thread.
class TUpdateCheckCancel {
 public:
  void Cancel();
  bool Cancelled() const { return FCancelled; }
  // Runs the download thread to its end as the download a cancel ends; on
  // failure why (TDownloaderThread::FailureReason) in reason. False without
  // starting it once cancelled.
  bool RunDownload(TDownloaderThread& thread, std::string& reason);
  // The token the database version query runs with.
  plat::TDbCancel& VersionQuery() { return FVersionQuery; }

 private:
  std::atomic<bool> FCancelled{false};
  std::mutex FActiveLock;  // guards FActive
  TDownloaderThread* FActive = nullptr;
  plat::TDbCancel FVersionQuery;
};

// The update check of one service run, in the program folder it is given
// (ending in a separator), on the clock it is given (the back-off's time).
// The host's run owns one; the run's stop cancels it.
class TUpdateCheck {
 public:
  TUpdateCheck(std::string folder, plat::IClock& clock);
  TUpdateCheck(const TUpdateCheck&) = delete;
  TUpdateCheck& operator=(const TUpdateCheck&) = delete;

  // One check: true when at least one file was staged during this call. False
  // as well for a check that was cancelled, whatever it staged. The caller's
  // thread must have COM initialised.
  bool CheckForUpdates();
  // The service is stopping: a running check ends its download or its
  // database version query at once and returns false, and later checks
  // return false without starting. Any thread.
  void Cancel() { FCancel.Cancel(); }
  bool Cancelled() const { return FCancel.Cancelled(); }
  // What the last check came to. Any thread.
  TUpdateCheckOutcome Outcome() const;

 private:
  const std::string FFolder;
  plat::IClock& FClock;
  TUpdateCheckCancel FCancel;
  mutable std::mutex FOutcomeLock;  // guards FOutcome
  TUpdateCheckOutcome FOutcome;
};
