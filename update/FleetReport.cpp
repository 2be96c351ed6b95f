/*
 * Builds the query an installation sends with its configuration request, and reads such requests
 * back out of web server access logs. TAccessLogReader::Read drops a trailing CR and handles W3C
 * directives, where a "#Fields:" line replaces the reader's columns. It then tries the line as W3C
 * under those columns and otherwise as Common or Combined Log Format; either way it gets a method,
 * a target and a UTC time. VisitOfRequest decides whether that request is a visit and fills a
 * TFleetVisit from its query. The column list is the reader's only state, so lines must be fed in
 * file order.
 */
#include "update/FleetReport.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "update/PercentEncoding.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"

// The words sent as files=, backup= and update= use only unreserved characters, so
// FormatFleetQuery sends them unchanged.
const char* const FleetFilesYes = "yes";
const char* const FleetFilesNo = "no";
const char* const FleetFilesHeld = "held";
const char* const FleetFilesNone = "none";
const char* const FleetBackupOk = "ok";
const char* const FleetBackupFailing = "failing";
const char* const FleetBackupNone = "none";
const char* const FleetUpdateCurrent = "current";
const char* const FleetUpdateStaged = "staged";
const char* const FleetUpdateRolledBack = "rolledback";
const char* const FleetUpdateNone = "none";

namespace {

// "10/Oct/2026:13:55:36 +0200" as UTC seconds.
bool ParseCommonLogTime(const std::string& text, int64_t& seconds) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
  char month[4] = {0}, sign = 0;
  int used = 0;
  // A count of 8 with used equal to the text's length requires every field and nothing trailing;
  // %3c fills month's first three bytes and the zeroed fourth ends it for strstr.
  if (std::sscanf(text.c_str(), "%2d/%3c/%4d:%2d:%2d:%2d %c%4d%n", &day, month, &year, &hour, &minute, &second, &sign,
                  &offset, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || (sign != '+' && sign != '-'))
    return false;
  const char* found = std::strstr(months, month);
  // A hit at an offset not divisible by three would straddle two names; "Oct" sits at 27, giving
  // month 27 / 3 + 1 = 10.
  if (!found || (found - months) % 3 != 0) return false;
  const int mon = static_cast<int>(found - months) / 3 + 1;
  // Seconds up to 60 let a leap second through; the sign is read on its own, so the offset itself
  // must not be negative.
  if (!plat::IsValidDate(year, mon, day) || year < 1970 || hour > 23 || minute > 59 || second > 60 || offset < 0)
    return false;
  // The offset is HHMM: +0200 gives (2 * 60 + 0) * 60 = 7200 seconds, and a '+' zone is ahead of
  // UTC, so 13:55:36 +0200 becomes 11:55:36 UTC.
  const int64_t zone = (offset / 100 * 60 + offset % 100) * 60;
  seconds = plat::DayNumber(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
            minute * 60 + second - (sign == '+' ? zone : -zone);
  return true;
}

// A request of the Common or Combined Log Format: its time and its request
// line (as logged, between the quotes).
bool ReadCommonLine(const std::string& line, int64_t& time, std::string& request) {
  // The time sits between the first " [" and the following "] \"", and the request runs from that
  // quote up to the next quote.
  const size_t open = line.find(" [");
  const size_t close = open == std::string::npos ? std::string::npos : line.find("] \"", open);
  if (close == std::string::npos || !ParseCommonLogTime(line.substr(open + 2, close - open - 2), time)) return false;
  const size_t requestStart = close + 3;
  const size_t requestEnd = line.find('"', requestStart);
  if (requestEnd == std::string::npos) return false;
  request = line.substr(requestStart, requestEnd - requestStart);
  return true;
}

// The blank-separated words of a W3C line.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The value of a W3C column; "-" (W3C's "no value") when the log has no such column.
std::string Column(const std::vector<std::string>& fields, const std::vector<std::string>& values, const char* name) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == name) return values[i];
  return "-";
}

