#include "tools/Publish.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/Md5.h"
#include "update/PercentEncoding.h"
#include "update/ReleaseLine.h"
#include "update/TrustFiles.h"
#include "update/UpdatePaths.h"
#include "common/VersionText.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/PeVersion.h"
#include "platform/Text.h"
#include "tools/Ceremony.h"
#include "tools/ServedTree.h"

namespace {

bool IsVersionText(const std::string& v) {
  int parts = 1;
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digit;
}

// "4v3v001r00": four runs of digits with v, v and r between them.
bool IsDbVersionText(const std::string& v) {
  const char separators[] = {'v', 'v', 'r'};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t digits = v.find_first_not_of("0123456789", at);
    const size_t end = digits == std::string::npos ? v.size() : digits;
    if (end == at || end - at > 9) return false;
    at = end;
    if (part == 3) return at == v.size();
    if (at == v.size() || v[at] != separators[part]) return false;
    ++at;
  }
  return false;
}

// An absolute http:// or https:// address with a host, and nothing that could
// end a configuration field or line.
bool IsBaseUrl(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"http://", "https://"})
    if (url.compare(0, std::string(scheme).size(), scheme) == 0) rest = url.substr(std::string(scheme).size());
  if (rest.empty() || rest[0] == '/' || rest[0] == ':') return false;
  for (unsigned char c : url)
    if (c <= ' ' || c >= 0x7f || c == ';' || c == '"' || c == '?' || c == '#' || c == '\\') return false;
  return true;
}

constexpr int64_t Day = 24 * 60 * 60;

