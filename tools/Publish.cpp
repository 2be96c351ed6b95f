#include "tools/Publish.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/Md5.h"
#include "common/PercentEncoding.h"
#include "common/ReleaseLine.h"
#include "common/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/PeVersion.h"
#include "platform/Text.h"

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
  release.Serial = options.Serial;
  if (release.Serial.empty()) {
    for (char c : plat::FormatUtc(now))
      if (c >= '0' && c <= '9') release.Serial += c;
  }
  if (!IsReleaseSerial(release.Serial)) {
    error = "Not a serial (up to 64 digits): " + release.Serial;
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
    const std::vector<std::string> fields = SplitAtSemicolons(config.substr(start, end - start));
    start = end + 1;
    if (fields.size() != 5) continue;
    std::string relative = fields[1];
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string addressed = "/files/" + fields[3] + "/";
    const size_t at = fields[4].find(addressed);
    if (at != std::string::npos)
      named.insert("files/" + fields[3] + "/" + PercentDecode(fields[4].substr(at + addressed.size())));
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

// Writes content to path through a temporary file beside it and a rename,
// so that path holds the old or the new content, never a part.
bool WriteByRename(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".publishing";
  plat::ForceDirectories(plat::FromPath(plat::ToPath(path).parent_path()));
  if (plat::WriteWholeFile(temporary, content) && plat::RenameFileOver(temporary, path)) return true;
  plat::RemoveFile(temporary);
  return false;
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

}  // namespace

bool Publish(const TPublishOptions& options, std::vector<TUpdateEntry>& files, std::string& error,
             TPublishChanges* changes) {
  namespace fs = std::filesystem;
  files.clear();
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
  const std::string out = options.OutputFolder + plat::PathDelim;
  // Where the service asks for it, below the served folder.
  const std::string servedConfig = std::string(kConfigUrlPath).substr(1);  // "patch/KarvoService/config"
  const std::string configFile = out + ToPlatformSeparators(servedConfig);
  const std::string configFolder = configFile.substr(0, configFile.find_last_of(plat::PathDelim));
  const std::string signatureFile = configFile + ".sig";
  const std::string releasesFolder = out + "releases";
  if (options.SignKeyFile.empty() && !options.Unsigned && plat::FileExists(signatureFile)) {
    error = "The published configuration is signed (" + signatureFile +
            "): give --sign-key, or --unsigned to publish without a signature";
    return false;
  }
  TReleaseLine release;
  if (!MakeReleaseLine(options, configFile, release, error)) return false;
  std::error_code ec;
  fs::path root = plat::ToPath(options.ReleaseFolder);
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) paths.push_back(it->path());
  if (ec || paths.empty()) {
    error = "No files to publish in " + options.ReleaseFolder;
    return false;
  }
  std::sort(paths.begin(), paths.end());

  struct TCopy {
    std::string From, Served;  // Served: "files/<md5>/<path>"
  };
  std::vector<TCopy> copies;
  std::string base = options.BaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const fs::path& p : paths) {
    std::string relative = p.lexically_relative(root).generic_u8string();
    if (relative.find_first_of(";\"\r\n") != std::string::npos) {
      error = "File name unusable in the configuration: " + relative;
      return false;
    }
    TUpdateEntry f;
    f.RequiredDbVersion = options.RequiredDbVersion;
    f.RelativePath = relative;
    std::replace(f.RelativePath.begin(), f.RelativePath.end(), '/', '\\');
    uint16_t v[4];
    if (plat::ReadPeFileVersion(plat::FromPath(p), v)) {
      f.FileVersion = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                      std::to_string(v[3]);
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

  std::string config = FormatReleaseLine(release) + "\r\n";
  if (options.PhaseDays > 0)
    config += FormatRolloutLine({plat::Clock().UtcSeconds(), options.PhaseDays}) + "\r\n";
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
  std::string signature;
  if (!options.SignKeyFile.empty()) {
    std::string key, why;
    if (!plat::ReadWholeFile(options.SignKeyFile, key)) {
      error = "Cannot read the signing key " + options.SignKeyFile;
      return false;
    }
    if (!plat::SignData(config, key, signature, why)) {
      error = "Cannot sign with " + options.SignKeyFile + ": " + why;
      return false;
    }
  }

  // Which releases keep their files: this one and the newest before it. The
  // live configuration counts as kept even when it was published in place,
  // before releases/ existed.
  auto kept = KeptReleases(releasesFolder);
  TReleaseLine live;
  std::string liveConfig;
  const bool liveUnkept = plat::ReadWholeFile(configFile, liveConfig) && FindReleaseLine(liveConfig, live) &&
                         !kept.count(live.Serial);
  if (liveUnkept) kept.emplace(live.Serial, liveConfig);
  std::vector<std::string> dropped;
  while (kept.size() > static_cast<size_t>(options.Keep - 1)) {
    dropped.push_back(kept.begin()->first);
    kept.erase(kept.begin());
  }
  std::set<std::string> named;
  NamedFiles(config, named);
  for (const auto& k : kept) NamedFiles(k.second, named);
  std::vector<std::string> stale;
  const fs::path filesRoot = plat::ToPath(out + "files");
  for (fs::recursive_directory_iterator it(filesRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string served = "files/" + it->path().lexically_relative(filesRoot).generic_u8string();
    if (!it->is_directory() && !named.count(served)) stale.push_back(served);
  }
  std::sort(stale.begin(), stale.end());

  TPublishChanges planned;
  std::vector<const TCopy*> added;
  for (const TCopy& c : copies) {
    if (plat::FileExists(out + c.Served) && GetFileMD5(out + c.Served) == GetFileMD5(c.From)) continue;
    added.push_back(&c);
    planned.push_back("add " + c.Served);
  }
  // The live release, published before releases/ was kept, joins them.
  const bool keepLive = liveUnkept && std::find(dropped.begin(), dropped.end(), live.Serial) == dropped.end();
  if (keepLive) planned.push_back("write releases/" + live.Serial);
  planned.push_back("write releases/" + release.Serial);
  planned.push_back("write " + servedConfig + " (release " + release.Serial + ")");
  if (!signature.empty())
    planned.push_back("write " + servedConfig + ".sig");
  else if (plat::FileExists(signatureFile))
    planned.push_back("remove " + servedConfig + ".sig");
  for (const std::string& f : stale) planned.push_back("remove " + f);
  for (const std::string& serial : dropped)
    if (!liveUnkept || serial != live.Serial) planned.push_back("remove releases/" + serial);
  if (changes) *changes = planned;
  if (options.DryRun) return true;

  for (const TCopy* c : added) {
    std::string bytes;
    if (!plat::ReadWholeFile(c->From, bytes) || !WriteByRename(out + c->Served, bytes)) {
      error = "Cannot copy " + c->From + " to " + out + c->Served;
      return false;
    }
  }
  const bool liveKept = !keepLive || WriteByRename(releasesFolder + plat::PathDelim + live.Serial, liveConfig);
  if (!liveKept || !WriteByRename(releasesFolder + plat::PathDelim + release.Serial, config)) {
    error = "Cannot keep the release in " + releasesFolder;
    return false;
  }
  // The configuration and its signature come last: a service sees the old
  // release or the new one, with all of its files in place.
  if (signature.empty() && plat::FileExists(signatureFile) && !plat::RemoveFile(signatureFile)) {
    error = "Cannot remove the old " + signatureFile;
    return false;
  }
  if (!WriteByRename(configFile, config)) {
    error = "Cannot write the configuration in " + configFolder;
    return false;
  }
  if (!signature.empty() && !WriteByRename(signatureFile, signature)) {
    error = "Cannot write " + signatureFile;
    return false;
  }
  for (const std::string& f : stale) plat::RemoveFile(out + f);
  RemoveEmptyFolders(out + "files");
  for (const std::string& serial : dropped) plat::RemoveFile(releasesFolder + plat::PathDelim + serial);
  return true;
}
