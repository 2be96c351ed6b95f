#include "common/FleetReport.h"

#include <cstdio>
#include <cstring>

#include "common/PercentEncoding.h"

const char* const FleetBackupOk = "ok";
const char* const FleetBackupFailing = "failing";
const char* const FleetBackupNone = "none";
const char* const FleetUpdateCurrent = "current";
const char* const FleetUpdateStaged = "staged";
const char* const FleetUpdateRolledBack = "rolledback";
const char* const FleetUpdateNone = "none";

namespace {

const std::string ConfigPath = "/patch/KarvoService/config";

// "10/Oct/2026:13:55:36 +0200" as UTC seconds.
bool ParseLogTime(const std::string& text, int64_t& seconds) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
  char month[4] = {0}, sign = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%2d/%3c/%4d:%2d:%2d:%2d %c%4d%n", &day, month, &year, &hour, &minute, &second, &sign,
                  &offset, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || (sign != '+' && sign != '-'))
    return false;
  const char* found = std::strstr(months, month);
  if (!found || (found - months) % 3 != 0) return false;
  const int mon = static_cast<int>(found - months) / 3 + 1;
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 || year > 9999) return false;
  // Days since 1970 of a civil date (Howard Hinnant's algorithm).
  const int y = year - (mon <= 2);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t days = int64_t(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  const int64_t zone = (offset / 100 * 60 + offset % 100) * 60;
  seconds = days * 86400 + hour * 3600 + minute * 60 + second - (sign == '+' ? zone : -zone);
  return true;
}

}  // namespace

std::string FormatFleetQuery(const TFleetVisit& visit) {
  return "?id=" + PercentEncode(visit.Id) + "&version=" + PercentEncode(visit.Version) +
         "&release=" + PercentEncode(visit.Release) + "&backup=" + PercentEncode(visit.Backup) +
         "&update=" + PercentEncode(visit.Update);
}

bool ParseFleetLogLine(const std::string& line, TFleetVisit& visit) {
  const size_t open = line.find(" [");
  const size_t close = open == std::string::npos ? std::string::npos : line.find("] \"", open);
  if (close == std::string::npos) return false;
  TFleetVisit found;
  if (!ParseLogTime(line.substr(open + 2, close - open - 2), found.Time)) return false;
  const size_t requestStart = close + 3;
  const size_t requestEnd = line.find('"', requestStart);
  if (requestEnd == std::string::npos) return false;
  const std::string request = line.substr(requestStart, requestEnd - requestStart);
  if (request.compare(0, 4, "GET ") != 0) return false;
  const size_t targetEnd = request.find(' ', 4);
  const std::string target = request.substr(4, targetEnd == std::string::npos ? std::string::npos : targetEnd - 4);
  const size_t question = target.find('?');
  if (question == std::string::npos || question < ConfigPath.size() ||
      target.compare(question - ConfigPath.size(), ConfigPath.size(), ConfigPath) != 0)
    return false;
  size_t at = question + 1;
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    at = end + 1;
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = pair.substr(0, equals), value = PercentDecode(pair.substr(equals + 1), true);
    if (key == "id")
      found.Id = value;
    else if (key == "version")
      found.Version = value;
    else if (key == "release")
      found.Release = value;
    else if (key == "backup")
      found.Backup = value;
    else if (key == "update")
      found.Update = value;
  }
  if (found.Id.size() != 32 || found.Id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  visit = found;
  return true;
}
