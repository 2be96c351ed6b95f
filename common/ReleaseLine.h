#pragma once
// The release line of an update configuration, written by the publisher and
// covered by the configuration's signature:
//   #release;<serial>;<expires>;<product>
// Four fields, so the readers of the five-field entries skip it. serial: a
// whole number that grows with every publish (digits only, of any length);
// expires: UTC "yyyy-mm-ddThh:mm:ssZ"; product: ReleaseProduct.
//
// The machine keeps the highest serial the service accepted, and when it last
// accepted a configuration, where only administrators can write
// (platform/Registry.h).
#include <cstdint>
#include <string>
#include <vector>

extern const char* const ReleaseProduct;  // "KarvoService"

struct TReleaseLine {
  std::string Serial;
  int64_t Expires = 0;  // UTC seconds since 1970
  std::string Product;
};

// The first line of the configuration's bytes that begins with "#release;".
// False when there is none, or when it is not four fields with a serial and an
// expiry time of the forms above (the product may be any text).
bool FindReleaseLine(const std::string& config, TReleaseLine& release);
// The line, without a line end.
std::string FormatReleaseLine(const TReleaseLine& release);

// The fields of a line split at every ';', without quoting (the publisher
// writes no quoted field): "a;;b;" gives a, "", b, "".
std::vector<std::string> SplitAtSemicolons(const std::string& line);

// Digits only, at least one, at most 64.
bool IsReleaseSerial(const std::string& serial);
// Compares two serials as whole numbers (leading zeros do not count):
// negative, 0 or positive as a is below, equal to or above b.
int CompareReleaseSerials(const std::string& a, const std::string& b);

// The serial the publisher takes from the clock: the UTC time as yyyymmddhhmmss.
std::string ReleaseSerialAt(int64_t utcSeconds);
// Whether a serial (digits) reads as a time more than a day ahead of nowUtc: compared as
// a whole number with ReleaseSerialAt(nowUtc + one day), so that more than 14
// digits (without leading zeros) is always ahead. Such a serial, once taken,
// would hold back every release serialled by the clock after it; the service
// refuses it and the publisher does not write it.
bool ReleaseSerialFromTheFuture(const std::string& serial, int64_t nowUtc);

// Names of the machine values (platform/Registry.h).
extern const char* const HighestReleaseSerialValue;  // "HighestReleaseSerial": the release last accepted
extern const char* const LastConfigAcceptedValue;    // UTC text of the last acceptance
extern const char* const StaleCountFromValue;        // UTC text: counting began without one accepted
extern const char* const LastStaleReportValue;       // UTC text of the last report of no acceptance

// The highest release serial the service has accepted on this machine; empty
// when it has accepted none (or none could be read).
std::string HighestAcceptedReleaseSerial();

// Further lines of the same configuration, also signed with it, and with
// fewer than five fields as well:
//   #rollout;<start>;<days>          phased roll-out: start UTC as the release
//                                    line's expiry, days 1 to MaxRolloutDays
//   #withdraw;<relative path>;<md5>  an installed file with exactly this digest
//                                    is taken back to the entry for its path
struct TRolloutLine {
  int64_t Start = 0;  // UTC seconds since 1970
  int32_t Days = 0;
};
constexpr int32_t MaxRolloutDays = 365;

struct TWithdrawLine {
  std::string RelativePath;
  std::string Md5;  // 32 lower-case hexadecimal digits
};

// The first "#rollout;" line; false when there is none or it is not of its form.
bool FindRolloutLine(const std::string& config, TRolloutLine& rollout);
std::string FormatRolloutLine(const TRolloutLine& rollout);
// Every "#withdraw;" line of its form, in file order; others are skipped.
std::vector<TWithdrawLine> FindWithdrawLines(const std::string& config);
std::string FormatWithdrawLine(const TWithdrawLine& withdrawal);

// 32 lower-case hexadecimal digits, as GetFileMD5 writes them.
bool IsMd5Text(const std::string& text);

// The roll-out group (0 to groups - 1) of an installation for a release: an
// even spread over installation identifiers, drawn anew for each serial.
int32_t RolloutGroup(const std::string& installationId, const std::string& serial, int32_t groups);
