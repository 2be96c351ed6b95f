#include "service/UpdateSignature.h"

#include "common/Events.h"
#include "common/ReleaseLine.h"
#include "common/ServerSettings.h"
#include "common/UpdateConfig.h"
#include "common/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "trace/XYTrace.h"

namespace {

constexpr int64_t SecondsPerDay = 24 * 60 * 60;

// The signature file's bytes; false when none arrived.
bool DownloadSignature(const std::string& url, const std::string& file, const TUpdateDownload& download,
                       std::string& signature) {
  TDownloadLimits limits;
  limits.MaxBytes = MaxSignatureBytes;
  limits.DeadlineMs = kConfigDeadlineMs;
  TDownloadLimit limit = TDownloadLimit::None;
  const bool usable = download(url, file, limits, limit) && plat::ReadWholeFile(file, signature) && !signature.empty();
  plat::RemoveFile(file);
  return usable;
}

// Why a verified configuration's release line is refused; nullptr: it is taken.
const char* ReleaseRefusal(const std::string& config, TReleaseLine& release) {
  if (!FindReleaseLine(config, release)) return "Update configuration refused, no release line";
  if (release.Product != ReleaseProduct) return "Update configuration refused, for another product";
  if (release.Expires <= plat::Clock().UtcSeconds()) return "Update configuration refused, expired";
  const std::string highest = HighestAcceptedReleaseSerial();
  if (!highest.empty() && CompareReleaseSerials(release.Serial, highest) < 0)
    return "Update configuration refused, older than the one accepted before";
  return nullptr;
}

// Why a configuration is refused for its entries: one names a path no update
// may write (IsReservedUpdatePath). Read as the check reads its entries.
std::string EntryRefusal(const std::string& config) {
  for (const std::string& line : LoadTextLines(config)) {
    TUpdateEntry entry;
    if (ParseUpdateEntry(line, entry) && IsReservedUpdatePath(entry.RelativePath))
      return "Update configuration refused, reserved path: " + entry.RelativePath;
  }
  return std::string();
}

void WriteMachineValueOrTrace(const char* name, const std::string& value) {
  if (!plat::WriteMachineValue(name, value))
    WriteTrace(TraceError, std::string("Could not record the update state ") + name + "=" + value);
}

// A time kept as a machine value; false when there is none.
bool ReadMachineTime(const char* name, int64_t& seconds) {
  std::string text;
  return plat::ReadMachineValue(name, text) && plat::ParseUtc(text, seconds);
}

}  // namespace

bool AcceptUpdateConfig(const std::string& config, const std::string& configUrl, const std::string& signatureFile,
                        const TUpdateDownload& download, const std::function<bool()>& cancelled, std::string* refusal) {
  const std::vector<std::string>& keys = PinnedUpdateKeys();
  TReleaseLine release;
  std::string why;
  if (!keys.empty()) {
    std::string signature;
    if (!DownloadSignature(configUrl + kSignatureSuffix, signatureFile, download, signature))
      why = "Update configuration refused, no signature";
    else if (!plat::VerifySignature(config, signature, keys))
      why = "Update configuration refused, signature not valid";
    else if (const char* releaseRefusal = ReleaseRefusal(config, release))
      why = releaseRefusal;
  }
  // Checked once the configuration is vouched for, so that the trace blames
  // the publisher only for what it signed; refused, it counts as not accepted.
  if (why.empty()) why = EntryRefusal(config);
  if (refusal) *refusal = why;
  if (!why.empty()) {
    // A stop that cancelled the download is no fault of the server's.
    if (!cancelled()) WriteTrace(TraceError, why);
    return false;
  }
  if (!keys.empty() && CompareReleaseSerials(release.Serial, HighestAcceptedReleaseSerial()) > 0)
    WriteMachineValueOrTrace(HighestReleaseSerialValue, release.Serial);
  WriteMachineValueOrTrace(LastConfigAcceptedValue, plat::FormatUtc(plat::Clock().UtcSeconds()));
  return true;
}

void ReportStaleUpdateConfig(const std::string& configUrl) {
  const int32_t days = ReadServerIniNumber("Update", "StaleDays", DefaultStaleDays, 0);
  if (days <= 0) return;
  const int64_t now = plat::Clock().UtcSeconds();
  int64_t since = 0;
  if (!ReadMachineTime(LastConfigAcceptedValue, since) && !ReadMachineTime(StaleCountFromValue, since)) {
    WriteMachineValueOrTrace(StaleCountFromValue, plat::FormatUtc(now));
    return;
  }
  const int64_t elapsedDays = (now - since) / SecondsPerDay;
  int64_t reported = 0;
  if (elapsedDays < days ||
      (ReadMachineTime(LastStaleReportValue, reported) && now - reported < SecondsPerDay && now >= reported))
    return;
  const std::string count = std::to_string(elapsedDays);
  WriteTrace(TraceError, "No update configuration accepted for " + count + " days from " + configUrl);
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Error, EventUpdatesStale, {count, configUrl});
  WriteMachineValueOrTrace(LastStaleReportValue, plat::FormatUtc(now));
}