// The lines of a configuration's text, each with the place it begins at.
std::vector<std::pair<size_t, std::string>> LinesOf(const std::string& config) {
  std::vector<std::pair<size_t, std::string>> lines;
  size_t start = 0;
  while (start < config.size()) {
    size_t end = config.find_first_of("\r\n", start);
    if (end == std::string::npos) end = config.size();
    lines.emplace_back(start, config.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The entries of a configuration, in file order.
std::vector<TUpdateEntry> EntriesOf(const std::string& config) {
  std::vector<TUpdateEntry> entries;
  TUpdateEntry entry;
  for (const auto& line : LinesOf(config))
    if (ParseUpdateEntry(line.second, entry)) entries.push_back(entry);
  return entries;
}

// A relative path as the configuration writes it, with "\".
std::string BackslashPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The entry of entries for a relative path ("\" or "/", any case); nullptr: none.
const TUpdateEntry* EntryFor(const std::vector<TUpdateEntry>& entries, const std::string& path) {
  for (const TUpdateEntry& e : entries)
    if (plat::SameTextAscii(BackslashPath(e.RelativePath), BackslashPath(path))) return &e;
  return nullptr;
}

// The configurations kept in releases/, by serial (highest last).
using TKeptReleases = std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)>;
TKeptReleases KeptReleases(const std::string& folder) {
  TKeptReleases kept([](const std::string& a, const std::string& b) { return CompareReleaseSerials(a, b) < 0; });
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "*")) {
    std::string config;
    if (!e.IsDirectory && IsReleaseSerial(e.Name) && plat::ReadWholeFile(folder + plat::PathDelim + e.Name, config))
      kept[e.Name] = config;
  }
  return kept;
}

// The configuration in the output folder before this publish.
struct TLiveRelease {
  std::string Config;    // "" when there is none
  TReleaseLine Release;  // Serial "" when it has no release line
  std::vector<TUpdateEntry> Entries;
  bool HasRollout = false;
  TRolloutLine Rollout;
};

TLiveRelease ReadLiveRelease(const TServedTree& layout) {
  TLiveRelease live;
  if (!plat::ReadWholeFile(layout.ConfigFile, live.Config)) return TLiveRelease();
  if (!FindReleaseLine(live.Config, live.Release)) live.Release = TReleaseLine();
  live.Entries = EntriesOf(live.Config);
  live.HasRollout = FindRolloutLine(live.Config, live.Rollout);
  return live;
}

// The serial after serial: one more, as a whole number.
std::string SerialAfter(std::string serial) {
  for (size_t i = serial.size(); i-- > 0;) {
    if (serial[i] != '9') {
      ++serial[i];
      return serial;
    }
    serial[i] = '0';
  }
  return "1" + serial;
}

// The release line for options, or why there is none. Without a serial given,
// the clock's, or one above the highest the folder holds (live or kept) when
// the clock's is not above it: two publishes in one second get two serials.
bool MakeReleaseLine(const TPublishOptions& options, const TServedTree& layout, const TLiveRelease& live,
                     const TKeptReleases& kept, int64_t now, TReleaseLine& release, std::string& error) {
  std::string highest = live.Release.Serial;
  if (!kept.empty() && CompareReleaseSerials(kept.rbegin()->first, highest) > 0) highest = kept.rbegin()->first;
  release.Serial = options.Serial;
  if (release.Serial.empty()) {
    release.Serial = ReleaseSerialAt(now);
    if (!highest.empty() && CompareReleaseSerials(release.Serial, highest) <= 0) release.Serial = SerialAfter(highest);
  }
  if (!IsReleaseSerial(release.Serial)) {
    error = "Not a serial (up to 64 digits): " + release.Serial;
    return false;
  }
  if (ReleaseSerialFromTheFuture(release.Serial, now)) {
    error = "The serial " + release.Serial + " reads as a time more than a day ahead (after " +
            ReleaseSerialAt(now + Day) +
            "): services refuse it as from the future, and it would hold back every release serialled by the clock";
    return false;
  }
  const std::string& published = live.Release.Serial;
  if (!published.empty() && CompareReleaseSerials(release.Serial, published) <= 0) {
    error = "The serial " + release.Serial + " does not grow: " + layout.ConfigFile + " has " + published +
            " (--serial N gives a higher one)";
    return false;
  }
  if (options.ExpiresDays < 1 || options.ExpiresDays > 3650) {
    error = "Expiry out of range (1 to 3650 days): " + std::to_string(options.ExpiresDays);
    return false;
  }
  release.Expires = now + int64_t(options.ExpiresDays) * Day;
  release.Product = ReleaseProduct;
  return true;
}

// The files below files/ (as "files/..." with "/") a published configuration
// names: files/<md5>/<path> for an address of that form, else (a tree
// published in place) files/<path>.
void NamedFiles(const std::string& config, std::set<std::string>& named) {
  for (const TUpdateEntry& entry : EntriesOf(config)) {
    std::string relative = entry.RelativePath;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string addressed = "/files/" + entry.Md5 + "/";
    const size_t at = entry.Url.find(addressed);
    if (at != std::string::npos)
      named.insert("files/" + entry.Md5 + "/" + PercentDecode(entry.Url.substr(at + addressed.size())));
    else
      named.insert("files/" + relative);
  }
}

// Removes the folders below root (not root) that have become empty.
void RemoveEmptyFolders(const std::string& root) {
  for (const plat::TDirEntry& e : plat::ListFolder(root, "*")) {
    if (!e.IsDirectory) continue;
    const std::string folder = root + plat::PathDelim + e.Name;
    RemoveEmptyFolders(folder);
    if (plat::ListFolder(folder, "*").empty()) plat::RemoveFolder(folder);
  }
}

// Whether the options are of their form; why not in error.
bool CheckOptions(const TPublishOptions& options, std::string& error) {
  if (options.Renew) {
    if (!options.ReleaseFolder.empty() || !options.BaseUrl.empty() || !options.RequiredDbVersion.empty() ||
        !options.UnversionedVersion.empty() || options.PhaseDays || options.CanaryDay || !options.Withdrawals.empty()) {
      error =
          "--renew publishes the live configuration as it is, with a new serial and expiry: --release, --base-url, "
          "--db-version, --allow-unversioned, --phase-days, --canary-day and --withdraw do not go with it";
      return false;
    }
  } else if (!options.UnversionedVersion.empty() && !IsVersionText(options.UnversionedVersion)) {
    error = "Not a file version (four numbers joined by \".\"): " + options.UnversionedVersion;
    return false;
  } else if (!IsDbVersionText(options.RequiredDbVersion)) {
    error = "Not a database version (as 4v3v001r00): " + options.RequiredDbVersion;
    return false;
  } else if (!IsBaseUrl(options.BaseUrl)) {
    error = "Not an http:// or https:// base address: " + options.BaseUrl;
    return false;
  }
  if (options.Unsigned && !options.SignKeyFile.empty()) {
    error = "--unsigned and --sign-key exclude each other";
    return false;
  }
  if (!options.ExpectedKeyFiles.empty() && options.SignKeyFile.empty()) {
    error = "--expect-key needs --sign-key: a fleet that pins a key refuses an unsigned configuration";
    return false;
  }
  if (options.PhaseDays && (*options.PhaseDays < 0 || *options.PhaseDays > kMaxRolloutDays)) {
    error = "Roll-out out of range (0 to " + std::to_string(kMaxRolloutDays) +
            " days): " + std::to_string(*options.PhaseDays);
    return false;
  }
  if (options.Keep < 1) {
    error = "--keep must keep at least this release: " + std::to_string(options.Keep);
    return false;
  }
  for (const TPublishOptions::TWithdrawal& w : options.Withdrawals) {
    if (!IsMd5Text(w.Md5)) {
      error = "Not an MD5 digest (32 lower-case hexadecimal digits) to withdraw: " + w.Md5;
      return false;
    }
  }
  return true;
}

// A file of the release and its content-addressed place, "files/<md5>/<path>".
struct TCopy {
  std::string From, Served;
};

// The entries of every file below the release folder, sorted by path, and
// where each is copied; false with error when there is none, or a file
// cannot be named in the configuration, has no version or cannot be read.
bool DescribeReleaseFiles(const TPublishOptions& options, std::vector<TUpdateEntry>& files, std::vector<TCopy>& copies,
                          std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = plat::ToPath(options.ReleaseFolder);
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A link would publish what lies elsewhere, perhaps not meant for release.
    if (plat::IsLink(plat::FromPath(it->path()))) {
      error = "link in the release folder: " + it->path().lexically_relative(root).generic_u8string();
      return false;
    }
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  if (ec || paths.empty()) {
    error = "No files to publish in " + options.ReleaseFolder;
    return false;
  }
  std::sort(paths.begin(), paths.end());

  std::string base = options.BaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const fs::path& p : paths) {
    std::string relative = p.lexically_relative(root).generic_u8string();
    TUpdateEntry f;
    f.RequiredDbVersion = options.RequiredDbVersion;
    f.RelativePath = BackslashPath(relative);
    // Judged as the service reads the entry: every service would refuse it.
    std::string reason;
    if (IsReservedUpdatePath(f.RelativePath, &reason)) {
      error = "reserved path in the release folder: " + relative + " (" + reason + ")";
      return false;
    }
    if (relative.find_first_of(";\"\r\n") != std::string::npos || !IsSafeRelativePath(f.RelativePath)) {
      error = "File name unusable in the configuration: " + relative;
      return false;
    }
    uint16_t v[4];
    if (plat::ReadPeFileVersion(plat::FromPath(p), v)) {
      f.FileVersion =
          std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
    } else if (!options.UnversionedVersion.empty()) {
      f.FileVersion = options.UnversionedVersion;
    } else {
      error = "No version resource (use --allow-unversioned VERSION to publish it anyway): " + relative;
      return false;
    }
    f.Md5 = GetFileMD5(plat::FromPath(p));
    if (f.Md5.empty()) {
      error = "Cannot read " + relative;
      return false;
    }
    // A file's place names its content: what is served there never changes.
    f.Url = base + "/files/" + f.Md5 + "/" + PercentEncode(relative, "/");
    files.push_back(f);
    copies.push_back({plat::FromPath(p), "files/" + f.Md5 + "/" + relative});
  }
  return true;
}

