#include "tools/Publish.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/Md5.h"
#include "common/PercentEncoding.h"
#include "common/ReleaseLine.h"
#include "common/TrustFiles.h"
#include "common/UpdatePaths.h"
#include "platform/Clock.h"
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

// The serial of the release line in the configuration already published, if any.
std::string PublishedSerial(const std::string& configFile) {
  std::string config;
  TReleaseLine release;
  return plat::ReadWholeFile(configFile, config) && FindReleaseLine(config, release) ? release.Serial : std::string();
}

// The release line for options, or why there is none.
bool MakeReleaseLine(const TPublishOptions& options, const std::string& configFile, TReleaseLine& release,
                     std::string& error) {
  const int64_t now = plat::Clock().UtcSeconds();
  release.Serial = options.Serial.empty() ? ReleaseSerialAt(now) : options.Serial;
  if (!IsReleaseSerial(release.Serial)) {
    error = "Not a serial (up to 64 digits): " + release.Serial;
    return false;
  }
  if (ReleaseSerialFromTheFuture(release.Serial, now)) {
    error = "The serial " + release.Serial + " reads as a time more than a day ahead (after " +
            ReleaseSerialAt(now + 24 * 60 * 60) +
            "): services refuse it as from the future, and it would hold back every release serialled by the clock";
    return false;
  }
  const std::string published = PublishedSerial(configFile);
  if (!published.empty() && CompareReleaseSerials(release.Serial, published) <= 0) {
    error = "The serial " + release.Serial + " does not grow: " + configFile + " has " + published +
            " (--serial N gives a higher one)";
    return false;
  }
  if (options.ExpiresDays < 1 || options.ExpiresDays > 3650) {
    error = "Expiry out of range (1 to 3650 days): " + std::to_string(options.ExpiresDays);
    return false;
  }
  release.Expires = now + int64_t(options.ExpiresDays) * 24 * 60 * 60;
  release.Product = ReleaseProduct;
  return true;
}

