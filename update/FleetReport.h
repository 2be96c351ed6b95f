#pragma once
// What an installation tells the update server with each request for the
// configuration, as query parameters of that request, so that the server's
// own access log shows the fleet:
//   /patch/KarvoService/config?id=<id>&version=<v>&plugin=<v>&release=<serial>&files=<f>&backup=<b>&update=<u>
// id: the installation identifier (update/InstallationId.h); version: the
// service's file version; plugin: the backup plug-in's file version (empty
// without one); release: the serial of the last configuration it took;
// files: whether it has that release's files (see the constants); backup:
// ok, failing or none; update: current, staged, rolledback or none. Values
// are percent-encoded where needed.
//
// And reading them back from access logs, line by line, in
// - the Common and Combined Log Formats (Apache, nginx and most CDNs write them):
//     host ident user [10/Oct/2026:13:55:36 +0200] "GET /path?query HTTP/1.1" status size ["referer" "agent"]
// - the W3C extended log format (IIS writes it): a "#Fields:" directive names
//   the columns of the lines after it, times are UTC, columns are separated by
//   blanks; date, time and cs-uri-stem (or cs-uri) are needed:
//     #Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port ...
//     2026-10-10 11:55:36 10.0.0.5 GET /path query 80 ...
#include <cstdint>
#include <string>
#include <vector>

// Values of files=.
extern const char* const FleetFilesYes;   // "yes": every file the release lists is installed as listed
extern const char* const FleetFilesNo;    // "no": some are not (staged, rolled back, not for this database...)
extern const char* const FleetFilesHeld;  // "held": not, and the roll-out holds the release back here
extern const char* const FleetFilesNone;  // "none": no configuration taken yet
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
  std::string Id, Version, Plugin, Release, Files, Backup, Update;
};

// "?id=...&version=...&plugin=...&release=...&files=...&backup=...&update=..." for a visit.
std::string FormatFleetQuery(const TFleetVisit& visit);

// What one line of an access log is.
enum class TAccessLogLine {
  Unknown,    // of no format read here
  Directive,  // a W3C directive ("#Fields: ...", "#Date: ...")
  Request,    // a request, but no installation's visit
  Visit,      // a GET of a path ending in "/patch/KarvoService/config" whose
              // query carries an id of 32 hexadecimal digits
};

// Reads the lines of one access log in their order: a W3C log's "#Fields:"
// directive sets the columns of the lines after it. One reader per file.
class TAccessLogReader {
 public:
  // One line without its line end (a CR left at its end is ignored); visit
  // is set for a Visit only.
  TAccessLogLine Read(const std::string& line, TFleetVisit& visit);

 private:
  std::vector<std::string> FFields;  // the W3C columns in force; none before a "#Fields:" line
};
