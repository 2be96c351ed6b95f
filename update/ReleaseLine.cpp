/*
 * Reads and writes the marked lines of a configuration text: MarkedLines splits each line starting
 * with a marker such as "#release;" or "#rollout;" at its semicolons, and the Find functions check
 * the fields. Only the first #release, #rollout, #rolloutid and #canary line counts, while every
 * well-formed #withdraw line is returned. Release serials are digit strings compared by numeric
 * value, and one can be derived from a UTC time. RolloutGroup places an installation in a group
 * drawn from its id and a key.
 */
#include "update/ReleaseLine.h"

#include <vector>

#include "common/Md5.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Registry.h"

const char* const ReleaseProduct = "KarvoService";
const char* const HighestReleaseSerialValue = "HighestReleaseSerial";
const char* const LastConfigAcceptedValue = "LastConfigAccepted";
const char* const StaleCountFromValue = "StaleCountFrom";
const char* const LastStaleReportValue = "LastStaleReport";

namespace {

const std::string Prefix = "#release;";
const std::string RolloutPrefix = "#rollout;";
const std::string RolloutIdPrefix = "#rolloutid;";
const std::string CanaryPrefix = "#canary;";
constexpr int64_t Day = 24 * 60 * 60;
const std::string WithdrawPrefix = "#withdraw;";

// An all-zero serial becomes empty, so it compares below any serial with a nonzero digit.
std::string WithoutLeadingZeros(const std::string& serial) {
  const size_t first = serial.find_first_not_of('0');
  return first == std::string::npos ? std::string() : serial.substr(first);
}

}  // namespace