// A request of the W3C extended format under the columns fields: its time,
// method ("GET" when the log has no cs-method column) and target.
bool ReadW3cLine(const std::vector<std::string>& fields, const std::string& line, int64_t& time, std::string& method,
                 std::string& target) {
  const std::vector<std::string> values = Words(line);
  if (values.size() != fields.size()) return false;
  std::string clock = Column(fields, values, "time");
  // W3C allows fractions of a second; the report counts whole ones.
  if (clock.size() > 8 && clock[8] == '.') clock.resize(8);
  if (!plat::ParseUtc(Column(fields, values, "date") + "T" + clock + "Z", time)) return false;
  method = Column(fields, values, "cs-method");
  if (method == "-") method = "GET";
  target = Column(fields, values, "cs-uri-stem");
  // cs-uri-stem and cs-uri-query rejoined with "?" come first; cs-uri, which already carries the
  // query, is the fallback, and with neither the line is no request.
  if (target != "-") {
    const std::string query = Column(fields, values, "cs-uri-query");
    if (query != "-") target += "?" + query;
  } else {
    target = Column(fields, values, "cs-uri");
  }
  return target != "-";
}

// An installation's visit in a request: a GET of the configuration whose
// query carries a valid id.
bool VisitOfRequest(const std::string& method, const std::string& target, int64_t time, TFleetVisit& visit) {
  const std::string_view path = kConfigUrlPath;
  const size_t question = target.find('?');
  // The target needs a '?' with the part before it ending in the configuration path; question <
  // path.size() keeps the compare's start from going below zero.
  if (method != "GET" || question == std::string::npos || question < path.size() ||
      target.compare(question - path.size(), path.size(), path) != 0)
    return false;
  TFleetVisit found;
  found.Time = time;
  std::string* const fields[] = {&found.Id,    &found.Version, &found.Plugin, &found.Release,
                                 &found.Files, &found.Backup,  &found.Update};
  static const char* const keys[] = {"id", "version", "plugin", "release", "files", "backup", "update"};
  size_t at = question + 1;
  // Looping while at <= size also reads the last pair, after which at is size + 1; pairs without
  // '=' and unknown keys are skipped, and a repeated key keeps its last value.
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    at = end + 1;
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = pair.substr(0, equals);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
      if (key == keys[i]) *fields[i] = PercentDecode(pair.substr(equals + 1), true);
  }
  // Upper-case hexadecimal ids pass too; visit is written only when the id passes.
  if (found.Id.size() != 32 || found.Id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  visit = found;
  return true;
}

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

}  // namespace

std::string FormatFleetQuery(const TFleetVisit& visit) {
  return "?id=" + PercentEncode(visit.Id) + "&version=" + PercentEncode(visit.Version) +
         "&plugin=" + PercentEncode(visit.Plugin) + "&release=" + PercentEncode(visit.Release) +
         "&files=" + PercentEncode(visit.Files) + "&backup=" + PercentEncode(visit.Backup) +
         "&update=" + PercentEncode(visit.Update);
}

TAccessLogLine TAccessLogReader::Read(const std::string& raw, TFleetVisit& visit) {
  const std::string line = !raw.empty() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
  if (StartsWith(line, "#Fields:")) {
    // substr(8) drops the eight characters of "#Fields:"; each such line replaces the earlier
    // column list.
    FFields = Words(line.substr(8));
    return TAccessLogLine::Directive;
  }
  for (const char* directive : {"#Version:", "#Software:", "#Date:", "#Start-Date:", "#End-Date:", "#Remark:"})
    if (StartsWith(line, directive)) return TAccessLogLine::Directive;
  int64_t time = 0;
  std::string method, target, request;
  // The W3C reading is tried only after a "#Fields:" line, and a line that fails it still gets the
  // Common format try.
  if (!FFields.empty() && ReadW3cLine(FFields, line, time, method, target)) {
    // As it came.
  } else if (ReadCommonLine(line, time, request)) {
    // "GET /target HTTP/1.1"; anything else ("-" for a request that never came whole) is no visit.
    const size_t space = request.find(' ');
    method = request.substr(0, space);
    // The method is everything before the first space and the target runs to the next space, or to
    // the end without one: "GET /x HTTP/1.1" gives GET and /x, while "-" gives method "-" and an
    // empty target.
    if (space != std::string::npos) target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
  } else {
    return TAccessLogLine::Unknown;
  }
  return VisitOfRequest(method, target, time, visit) ? TAccessLogLine::Visit : TAccessLogLine::Request;
}
