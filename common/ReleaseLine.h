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

// Digits only, at least one, at most 64.
bool IsReleaseSerial(const std::string& serial);
// Compares two serials as whole numbers (leading zeros do not count):
// negative, 0 or positive as a is below, equal to or above b.
int CompareReleaseSerials(const std::string& a, const std::string& b);

// Names of the machine values (platform/Registry.h).
extern const char* const HighestReleaseSerialValue;  // "HighestReleaseSerial"
extern const char* const LastConfigAcceptedValue;    // UTC text of the last acceptance
extern const char* const StaleCountFromValue;        // UTC text: counting began without one accepted
extern const char* const LastStaleReportValue;       // UTC text of the last report of no acceptance

// The highest release serial the service has accepted on this machine; empty
// when it has accepted none (or none could be read).
std::string HighestAcceptedReleaseSerial();
