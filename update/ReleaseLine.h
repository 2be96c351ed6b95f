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
// The fields of every line of text (CR LF, LF or CR line ends) that begins
// with prefix, in file order.
std::vector<std::vector<std::string>> MarkedLines(const std::string& text, const std::string& prefix);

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
//                                    line's expiry, days 1 to kMaxRolloutDays;
//                                    one group of installations a day from start
//   #rolloutid;<id>                  optional, after it: the roll-out's
//                                    identity (digits: the serial of the
//                                    release that began it), kept by every
//                                    publish of the same roll-out, so that the
//                                    groups stay as they are
//   #canary;<time>                   optional: a canary day before start, from
//                                    <time> for [Update] Rollout=early only
//   #withdraw;<relative path>;<md5>  an installed file with exactly this digest
//                                    is taken back to the entry for its path
// Services that know only the "#rollout" line keep reading it as before: they
// draw the groups from the release serial, and their early installations
// wait for start.
struct TRolloutLine {
  int64_t Start = 0;  // UTC seconds since 1970
  int32_t Days = 0;
  std::string Id;           // empty: none (the groups are drawn from the release serial)
  int64_t CanaryStart = 0;  // 0: no canary day; else before Start
};

struct TWithdrawLine {
  std::string RelativePath;
  std::string Md5;  // 32 lower-case hexadecimal digits
};

// The first "#rollout;" line, with the first "#rolloutid;" and "#canary;"
// lines of their forms (a canary time not before the start does not count);
// false when there is no roll-out line or it is not of its form.
bool FindRolloutLine(const std::string& config, TRolloutLine& rollout);
// The roll-out's lines, joined by CR LF, without a line end after the last.
std::string FormatRolloutLines(const TRolloutLine& rollout);
// When the roll-out's last group begins: every installation is reached from then.
int64_t RolloutReachesAll(const TRolloutLine& rollout);
// Every "#withdraw;" line of its form, in file order; others are skipped.
std::vector<TWithdrawLine> FindWithdrawLines(const std::string& config);
std::string FormatWithdrawLine(const TWithdrawLine& withdrawal);

// 32 lower-case hexadecimal digits, as GetFileMD5 writes them.
bool IsMd5Text(const std::string& text);

// The roll-out group (0 to groups - 1) of an installation: an even spread over
// installation identifiers, drawn anew for each key (the roll-out id, or the
// release serial where there is none). An installation's draw is a place in
// the line of all, cut into groups equal parts: with fewer groups its group is
// never a later one, so a roll-out widened to fewer days delays nobody.
int32_t RolloutGroup(const std::string& installationId, const std::string& key, int32_t groups);
