#include "service/UpdateSignature.h"

#include "common/Events.h"
#include "update/ReleaseLine.h"
#include "common/ServerSettings.h"
#include "update/TrustFiles.h"
#include "update/UpdateConfig.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "trace/XYTrace.h"

namespace {

constexpr int64_t SecondsPerDay = 24 * 60 * 60;
const char* const kNotFresh = "Update configuration refused, not fresh";
// Root sets followed in one check: a chain longer than this goes on at the next.
constexpr int MaxRootStepsPerCheck = 8;

void WriteMachineValueOrTrace(const std::string& name, const std::string& value) {
  if (!plat::WriteMachineValue(name, value))
    WriteTrace(TraceError, "Could not record the update state " + name + "=" + value);
}

// A time kept as a machine value; false when there is none.
bool ReadMachineTime(const char* name, int64_t& seconds) {
  std::string text;
  return plat::ReadMachineValue(name, text) && plat::ParseUtc(text, seconds);
}

std::string KeyValueName(const char* prefix, const TTrustKey& key) { return TrustValueName(prefix, key.Fingerprint); }

// Whether a digest is the one kept under name: bytes accepted before.
bool AcceptedBefore(const std::string& name, const std::string& digest) {
  std::string kept;
  return !digest.empty() && plat::ReadMachineValue(name, kept) && kept == digest;
}

std::vector<TTrustKey> KeysOf(const std::vector<std::string>& pems) {
  std::vector<TTrustKey> keys;
  for (const std::string& pem : pems) {
    TTrustKey key;
    if (TrustKeyFromPem(pem, key)) keys.push_back(key);
  }
  return keys;
}

// The files beside the configuration, each downloaded whole into one
// temporary file and read from it once.
class TTrustFetch {
 public:
  TTrustFetch(const std::string& configUrl, const std::string& file, const TUpdateDownload& download)
      : FBase(configUrl.substr(0, configUrl.rfind('/') + 1)), FFile(file), FDownload(download) {}
  // The file's bytes; false when none arrived (also when it is empty).
  // unchanged, when given: the server answered that they are the kept ones.
  bool Get(const std::string& name, std::string& bytes, bool* unchanged = nullptr) const {
    TDownloadLimits limits;
    limits.MaxBytes = kMaxTrustFileBytes;
    limits.DeadlineMs = kConfigDeadlineMs;
    TDownloadLimit limit = TDownloadLimit::None;
    bool kept = false;
    const bool usable =
        FDownload(FBase + name, FFile, limits, limit, kept) && plat::ReadWholeFile(FFile, bytes) && !bytes.empty();
    plat::RemoveFile(FFile);
    if (unchanged) *unchanged = usable && kept;
    return usable;
  }

