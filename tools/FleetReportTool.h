#pragma once
// The fleet report of `karvo_publish report`: from the update server's
// access logs, what each installation said with its last request
// (common/FleetReport.h), summed up per release.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/FleetReport.h"

struct TReleaseSummary {
  std::string Release;                      // the serial; empty: none taken yet
  int32_t Seen = 0;                         // installations seen in the last day
  std::map<std::string, int32_t> Versions;  // service version -> installations
  int32_t RolledBack = 0;
  int32_t FailingBackups = 0;
};

struct TFleetReport {
  std::vector<TReleaseSummary> Releases;  // by serial, highest first
  std::vector<TFleetVisit> Unseen;        // last visit more than a day before now, oldest first
  int32_t LinesRead = 0, LinesUsed = 0;
};

// The last visit of every installation in the log files, reported as of now
// (UTC seconds). False with error set when a file cannot be read.
bool BuildFleetReport(const std::vector<std::string>& logFiles, int64_t now, TFleetReport& report, std::string& error);

std::string FleetReportText(const TFleetReport& report);
std::string FleetReportJson(const TFleetReport& report);
