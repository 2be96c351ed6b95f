#include "common/ReleaseLine.h"

#include <vector>

#include "platform/Clock.h"
#include "platform/Registry.h"

const char* const ReleaseProduct = "KarvoService";
const char* const HighestReleaseSerialValue = "HighestReleaseSerial";
const char* const LastConfigAcceptedValue = "LastConfigAccepted";
const char* const StaleCountFromValue = "StaleCountFrom";
const char* const LastStaleReportValue = "LastStaleReport";

namespace {

const std::string Prefix = "#release;";

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

std::string WithoutLeadingZeros(const std::string& serial) {
  const size_t first = serial.find_first_not_of('0');
  return first == std::string::npos ? std::string() : serial.substr(first);
}

}  // namespace

bool FindReleaseLine(const std::string& config, TReleaseLine& release) {
  size_t start = 0;
  while (start < config.size()) {
    size_t end = config.find_first_of("\r\n", start);
    if (end == std::string::npos) end = config.size();
    const std::string line = config.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, Prefix.size(), Prefix) != 0) continue;
    const std::vector<std::string> fields = Fields(line);
    TReleaseLine found;
    if (fields.size() != 4 || !IsReleaseSerial(fields[1]) || !plat::ParseUtc(fields[2], found.Expires)) return false;
    found.Serial = fields[1];
    found.Product = fields[3];
    release = found;
    return true;
  }
  return false;
}

std::string FormatReleaseLine(const TReleaseLine& release) {
  return Prefix + release.Serial + ";" + plat::FormatUtc(release.Expires) + ";" + release.Product;
}

bool IsReleaseSerial(const std::string& serial) {
  return !serial.empty() && serial.size() <= 64 && serial.find_first_not_of("0123456789") == std::string::npos;
}

int CompareReleaseSerials(const std::string& a, const std::string& b) {
  const std::string x = WithoutLeadingZeros(a), y = WithoutLeadingZeros(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

std::string HighestAcceptedReleaseSerial() {
  std::string serial;
  return plat::ReadMachineValue(HighestReleaseSerialValue, serial) && IsReleaseSerial(serial) ? serial
                                                                                                : std::string();
}