// The withdrawal lines of options, their paths with "\"; false with error
// for a file the release does not offer, the digest it offers for the file
// (nothing would go back) or a digest no kept release offered for it (a
// mistyped digest would withdraw nothing, silently).
bool WithdrawLines(const TPublishOptions& options, const std::vector<TUpdateEntry>& files, const TLiveRelease& live,
                   const TKeptReleases& kept, std::vector<TWithdrawLine>& lines, std::string& error) {
  std::vector<std::string> configs{live.Config};
  std::string keptSerials;
  for (const auto& k : kept) {
    configs.push_back(k.second);
    keptSerials += (keptSerials.empty() ? "" : ", ") + k.first;
  }
  if (!live.Release.Serial.empty() && !kept.count(live.Release.Serial))
    keptSerials += (keptSerials.empty() ? "" : ", ") + live.Release.Serial;
  for (const TPublishOptions::TWithdrawal& w : options.Withdrawals) {
    const std::string path = BackslashPath(w.RelativePath);
    const TUpdateEntry* offered = EntryFor(files, path);
    if (!offered) {
      error = "Withdrawal of a file this release does not offer: " + w.RelativePath;
      return false;
    }
    if (offered->Md5 == w.Md5) {
      error = "Withdrawal of the file this release offers, " + path + " with MD5 " + w.Md5 +
              ": give the digest of the file to take back";
      return false;
    }
    const bool offeredBefore = std::any_of(configs.begin(), configs.end(), [&](const std::string& config) {
      const std::vector<TUpdateEntry> entries = EntriesOf(config);
      const TUpdateEntry* before = EntryFor(entries, path);
      return before && before->Md5 == w.Md5;
    });
    if (!offeredBefore) {
      error = "No kept release offered " + path + " with MD5 " + w.Md5 +
              " (kept releases: " + (keptSerials.empty() ? "none" : keptSerials) +
              "): check the digest; a service takes back only a file with exactly this digest";
      return false;
    }
    lines.push_back({path, w.Md5});
  }
  return true;
}