// Empty fields are kept: "a;;b" gives "a", "" and "b", and a line without ';' gives one field.
std::vector<std::string> SplitAtSemicolons(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

std::vector<std::vector<std::string>> MarkedLines(const std::string& text, const std::string& prefix) {
  std::vector<std::vector<std::string>> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Lines end at CR or LF, so a CRLF pair leaves an empty line between them, which no marker
    // matches.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, prefix.size(), prefix) == 0)
      lines.push_back(SplitAtSemicolons(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

bool FindReleaseLine(const std::string& config, TReleaseLine& release) {
  const std::vector<std::vector<std::string>> lines = MarkedLines(config, Prefix);
  if (lines.empty()) return false;
  const std::vector<std::string>& fields = lines.front();
  TReleaseLine found;
  // Exactly four fields: the marker, a serial, an expiry time in plat::ParseUtc's form and a
  // product.
  if (fields.size() != 4 || !IsReleaseSerial(fields[1]) || !plat::ParseUtc(fields[2], found.Expires)) return false;
  found.Serial = fields[1];
  found.Product = fields[3];
  release = found;
  return true;
}

bool FindRolloutLine(const std::string& config, TRolloutLine& rollout) {
  const std::vector<std::vector<std::string>> lines = MarkedLines(config, RolloutPrefix);
  if (lines.empty()) return false;
  const std::vector<std::string>& fields = lines.front();
  TRolloutLine found;
  // At most three digits keeps std::stoi in range before the kMaxRolloutDays check.
  if (fields.size() != 3 || !plat::ParseUtc(fields[1], found.Start) || fields[2].empty() || fields[2].size() > 3 ||
      fields[2].find_first_not_of("0123456789") != std::string::npos)
    return false;
  found.Days = std::stoi(fields[2]);
  if (found.Days < 1 || found.Days > kMaxRolloutDays) return false;
  const std::vector<std::vector<std::string>> ids = MarkedLines(config, RolloutIdPrefix);
  // The rollout id and canary start are optional: a malformed line, or a canary start not before
  // Start, leaves them at their defaults.
  if (!ids.empty() && ids.front().size() == 2 && IsReleaseSerial(ids.front()[1])) found.Id = ids.front()[1];
  const std::vector<std::vector<std::string>> canaries = MarkedLines(config, CanaryPrefix);
  int64_t canary = 0;
  if (!canaries.empty() && canaries.front().size() == 2 && plat::ParseUtc(canaries.front()[1], canary) &&
      canary < found.Start)
    found.CanaryStart = canary;
  rollout = found;
  return true;
}

std::string FormatRolloutLines(const TRolloutLine& rollout) {
  std::string lines = RolloutPrefix + plat::FormatUtc(rollout.Start) + ";" + std::to_string(rollout.Days);
  // Optional lines are written only when set and joined by CRLF, which MarkedLines splits again.
  if (!rollout.Id.empty()) lines += "\r\n" + RolloutIdPrefix + rollout.Id;
  if (rollout.CanaryStart != 0) lines += "\r\n" + CanaryPrefix + plat::FormatUtc(rollout.CanaryStart);
  return lines;
}

// The first day counts as day one: a three-day rollout reaches all at Start plus two days.
int64_t RolloutReachesAll(const TRolloutLine& rollout) { return rollout.Start + int64_t(rollout.Days - 1) * Day; }

std::vector<TWithdrawLine> FindWithdrawLines(const std::string& config) {
  std::vector<TWithdrawLine> found;
  for (const std::vector<std::string>& fields : MarkedLines(config, WithdrawPrefix))
    if (fields.size() == 3 && !fields[1].empty() && IsMd5Text(fields[2])) found.push_back({fields[1], fields[2]});
  return found;
}

std::string FormatWithdrawLine(const TWithdrawLine& withdrawal) {
  return WithdrawPrefix + withdrawal.RelativePath + ";" + withdrawal.Md5;
}

bool IsMd5Text(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int32_t RolloutGroup(const std::string& installationId, const std::string& key, int32_t groups) {
  // With one group or fewer every id is in group 0; otherwise the eight hex digits keep draw below
  // 2^32, so the group lies between 0 and groups - 1: draw 0x80000000 with 10 groups gives (2^31 *
  // 10) >> 32 = 5.
  if (groups <= 1) return 0;
  // The first 32 bits of an MD5 digest: evenly spread whatever the inputs look like.
  const uint64_t draw = std::stoul(Md5OfString(installationId + ";" + key).substr(0, 8), nullptr, 16);
  // draw / 2^32 of the way along: the group is that share of groups, rounded down.
  return static_cast<int32_t>((draw * static_cast<uint64_t>(groups)) >> 32);
}

std::string FormatReleaseLine(const TReleaseLine& release) {
  return Prefix + release.Serial + ";" + plat::FormatUtc(release.Expires) + ";" + release.Product;
}

bool IsReleaseSerial(const std::string& serial) {
  return !serial.empty() && serial.size() <= 64 && serial.find_first_not_of("0123456789") == std::string::npos;
}

int CompareReleaseSerials(const std::string& a, const std::string& b) {
  const std::string x = WithoutLeadingZeros(a), y = WithoutLeadingZeros(b);
  // Once leading zeros are gone, the longer digit string is the larger number and equal lengths
  // compare digit by digit: "0099" against "100" gives -1.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

std::string ReleaseSerialAt(int64_t utcSeconds) {
  std::string serial;
  // Keeps only the digits of plat::FormatUtc's text, in order.
  for (char c : plat::FormatUtc(utcSeconds))
    if (c >= '0' && c <= '9') serial += c;
  return serial;
}

bool ReleaseSerialFromTheFuture(const std::string& serial, int64_t nowUtc) {
  // A serial counts as from the future only when it is above the serial of the moment one day
  // after now.
  return CompareReleaseSerials(serial, ReleaseSerialAt(nowUtc + 24 * 60 * 60)) > 0;
}

std::string HighestAcceptedReleaseSerial() {
  std::string serial;
  // Empty when the value is missing or is not a release serial.
  return plat::ReadMachineValue(HighestReleaseSerialValue, serial) && IsReleaseSerial(serial) ? serial : std::string();
}
