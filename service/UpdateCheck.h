#pragma once
// The self-update check: fetches the update configuration, downloads the newer
// files it lists, verifies them and stages them in "update" in the program's
// folder. The caller's thread must have COM initialised.
#include <string>

// True when at least one file was staged during this call. False as well for
// a check that was cancelled, whatever it staged.
bool CheckForUpdates();

// What the last check of this process came to, for the status record: a
// short text ("No updates found", "Staged: <files>", why it failed) and
// whether it failed (no configuration, a refused one, no database address,
// downloads that failed). Any thread.
struct TUpdateCheckOutcome {
  bool Failed = false;
  std::string Text;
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
// [Update] Server, else the build's default) + "/patch/KarvoService/config".
std::string UpdateConfigUrl();

// Whether a RelativePath of the configuration names a file the check may
// stage and the restarter install, inside the program's folder: no absolute,
// drive or UNC form, no "." or ".." part, no ":", no empty part ("\" and "/"
// both separate parts); not below the download folder (a first part "tmp" in
// any case); no part that Windows reads as a device (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, in any case, with or without an extension) and no
// part ending in "." or " ", which Windows drops.
bool IsSafeRelativePath(const std::string& relativePath);