 private:
  const std::string FBase, FFile;
  const TUpdateDownload& FDownload;
};

// What this machine trusts: the root set in force and the release keys.
struct TTrust {
  bool Rooted = false;  // root keys pinned: a keys file and a timestamp are needed
  TRootSet Root;
  std::vector<TTrustKey> Pinned;       // pinned release keys, each its own root
  std::vector<TTrustKey> ReleaseKeys;  // pinned ones and those of the keys file in force
};

// The root set built in: the root keys, or else the pinned release keys, any one of which suffices.
TRootSet BuiltInRoot(const TTrust& trust) {
  TRootSet root;
  root.Version = 1;
  root.Product = ReleaseProduct;
  root.Keys = trust.Rooted ? KeysOf(PinnedRootKeys()) : trust.Pinned;
  root.Threshold = trust.Rooted ? PinnedRootThreshold() : 1;
  return root;
}

// The highest root set followed before, where it is above the one built in.
TRootSet CurrentRoot(const TTrust& trust) {
  TRootSet builtIn = BuiltInRoot(trust), kept;
  std::string text, error;
  if (plat::ReadMachineValue(kTrustedRootValue, text) && ParseRootSet(text, kept, error) &&
      kept.Product == ReleaseProduct && kept.Version > builtIn.Version)
    return kept;
  return builtIn;
}

// Follows root.<n+1>, root.<n+2> ... while each is signed by the threshold of
// the set before it and by its own; the first missing one ends the walk.
void FollowRootChain(TRootSet& root, const TTrustFetch& fetch) {
  for (int step = 0; step < MaxRootStepsPerCheck; ++step) {
    const std::string name = RootFileName(root.Version + 1);
    std::string text, signatures, error;
    if (!fetch.Get(name, text)) return;
    fetch.Get(name + kSignatureSuffix, signatures);
    TRootSet next;
    std::string why;
    if (!ParseRootSet(text, next, error))
      why = "not of its form: " + error;
    else if (next.Version != root.Version + 1)
      why = "its version is not " + std::to_string(root.Version + 1);
    else if (next.Product != ReleaseProduct)
      why = "for another product";
    else if (!RootSetFollows(root, next, text, signatures))
      why = "not signed by the root set it follows and by its own";
    if (!why.empty()) {
      WriteTrace(TraceError, "Update root refused, " + name + " " + why);
      return;
    }
    WriteMachineValueOrTrace(kTrustedRootValue, text);
    WriteTrace(TraceProgress, "Update root set " + std::to_string(next.Version) + " in force");
    root = next;
  }
}

// The release keys in force by the keys file: none when there is none, or it is refused.
std::vector<TTrustKey> KeysFileKeys(const TRootSet& root, const TTrustFetch& fetch, int64_t now) {
  std::string text, signatures, error;
  bool keysKept = false, signaturesKept = false;
  if (!fetch.Get(kKeysFileName, text, &keysKept)) return {};
  fetch.Get(std::string(kKeysFileName) + kSignatureSuffix, signatures, &signaturesKept);
  const std::string digest = plat::Sha256Hex(text);
  const bool acceptedBefore = keysKept && signaturesKept && AcceptedBefore(kAcceptedKeysDigestValue, digest);
  TKeysFile keys;
  std::string why;
  std::string kept;
  int64_t highest = 0;
  const bool known = plat::ReadMachineValue(kHighestKeysVersionValue, kept) && !kept.empty() &&
                     kept.find_first_not_of("0123456789") == std::string::npos && kept.size() <= 18;
  if (known) highest = std::stoll(kept);
  if (!ParseKeysFile(text, keys, error))
    why = "not of its form: " + error;
  else if (keys.Product != ReleaseProduct)
    why = "for another product";
  else if (!acceptedBefore && !SignedByRootSet(text, signatures, root))
    why = "not signed by the root keys";
  else if (known && keys.Version < highest)
    why = "older than the ones accepted before";
  else if (keys.Expires <= now)
    why = "expired";
  if (!why.empty()) {
    WriteTrace(TraceError, "Update keys refused, " + why);
    return {};
  }
  if (!known || keys.Version > highest)
    WriteMachineValueOrTrace(kHighestKeysVersionValue, std::to_string(keys.Version));
  if (!acceptedBefore) {
    // Other keys in force: what they had vouched for is checked anew.
    plat::RemoveMachineValue(kAcceptedTimestampDigestValue);
    WriteMachineValueOrTrace(kAcceptedKeysDigestValue, digest);
  }
  return ReleaseKeysInForce(keys, now);
}

// Before serials were kept per key, one was kept for every key: a pinned key
// starts from it, unless it lies in the future.
void CarryOverSerial(const TTrust& trust, int64_t now) {
  const std::string old = HighestAcceptedReleaseSerial();
  if (old.empty() || ReleaseSerialFromTheFuture(old, now)) return;
  for (const TTrustKey& key : trust.Pinned) {
    std::string kept;
    if (!plat::ReadMachineValue(KeyValueName(kKeySerialPrefix, key), kept))
      WriteMachineValueOrTrace(KeyValueName(kKeySerialPrefix, key), old);
  }
}

// What the build pins: root keys or not, and the release keys.
TTrust PinnedTrust() {
  TTrust trust;
  trust.Rooted = !PinnedRootKeys().empty();
  trust.Pinned = KeysOf(PinnedUpdateKeys());
  return trust;
}

TTrust LoadTrust(const TTrustFetch& fetch, int64_t now) {
  TTrust trust = PinnedTrust();
  CarryOverSerial(trust, now);
  trust.Root = CurrentRoot(trust);
  FollowRootChain(trust.Root, fetch);
  trust.ReleaseKeys = trust.Pinned;
  for (const TTrustKey& key : KeysFileKeys(trust.Root, fetch, now)) trust.ReleaseKeys.push_back(key);
  return trust;
}

// Why a signed configuration's release line is refused; nullptr: it is taken.
const char* ReleaseRefusal(const std::string& config, const std::string& digest, const TTrustKey& signer, int64_t now,
                           TReleaseLine& release) {
  if (!FindReleaseLine(config, release)) return "Update configuration refused, no release line";
  if (release.Product != ReleaseProduct) return "Update configuration refused, for another product";
  if (release.Expires <= now) return "Update configuration refused, expired";
  if (ReleaseSerialFromTheFuture(release.Serial, now)) return "Update configuration refused, from the future";
  std::string highest, accepted;
  if (plat::ReadMachineValue(KeyValueName(kKeySerialPrefix, signer), highest) && IsReleaseSerial(highest)) {
    const int order = CompareReleaseSerials(release.Serial, highest);
    if (order < 0) return "Update configuration refused, older than the one accepted before";
    if (order == 0 && plat::ReadMachineValue(KeyValueName(kKeyDigestPrefix, signer), accepted) && !accepted.empty() &&
        accepted != digest)
      return "Update configuration refused, changed under the same serial";
  }
  return nullptr;
}

// The release key in force that had these very configuration bytes accepted; nullptr: none.
const TTrustKey* KeyThatAccepted(const std::string& digest, const std::vector<TTrustKey>& keys) {
  for (const TTrustKey& key : keys)
    if (AcceptedBefore(KeyValueName(kKeyDigestPrefix, key), digest)) return &key;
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

// Whether the configuration's timestamp vouches for these very bytes until now.
bool Fresh(const std::string& digest, const TTrust& trust, const TTrustFetch& fetch, int64_t now) {
  std::string text, signature, error;
  bool textKept = false, signatureKept = false;
  TTimestampFile timestamp;
  if (!fetch.Get(kTimestampFileName, text, &textKept) ||
      !fetch.Get(std::string(kTimestampFileName) + kSignatureSuffix, signature, &signatureKept) ||
      !ParseTimestampFile(text, timestamp, error) || timestamp.Product != ReleaseProduct ||
      timestamp.ConfigDigest != digest || timestamp.Expires <= now)
    return false;
  // Signed by a key in force: checked again unless these very bytes were, under the same keys.
  const std::string textDigest = plat::Sha256Hex(text);
  if (textKept && signatureKept && AcceptedBefore(kAcceptedTimestampDigestValue, textDigest)) return true;
  if (!FindSigner(text, signature, trust.ReleaseKeys)) return false;
  WriteMachineValueOrTrace(kAcceptedTimestampDigestValue, textDigest);
  return true;
}

}  // namespace

std::string TrustValueName(const char* prefix, const std::string& fingerprint) {
  return prefix + fingerprint.substr(0, 16);
}

TRootSet RootSetInForce() { return CurrentRoot(PinnedTrust()); }

bool UpdateKeysPinned() { return !PinnedUpdateKeys().empty() || !PinnedRootKeys().empty(); }

bool AcceptUpdateConfig(const std::string& config, bool configUnchanged, const std::string& configUrl,
                        const std::string& signatureFile, const TUpdateDownload& download,
                        const std::function<bool()>& cancelled, std::string* refusal) {
  const bool keyed = UpdateKeysPinned();
  const int64_t now = plat::Clock().UtcSeconds();
  const std::string digest = keyed ? plat::Sha256Hex(config) : std::string();
  const TTrustKey* signer = nullptr;
  TTrust trust;
  TReleaseLine release;
  std::string why;
  if (keyed) {
    const TTrustFetch fetch(configUrl, signatureFile, download);
    std::string signature;
    bool signatureKept = false;
    if (!fetch.Get(configUrl.substr(configUrl.rfind('/') + 1) + kSignatureSuffix, signature, &signatureKept)) {
      why = "Update configuration refused, no signature";
    } else {
      trust = LoadTrust(fetch, now);
      if (configUnchanged && signatureKept) signer = KeyThatAccepted(digest, trust.ReleaseKeys);
      if (!signer) signer = FindSigner(config, signature, trust.ReleaseKeys);
      if (!signer)
        why = "Update configuration refused, signature not valid";
      else if (const char* releaseRefusal = ReleaseRefusal(config, digest, *signer, now, release))
        why = releaseRefusal;
      else if (trust.Rooted && !Fresh(digest, trust, fetch, now))
        why = kNotFresh;
    }
  }
  // A configuration that is not fresh is reported once, until one is taken.
  std::string reported;
  const bool notFresh = why == kNotFresh;
  if (notFresh && !cancelled() && !plat::ReadMachineValue(kNotFreshReportedValue, reported)) {
    plat::WriteEvent(ServiceEventSource, plat::TEventType::Error, EventUpdatesNotFresh, {configUrl});
    WriteMachineValueOrTrace(kNotFreshReportedValue, plat::FormatUtc(now));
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
  if (keyed) {
    WriteMachineValueOrTrace(KeyValueName(kKeySerialPrefix, *signer), release.Serial);
    WriteMachineValueOrTrace(KeyValueName(kKeyDigestPrefix, *signer), digest);
    WriteMachineValueOrTrace(HighestReleaseSerialValue, release.Serial);
    plat::RemoveMachineValue(kNotFreshReportedValue);
  }
  WriteMachineValueOrTrace(LastConfigAcceptedValue, plat::FormatUtc(plat::Clock().UtcSeconds()));
  return true;
}

void ReportStaleUpdateConfig(const std::string& configUrl) {
  const int32_t days = ReadServerIniNumber(kUpdateSection, kStaleDaysKey, kDefaultStaleDays, 0);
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