// Whether two releases offer the same files: the same paths with the same digests.
bool SameFiles(const std::vector<TUpdateEntry>& a, const std::vector<TUpdateEntry>& b) {
  const auto keys = [](const std::vector<TUpdateEntry>& entries) {
    std::vector<std::string> keys;
    for (const TUpdateEntry& e : entries) keys.push_back(plat::UpperAscii(BackslashPath(e.RelativePath)) + ";" + e.Md5);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  return keys(a) == keys(b);
}

// The roll-out a publish writes, and how it came about.
struct TRolloutPlan {
  bool HasLines = false;
  TRolloutLine Lines;
  std::string Origin;  // for the summary: "new", "kept from release ...", ...
};

std::string DaysText(int32_t days) { return std::to_string(days) + (days == 1 ? " day" : " days"); }

// The roll-out's schedule, for the summary.
std::string Schedule(const TRolloutLine& r) {
  std::string text;
  if (r.CanaryStart != 0)
    text = "a canary day from " + plat::FormatUtc(r.CanaryStart) + " for Rollout=early installations only, then ";
  text += DaysText(r.Days) + " from " + plat::FormatUtc(r.Start) + ", one group a day; every installation from " +
          plat::FormatUtc(RolloutReachesAll(r));
  if (!r.Id.empty()) text += "; groups drawn from roll-out " + r.Id;
  return text;
}

// The roll-out for a release of files, following the rules of
// TPublishOptions::PhaseDays; false with error for a publish that would end a
// roll-out under way unasked, or a canary day that cannot be.
bool PlanRollout(const TPublishOptions& options, const TLiveRelease& live, const std::vector<TUpdateEntry>& files,
                 const std::string& serial, int64_t now, TRolloutPlan& plan, std::string& error) {
  const TRolloutLine& before = live.Rollout;
  const bool underWay = live.HasRollout && now < RolloutReachesAll(before);
  const std::string liveName = "release " + (live.Release.Serial.empty() ? "?" : live.Release.Serial);
  const bool ends = !options.PhaseDays || *options.PhaseDays == 0;
  if (live.HasRollout && SameFiles(files, live.Entries) && !(options.PhaseDays && *options.PhaseDays == 0)) {
    if (options.CanaryDay && before.CanaryStart == 0) {
      error = "--canary-day begins a roll-out, and the roll-out of these files began " + plat::FormatUtc(before.Start) +
              " (" + liveName + ") without one";
      return false;
    }
    // The same roll-out: its start, groups and canary day stay; the days may change.
    plan.HasLines = true;
    plan.Lines = before;
    if (plan.Lines.Id.empty()) plan.Lines.Id = live.Release.Serial;
    if (options.PhaseDays) plan.Lines.Days = *options.PhaseDays;
    plan.Origin = "kept from " + liveName;
    if (plan.Lines.Days != before.Days)
      plan.Origin += ", " + std::to_string(before.Days) + " -> " + DaysText(plan.Lines.Days);
    return true;
  }
  if (options.CanaryDay && ends) {
    error = "--canary-day comes before a roll-out's groups: give --phase-days N as well";
    return false;
  }
  if (!options.PhaseDays && underWay) {
    error = "The live " + liveName + " is in a phased roll-out until " + plat::FormatUtc(RolloutReachesAll(before)) +
            ", and this release offers other files: without --phase-days it would reach every installation at once. "
            "Give --phase-days N for a roll-out of its own, or --phase-days 0 to offer it to every installation now";
    return false;
  }
  if (ends) {
    plan.Origin = underWay ? "none, the roll-out of " + liveName + " ends" : "none";
    return true;
  }
  plan.HasLines = true;
  plan.Lines.Days = *options.PhaseDays;
  plan.Lines.Id = serial;
  plan.Lines.Start = options.CanaryDay ? now + Day : now;
  if (options.CanaryDay) plan.Lines.CanaryStart = now;
  plan.Origin = underWay ? "new, in place of the roll-out of " + liveName : "new";
  return true;
}

// The configuration's text: the release line, the roll-out and withdrawal
// lines, then an entry per file.
std::string ComposeConfig(const TReleaseLine& release, const TRolloutPlan& rollout,
                          const std::vector<TWithdrawLine>& withdrawals, const std::vector<TUpdateEntry>& files) {
  std::string config = FormatReleaseLine(release) + "\r\n";
  if (rollout.HasLines) config += FormatRolloutLines(rollout.Lines) + "\r\n";
  for (const TWithdrawLine& w : withdrawals) config += FormatWithdrawLine(w) + "\r\n";
  for (const TUpdateEntry& f : files) config += FormatUpdateEntry(f) + "\r\n";
  return config;
}

// The live configuration with a new release line, its entries in files;
// false with error when there is none to renew, or a file it names is no
// longer served.
bool RenewConfig(const TServedTree& layout, const TLiveRelease& live, const TReleaseLine& release,
                 std::vector<TUpdateEntry>& files, std::string& config, std::string& error) {
  if (live.Config.empty()) {
    error = "Nothing to renew: no configuration in " + layout.ConfigFile + " (publish a release folder first)";
    return false;
  }
  const auto lines = LinesOf(live.Config);
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::pair<size_t, std::string>& l) {
    return l.second.compare(0, 9, "#release;") == 0;
  });
  if (live.Release.Serial.empty() || line == lines.end()) {
    error = layout.ConfigFile + " has no release line to renew: publish its release folder again";
    return false;
  }
  config = live.Config.substr(0, line->first) + FormatReleaseLine(release) +
           live.Config.substr(line->first + line->second.size());
  files = live.Entries;
  std::set<std::string> named;
  NamedFiles(config, named);
  for (const std::string& f : named) {
    if (!plat::FileExists(layout.Out + f)) {
      error = "Cannot renew: " + f + ", which the configuration names, is missing in " + layout.Out +
              " (publish the release folder again)";
      return false;
    }
  }
  return true;
}

