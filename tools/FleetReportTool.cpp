#include "tools/FleetReportTool.h"

#include <algorithm>

#include "common/ReleaseLine.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

constexpr int64_t Day = 24 * 60 * 60;

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Shown(const std::string& value) { return value.empty() ? "(none)" : value; }

}  // namespace

bool BuildFleetReport(const std::vector<std::string>& logFiles, int64_t now, TFleetReport& report, std::string& error) {
  report = TFleetReport();
  std::map<std::string, TFleetVisit> last;
  for (const std::string& file : logFiles) {
    std::string text;
    if (!plat::ReadWholeFile(file, text)) {
      error = "Cannot read the log " + file;
      return false;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      ++report.LinesRead;
      TFleetVisit visit;
      if (!ParseFleetLogLine(line, visit)) continue;
      ++report.LinesUsed;
      TFleetVisit& kept = last[visit.Id];
      if (kept.Id.empty() || visit.Time >= kept.Time) kept = visit;
    }
  }
  std::map<std::string, TReleaseSummary> releases;
  for (const auto& entry : last) {
    const TFleetVisit& v = entry.second;
    if (now - v.Time > Day) {
      report.Unseen.push_back(v);
      continue;
    }
    TReleaseSummary& r = releases[v.Release];
    r.Release = v.Release;
    ++r.Seen;
    ++r.Versions[v.Version];
    if (v.Update == FleetUpdateRolledBack) ++r.RolledBack;
    if (v.Backup == FleetBackupFailing) ++r.FailingBackups;
  }
  for (auto& entry : releases) report.Releases.push_back(entry.second);
  std::sort(report.Releases.begin(), report.Releases.end(), [](const TReleaseSummary& a, const TReleaseSummary& b) {
    return CompareReleaseSerials(a.Release, b.Release) > 0;
  });
  std::sort(report.Unseen.begin(), report.Unseen.end(),
            [](const TFleetVisit& a, const TFleetVisit& b) { return a.Time < b.Time; });
  return true;
}

std::string FleetReportText(const TFleetReport& report) {
  std::string out;
  for (const TReleaseSummary& r : report.Releases) {
    out += "Release " + Shown(r.Release) + ": " + std::to_string(r.Seen) + " installations seen in the last day, " +
           std::to_string(r.RolledBack) + " rolled back, " + std::to_string(r.FailingBackups) +
           " with failing backups\n";
    for (const auto& v : r.Versions) out += "  version " + Shown(v.first) + ": " + std::to_string(v.second) + "\n";
  }
  if (report.Releases.empty()) out += "No installation seen in the last day\n";
  if (!report.Unseen.empty()) out += "Not seen for more than a day:\n";
  for (const TFleetVisit& v : report.Unseen)
    out += "  " + v.Id + " last seen " + plat::FormatUtc(v.Time) + ", release " + Shown(v.Release) + ", version " +
           Shown(v.Version) + "\n";
  return out;
}

std::string FleetReportJson(const TFleetReport& report) {
  std::string out = "{\"releases\": [";
  for (size_t i = 0; i < report.Releases.size(); ++i) {
    const TReleaseSummary& r = report.Releases[i];
    out += std::string(i ? ", " : "") + "{\"release\": " + JsonText(r.Release) +
           ", \"seen\": " + std::to_string(r.Seen) + ", \"versions\": {";
    bool first = true;
    for (const auto& v : r.Versions) {
      out += std::string(first ? "" : ", ") + JsonText(v.first) + ": " + std::to_string(v.second);
      first = false;
    }
    out += "}, \"rolledBack\": " + std::to_string(r.RolledBack) +
           ", \"failingBackups\": " + std::to_string(r.FailingBackups) + "}";
  }
  out += "], \"unseen\": [";
  for (size_t i = 0; i < report.Unseen.size(); ++i) {
    const TFleetVisit& v = report.Unseen[i];
    out += std::string(i ? ", " : "") + "{\"id\": " + JsonText(v.Id) +
           ", \"lastSeen\": " + JsonText(plat::FormatUtc(v.Time)) + ", \"release\": " + JsonText(v.Release) +
           ", \"version\": " + JsonText(v.Version) + "}";
  }
  return out + "]}\n";
}
