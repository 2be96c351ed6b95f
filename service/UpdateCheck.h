#pragma once
// The self-update check: fetches the update configuration, downloads the newer
// files it lists, verifies them and stages them in "update" in the program's
// folder. The caller's thread must have COM initialised.
#include <cstdint>
#include <string>

// True when at least one file was staged during this call. False as well for
// a check that was cancelled, whatever it staged.
bool CheckForUpdates();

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

// The longest the download of the configuration, and that of its signature,
// may each take: a server that trickles cannot hold the check longer.
constexpr uint32_t ConfigDeadlineMs = 60000;

// Whether a RelativePath of the configuration names a file the check may
// stage and the restarter install, inside the program's folder: no absolute,
// drive or UNC form, no "." or ".." part, no ":", no empty part ("\" and "/"
// both separate parts); not below the download folder (a first part "tmp" in
// any case); no part that Windows reads as a device (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, in any case, with or without an extension) and no
// part ending in "." or " ", which Windows drops.
bool IsSafeRelativePath(const std::string& relativePath);
