// The access log reader on arbitrary logs, line by line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/FleetReport.h"

namespace {

// Time is left out because each re-logged line carries its own fixed time.
bool SameVisit(const TFleetVisit& a, const TFleetVisit& b) {
  return a.Id == b.Id && a.Version == b.Version && a.Plugin == b.Plugin && a.Release == b.Release &&
         a.Files == b.Files && a.Backup == b.Backup && a.Update == b.Update;
}

// What was read, logged again in either format, reads the same.
void CheckLoggedAgain(const TFleetVisit& visit) {
  const std::string query = FormatFleetQuery(visit);
  TFleetVisit again;
  TAccessLogReader common;
  // FormatFleetQuery percent-encodes spaces and quotes, so the query cannot split the log line's
  // fields; any visit read must survive being formatted and read again in both formats, or the run
  // aborts.
  if (common.Read("h - - [01/Jan/2027:00:00:00 +0000] \"GET /patch/KarvoService/config" + query + " HTTP/1.1\" 200 5",
                  again) != TAccessLogLine::Visit ||
      !SameVisit(again, visit))
    std::abort();
  TAccessLogReader w3c;
  // The W3C query column carries no "?"; the reader puts it back between stem and query.
  if (w3c.Read("#Fields: date time cs-method cs-uri-stem cs-uri-query sc-status", again) != TAccessLogLine::Directive ||
      w3c.Read("2027-01-01 00:00:00 GET /patch/KarvoService/config " + query.substr(1) + " 200", again) !=
          TAccessLogLine::Visit ||
      !SameVisit(again, visit))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string log(reinterpret_cast<const char*>(data), size);
  TAccessLogReader reader;
  size_t start = 0;
  // start <= size also reads the text after the last newline, even when it is empty.
  while (start <= log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    TFleetVisit visit;
    if (reader.Read(log.substr(start, end - start), visit) == TAccessLogLine::Visit) CheckLoggedAgain(visit);
    start = end + 1;
  }
  return 0;
}