// The files below files/ (as "files/..." with "/") a published configuration
// names: files/<md5>/<path> for an address of that form, else (a tree
// published in place) files/<path>.
void NamedFiles(const std::string& config, std::set<std::string>& named) {
  size_t start = 0;
  while (start < config.size()) {
    size_t end = config.find_first_of("\r\n", start);
    if (end == std::string::npos) end = config.size();
    TUpdateEntry entry;
    const bool isEntry = ParseUpdateEntry(config.substr(start, end - start), entry);
    start = end + 1;
    if (!isEntry) continue;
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

// The configurations kept in releases/, by serial (highest last).
std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)> KeptReleases(
    const std::string& folder) {
  std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)> kept(
      [](const std::string& a, const std::string& b) { return CompareReleaseSerials(a, b) < 0; });
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "*")) {
    std::string config;
    if (!e.IsDirectory && IsReleaseSerial(e.Name) && plat::ReadWholeFile(folder + plat::PathDelim + e.Name, config))
      kept[e.Name] = config;
  }
  return kept;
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
  if (!options.UnversionedVersion.empty() && !IsVersionText(options.UnversionedVersion)) {
    error = "Not a file version (four numbers joined by \".\"): " + options.UnversionedVersion;
    return false;
  }
  if (!IsDbVersionText(options.RequiredDbVersion)) {
    error = "Not a database version (as 4v3v001r00): " + options.RequiredDbVersion;
    return false;
  }
  if (!IsBaseUrl(options.BaseUrl)) {
    error = "Not an http:// or https:// base address: " + options.BaseUrl;
    return false;
  }
  if (options.Unsigned && !options.SignKeyFile.empty()) {
    error = "--unsigned and --sign-key exclude each other";
    return false;
  }
  if (options.PhaseDays < 0 || options.PhaseDays > MaxRolloutDays) {
    error = "Roll-out out of range (0 to " + std::to_string(MaxRolloutDays) +
            " days): " + std::to_string(options.PhaseDays);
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
    f.RelativePath = relative;
    std::replace(f.RelativePath.begin(), f.RelativePath.end(), '/', '\\');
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

// The configuration's text: the release line, the roll-out and withdrawal
// lines, then an entry per file; false with error for a withdrawal of a file
// the release does not offer.
bool ComposeConfig(const TPublishOptions& options, const TReleaseLine& release, const std::vector<TUpdateEntry>& files,
                   std::string& config, std::string& error) {
  config = FormatReleaseLine(release) + "\r\n";
  if (options.PhaseDays > 0) config += FormatRolloutLines({plat::Clock().UtcSeconds(), options.PhaseDays, "", 0}) + "\r\n";
  for (const TPublishOptions::TWithdrawal& w : options.Withdrawals) {
    std::string path = w.RelativePath;
    std::replace(path.begin(), path.end(), '/', '\\');
    const bool listed = std::any_of(files.begin(), files.end(),
                                    [&](const TUpdateEntry& f) { return plat::SameTextAscii(f.RelativePath, path); });
    if (!listed) {
      error = "Withdrawal of a file this release does not offer: " + w.RelativePath;
      return false;
    }
    config += FormatWithdrawLine({path, w.Md5}) + "\r\n";
  }
  for (const TUpdateEntry& f : files) config += FormatUpdateEntry(f) + "\r\n";
  return true;
}

// What a signed publish writes beside the configuration; all empty unsigned.
struct TSignedFiles {
  std::string Signature;  // config.sig
  std::string Timestamp, TimestampSignature;
};

// The configuration's signature and timestamp with the options' key, when it
// is one the folder's keys file (if any) names in force.
bool SignConfig(const TPublishOptions& options, const TServedTree& tree, const std::string& config,
                TSignedFiles& signedFiles, std::string& error) {
  if (options.SignKeyFile.empty()) return true;
  const int64_t now = plat::Clock().UtcSeconds();
  return SignWithKeyFile(options.SignKeyFile, config, signedFiles.Signature, error) &&
         CheckReleaseKeyInForce(tree, options.SignKeyFile, config, signedFiles.Signature, now, error) &&
         MakeTimestamp(config, options.SignKeyFile, options.TimestampDays, now, signedFiles.Timestamp,
                       signedFiles.TimestampSignature, error);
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
TPublishPlan PlanPublish(const TServedTree& layout, int32_t keep, const std::string& config,
                         const TReleaseLine& release, const std::vector<TCopy>& copies, bool signs) {
  namespace fs = std::filesystem;
  TPublishPlan plan;
  auto kept = KeptReleases(layout.ReleasesFolder);
  TReleaseLine live;
  const bool liveUnkept = plat::ReadWholeFile(layout.ConfigFile, plan.LiveConfig) &&
                          FindReleaseLine(plan.LiveConfig, live) && !kept.count(live.Serial);
  plan.LiveSerial = live.Serial;
  if (liveUnkept) kept.emplace(live.Serial, plan.LiveConfig);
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
  plan.KeepLive = liveUnkept && std::find(plan.Dropped.begin(), plan.Dropped.end(), live.Serial) == plan.Dropped.end();
  if (plan.KeepLive) plan.Changes.push_back("write releases/" + live.Serial);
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
    if (!liveUnkept || serial != live.Serial) plan.Changes.push_back("remove releases/" + serial);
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
             TPublishChanges* changes) {
  files.clear();
  if (!CheckOptions(options, error)) return false;
  const TServedTree layout(options.OutputFolder);
  if (options.SignKeyFile.empty() && !options.Unsigned && plat::FileExists(layout.SignatureFile)) {
    error = "The published configuration is signed (" + layout.SignatureFile +
            "): give --sign-key, or --unsigned to publish without a signature";
    return false;
  }
  TReleaseLine release;
  std::vector<TCopy> copies;
  std::string config;
  TSignedFiles signedFiles;
  if (!MakeReleaseLine(options, layout.ConfigFile, release, error) ||
      !DescribeReleaseFiles(options, files, copies, error) || !ComposeConfig(options, release, files, config, error) ||
      !SignConfig(options, layout, config, signedFiles, error))
    return false;
  const TPublishPlan plan = PlanPublish(layout, options.Keep, config, release, copies, !signedFiles.Signature.empty());
  if (changes) *changes = plan.Changes;
  if (options.DryRun) return true;
  return ApplyPlan(layout, plan, release, config, signedFiles, error);
}