// What a signed publish writes beside the configuration; all empty unsigned.
struct TSignedFiles {
  std::string Signature;  // config.sig
  std::string Timestamp, TimestampSignature;
  std::string KeyFingerprint;  // the signing key's SHA-256
};

// Whether the signing key (whose SHA-256 is fingerprint) is one the fleet
// pins, by the options' expected keys; true when none are given.
bool CheckExpectedKey(const TPublishOptions& options, const std::string& fingerprint, std::string& error) {
  if (options.ExpectedKeyFiles.empty()) return true;
  std::string pinned;
  for (const std::string& file : options.ExpectedKeyFiles) {
    std::string pem;
    const std::string expected = plat::ReadWholeFile(file, pem) ? plat::PublicKeyFingerprint(pem) : std::string();
    if (expected.empty()) {
      error = "Not a public key (--expect-key): " + file;
      return false;
    }
    if (expected == fingerprint) return true;
    pinned += (pinned.empty() ? "" : ", ") + file + " SHA-256 " + expected;
  }
  error = "The signing key " + options.SignKeyFile + " (SHA-256 " + fingerprint + ") is not a key the fleet pins (" +
          pinned + "): services would refuse the configuration";
  return false;
}

// The configuration's signature and timestamp with the options' key, when it
// is one the fleet pins (ExpectedKeyFiles) and the folder's keys file (if
// any) names in force.
bool SignConfig(const TPublishOptions& options, const TServedTree& tree, const std::string& config, int64_t now,
                TSignedFiles& signedFiles, std::string& error) {
  if (options.SignKeyFile.empty()) return true;
  return SignWithKeyFile(options.SignKeyFile, config, signedFiles.Signature, error) &&
         SigningKeyFingerprint(options.SignKeyFile, signedFiles.KeyFingerprint, error) &&
         CheckExpectedKey(options, signedFiles.KeyFingerprint, error) &&
         CheckReleaseKeyInForce(tree, options.SignKeyFile, config, signedFiles.Signature, now, error) &&
         MakeTimestamp(config, options.SignKeyFile, options.TimestampDays, now, signedFiles.Timestamp,
                       signedFiles.TimestampSignature, error);
}

