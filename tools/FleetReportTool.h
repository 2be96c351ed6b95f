#pragma once
// The fleet report of `karvo_publish report`: from the update server's
// access logs (plain or gzip-compressed, in the formats of
// update/FleetReport.h), what each installation said with its last request,
// summed up per release.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "update/FleetReport.h"

struct TReleaseSummary {
  std::string Release;  // the serial; empty: none taken yet
  int32_t Seen = 0;     // installations seen in the last day
  // Of them: with the release's files, held back by the roll-out, without
  // them; the rest (Seen less these) did not say (older services).
  int32_t WithFiles = 0, Held = 0, WithoutFiles = 0;
  std::map<std::string, int32_t> Versions;        // service version -> installations
  std::map<std::string, int32_t> PluginVersions;  // backup plug-in version -> installations
  std::vector<std::string> RolledBack;            // ids, sorted
  std::vector<std::string> FailingBackups;        // ids, sorted
};

struct TFleetReport {
  std::vector<TReleaseSummary> Releases;  // by serial, highest first
  std::vector<TFleetVisit> Unseen;        // last visit more than a day before now, oldest first
  int32_t Lines = 0;                      // lines read (blank ones aside)
  int32_t LinesUnderstood = 0;            // of them, requests and directives of a format read here
};

// The last visit of every installation in the log files, reported as of now
// (UTC seconds). False with error set when a file cannot be read or
// decompressed, or when no line of them was understood.
bool BuildFleetReport(const std::vector<std::string>& logFiles, int64_t now, TFleetReport& report, std::string& error);

// The report, ending with "N of M lines understood".
std::string FleetReportText(const TFleetReport& report);
std::string FleetReportJson(const TFleetReport& report);
