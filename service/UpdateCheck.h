#pragma once
// The self-update check: fetches the update configuration, downloads the newer
// files it lists, verifies them and stages them in "update" in the program's
// folder. The caller's thread must have COM initialised.
#include <cstdint>
#include <string>
#include <utility>

#include "common/UpdatePaths.h"

// True when at least one file was staged during this call. False as well for
// a check that was cancelled, whatever it staged.
bool CheckForUpdates();

// What the last check of this process came to, for the status record: a
// short text ("No updates found", "Staged: <files>", why it failed) and
// whether it failed (no configuration, a refused one, no database address or
// version, downloads that failed), with what to do about a failure; whether
// it staged files for the restarter; a release the phased roll-out holds
// back, and from when it applies here (UTC seconds). Any thread.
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
TUpdateCheckOutcome LastUpdateCheckOutcome();

// The update server's base address: server.ini [Update] Server, else the build's default.
std::string UpdateServerBase();

// The service is stopping: a running check ends its download or its database
// version query at once and returns false, and later checks return false
// without starting. Any thread.
void CancelUpdateChecks();
// Checks may run again (a new service run). Any thread.
void AllowUpdateChecks();
bool UpdateChecksCancelled();

// The address the configuration is fetched from: the update server (server.ini
// [Update] Server, else the build's KARVO_UPDATE_SERVER) +
// "/patch/KarvoService/config". Empty when neither names a server: the check
// then sends no request.
std::string UpdateConfigUrl();

// IsSafeRelativePath, the rule every RelativePath must meet, and
// IsReservedUpdatePath, the paths that refuse a whole configuration
// (AcceptUpdateConfig), are in common/UpdatePaths.h.
