#pragma once
// What an installation tells the update server with each request for the
// configuration, as query parameters of that request, so that the server's
// own access log shows the fleet:
//   /patch/KarvoService/config?id=<id>&version=<v>&release=<serial>&backup=<b>&update=<u>
// id: the installation identifier (common/InstallationId.h); version: the
// service's file version; release: the serial of the last configuration it
// took; backup: ok, failing or none; update: current, staged, rolledback or
// none (see the constants). Values are percent-encoded where needed.
//
// And reading them back from access logs in the Common and Combined Log
// Formats (Apache, nginx and most CDNs write them):
//   host ident user [10/Oct/2026:13:55:36 +0200] "GET /path?query HTTP/1.1" status size ["referer" "agent"]
#include <cstdint>
#include <string>

// Values of backup=.
extern const char* const FleetBackupOk;       // "ok": the last run succeeded
extern const char* const FleetBackupFailing;  // "failing": the last run failed
extern const char* const FleetBackupNone;     // "none": no run recorded
// Values of update=.
extern const char* const FleetUpdateCurrent;     // "current": nothing newer to take
extern const char* const FleetUpdateStaged;      // "staged": files went to the restarter
extern const char* const FleetUpdateRolledBack;  // "rolledback": the offer was rolled back here before
extern const char* const FleetUpdateNone;        // "none": no configuration taken yet

struct TFleetVisit {
  int64_t Time = 0;  // UTC seconds of the request (from the log)
  std::string Id, Version, Release, Backup, Update;
};

// "?id=...&version=...&release=...&backup=...&update=..." for a visit.
std::string FormatFleetQuery(const TFleetVisit& visit);

// One access log line: false unless it is a GET of a path ending in
// "/patch/KarvoService/config" whose query carries an id of 32 hexadecimal
// digits and whose time reads.
bool ParseFleetLogLine(const std::string& line, TFleetVisit& visit);