// The summary of a publish: the release, its roll-out, each file against the
// live release, the withdrawals and the signing key.
std::vector<std::string> Summarize(const TReleaseLine& release, const TLiveRelease& live, const TRolloutPlan& rollout,
                                   const std::vector<TUpdateEntry>& files, const std::string& config,
                                   const std::string& keyFingerprint, int64_t now) {
  std::vector<std::string> summary;
  summary.push_back("Release " + release.Serial + ", expires " + plat::FormatUtc(release.Expires) + " (in " +
                    DaysText(static_cast<int32_t>((release.Expires - now) / Day)) + "); the live release was " +
                    (live.Release.Serial.empty() ? "none" : live.Release.Serial));
  summary.push_back(
      "Roll-out: " + rollout.Origin +
      (rollout.HasLines ? ": " + Schedule(rollout.Lines) : ": every installation takes the release at its next check"));
  summary.push_back("Files (the live release -> this one):");
  for (const TUpdateEntry& f : files) {
    const TUpdateEntry* before = EntryFor(live.Entries, f.RelativePath);
    if (!before)
      summary.push_back("  " + f.RelativePath + ": new, " + f.FileVersion);
    else if (before->Md5 == f.Md5)
      summary.push_back("  " + f.RelativePath + ": " + f.FileVersion + ", unchanged");
    else
      summary.push_back("  " + f.RelativePath + ": " + before->FileVersion + " -> " + f.FileVersion);
  }
  for (const TUpdateEntry& e : live.Entries)
    if (!EntryFor(files, e.RelativePath))
      summary.push_back("  " + e.RelativePath + ": " + e.FileVersion + " -> no longer offered (installed copies stay)");
  for (const TWithdrawLine& w : FindWithdrawLines(config))
    summary.push_back("Withdrawn: " + w.RelativePath + " with MD5 " + w.Md5);
  if (keyFingerprint.empty()) {
    summary.push_back("Unsigned: a service with a pinned key refuses it");
  } else {
    summary.push_back("Signing key (KARVOService.exe /STATUS lists the keys a service pins):");
    summary.push_back("    SHA-256: " + keyFingerprint);
  }
  return summary;
}

// The quiet mistakes among the files: a version going down without a
// withdrawal (installed copies stay as they are), a changed file that keeps
// its version (no installation takes it).
std::vector<std::string> Warnings(const TLiveRelease& live, const std::vector<TUpdateEntry>& files,
                                  const std::string& config) {
  std::vector<std::string> warnings;
  const std::vector<TWithdrawLine> withdrawn = FindWithdrawLines(config);
  for (const TUpdateEntry& f : files) {
    const TUpdateEntry* before = EntryFor(live.Entries, f.RelativePath);
    if (!before || before->Md5 == f.Md5) continue;
    const bool withdraws = std::any_of(withdrawn.begin(), withdrawn.end(), [&](const TWithdrawLine& w) {
      return plat::SameTextAscii(w.RelativePath, BackslashPath(f.RelativePath));
    });
    if (IsNewerVersion(before->FileVersion, f.FileVersion) && !withdraws)
      warnings.push_back(f.RelativePath + " goes down from " + before->FileVersion + " to " + f.FileVersion +
                         ": installations that have " + before->FileVersion + " keep it; --withdraw '" +
                         f.RelativePath + ":" + before->Md5 + "' takes it back");
    else if (before->FileVersion == f.FileVersion)
      warnings.push_back(f.RelativePath + " changes but keeps its version " + f.FileVersion +
                         ": installations that have that version do not take it");
  }
  return warnings;
}

