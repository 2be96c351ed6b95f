// The access log line reader on arbitrary lines.
#include "common/FleetReport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  TFleetVisit visit;
  if (ParseFleetLogLine(line, visit)) {
    // What was read, logged again, reads the same.
    TFleetVisit again;
    const std::string logged = "h - - [01/Jan/2027:00:00:00 +0000] \"GET /patch/KarvoService/config" +
                               FormatFleetQuery(visit) + " HTTP/1.1\" 200 5";
    if (!ParseFleetLogLine(logged, again) || again.Id != visit.Id || again.Version != visit.Version ||
        again.Release != visit.Release || again.Backup != visit.Backup || again.Update != visit.Update)
      std::abort();
  }
  return 0;
}