// What a publish changes in the output folder.
struct TPublishPlan {
  std::vector<const TCopy*> Added;  // files not yet at their place
  bool KeepLive = false;            // the live release joins releases/
  std::string LiveSerial, LiveConfig;
  std::vector<std::string> Stale;    // below files/, named by no kept release
  std::vector<std::string> Dropped;  // releases whose files go
  TPublishChanges Changes;           // the same, for a person
};

// Which releases keep their files: this one and the newest before it. The
// live configuration counts as kept even when it was published in place,
// before releases/ existed.
TPublishPlan PlanPublish(const TServedTree& layout, int32_t keep, TKeptReleases kept, const TLiveRelease& live,
                         const std::string& config, const TReleaseLine& release, const std::vector<TCopy>& copies,
                         bool signs) {
  namespace fs = std::filesystem;
  TPublishPlan plan;
  const bool liveUnkept = !live.Release.Serial.empty() && !kept.count(live.Release.Serial);
  plan.LiveSerial = live.Release.Serial;
  plan.LiveConfig = live.Config;
  if (liveUnkept) kept.emplace(live.Release.Serial, live.Config);
  while (kept.size() > static_cast<size_t>(keep - 1)) {
    plan.Dropped.push_back(kept.begin()->first);
    kept.erase(kept.begin());
  }
  std::set<std::string> named;
  NamedFiles(config, named);
  for (const auto& k : kept) NamedFiles(k.second, named);
  std::error_code ec;
  const fs::path filesRoot = plat::ToPath(layout.Out + "files");
  for (fs::recursive_directory_iterator it(filesRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string served = "files/" + it->path().lexically_relative(filesRoot).generic_u8string();
    if (!it->is_directory() && !named.count(served)) plan.Stale.push_back(served);
  }
  std::sort(plan.Stale.begin(), plan.Stale.end());

  for (const TCopy& c : copies) {
    if (plat::FileExists(layout.Out + c.Served) && GetFileMD5(layout.Out + c.Served) == GetFileMD5(c.From)) continue;
    plan.Added.push_back(&c);
    plan.Changes.push_back("add " + c.Served);
  }
  // The live release, published before releases/ was kept, joins them.
  plan.KeepLive =
      liveUnkept && std::find(plan.Dropped.begin(), plan.Dropped.end(), plan.LiveSerial) == plan.Dropped.end();
  if (plan.KeepLive) plan.Changes.push_back("write releases/" + plan.LiveSerial);
  plan.Changes.push_back("write releases/" + release.Serial);
  plan.Changes.push_back("write " + layout.ServedConfig + " (release " + release.Serial + ")");
  if (signs) {
    plan.Changes.push_back("write " + layout.ServedConfig + kSignatureSuffix);
    plan.Changes.push_back("write " + layout.ServedConfig.substr(0, layout.ServedConfig.rfind('/') + 1) +
                           kTimestampFileName);
  } else if (plat::FileExists(layout.SignatureFile))
    plan.Changes.push_back("remove " + layout.ServedConfig + kSignatureSuffix);
  for (const std::string& f : plan.Stale) plan.Changes.push_back("remove " + f);
  for (const std::string& serial : plan.Dropped)
    if (!liveUnkept || serial != plan.LiveSerial) plan.Changes.push_back("remove releases/" + serial);
  return plan;
}

// Carries the plan out: the files first, then the kept releases, the
// configuration and its signature last, then the clean-up.
bool ApplyPlan(const TServedTree& layout, const TPublishPlan& plan, const TReleaseLine& release,
               const std::string& config, const TSignedFiles& signedFiles, std::string& error) {
  const std::string& signature = signedFiles.Signature;
  for (const TCopy* c : plan.Added) {
    std::string bytes;
    if (!plat::ReadWholeFile(c->From, bytes) || !WriteByRename(layout.Out + c->Served, bytes)) {
      error = "Cannot copy " + c->From + " to " + layout.Out + c->Served;
      return false;
    }
  }
  const std::string releases = layout.ReleasesFolder + plat::PathDelim;
  const bool liveKept = !plan.KeepLive || WriteByRename(releases + plan.LiveSerial, plan.LiveConfig);
  if (!liveKept || !WriteByRename(releases + release.Serial, config)) {
    error = "Cannot keep the release in " + layout.ReleasesFolder;
    return false;
  }
  // The configuration and its signature come last: a service sees the old
  // release or the new one, with all of its files in place.
  if (signature.empty() && plat::FileExists(layout.SignatureFile) && !plat::RemoveFile(layout.SignatureFile)) {
    error = "Cannot remove the old " + layout.SignatureFile;
    return false;
  }
  if (!WriteByRename(layout.ConfigFile, config)) {
    error = "Cannot write the configuration in " + layout.ConfigFolder;
    return false;
  }
  if (!signature.empty() && !WriteByRename(layout.SignatureFile, signature)) {
    error = "Cannot write " + layout.SignatureFile;
    return false;
  }
  // The timestamp right after: the release is fresh at once.
  const std::string timestamp = layout.Beside(kTimestampFileName);
  if (!signedFiles.Timestamp.empty() &&
      (!WriteByRename(timestamp, signedFiles.Timestamp) ||
       !WriteByRename(timestamp + kSignatureSuffix, signedFiles.TimestampSignature))) {
    error = "Cannot write " + timestamp;
    return false;
  }
  for (const std::string& f : plan.Stale) plat::RemoveFile(layout.Out + f);
  RemoveEmptyFolders(layout.Out + "files");
  for (const std::string& serial : plan.Dropped) plat::RemoveFile(releases + serial);
  return true;
}

}  // namespace

bool Publish(const TPublishOptions& options, std::vector<TUpdateEntry>& files, std::string& error,
             TPublishReport* report) {
  files.clear();
  if (!CheckOptions(options, error)) return false;
  const TServedTree layout(options.OutputFolder);
  if (options.SignKeyFile.empty() && !options.Unsigned && plat::FileExists(layout.SignatureFile)) {
    error = "The published configuration is signed (" + layout.SignatureFile +
            "): give --sign-key, or --unsigned to publish without a signature";
    return false;
  }
  const int64_t now = plat::Clock().UtcSeconds();
  const TLiveRelease live = ReadLiveRelease(layout);
  const TKeptReleases kept = KeptReleases(layout.ReleasesFolder);
  TReleaseLine release;
  std::vector<TCopy> copies;
  std::string config;
  TRolloutPlan rollout;
  if (!MakeReleaseLine(options, layout, live, kept, now, release, error)) return false;
  if (options.Renew) {
    if (!RenewConfig(layout, live, release, files, config, error)) return false;
    rollout.HasLines = live.HasRollout;
    rollout.Lines = live.Rollout;
    rollout.Origin = live.HasRollout ? "kept as published" : "none";
  } else {
    std::vector<TWithdrawLine> withdrawals;
    if (!DescribeReleaseFiles(options, files, copies, error) ||
        !WithdrawLines(options, files, live, kept, withdrawals, error) ||
        !PlanRollout(options, live, files, release.Serial, now, rollout, error))
      return false;
    config = ComposeConfig(release, rollout, withdrawals, files);
  }
  TSignedFiles signedFiles;
  if (!SignConfig(options, layout, config, now, signedFiles, error)) return false;
  const TPublishPlan plan =
      PlanPublish(layout, options.Keep, kept, live, config, release, copies, !signedFiles.Signature.empty());
  if (report) {
    report->Summary = Summarize(release, live, rollout, files, config, signedFiles.KeyFingerprint, now);
    report->Warnings = Warnings(live, files, config);
    report->Changes = plan.Changes;
  }
  if (options.DryRun) return true;
  return ApplyPlan(layout, plan, release, config, signedFiles, error);
}
