#include "tools/Publish.h"

#include <algorithm>
#include <filesystem>

#include "common/Md5.h"
#include "common/ReleaseLine.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/PeVersion.h"
#include "platform/Text.h"

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes every path segment; "/" separates them.
std::string UrlPath(const std::string& relative) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : relative) {
    if (c == '/' || IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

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

}  // namespace

std::string ConfigLine(const std::string& requiredDbVersion, const TPublishedFile& file) {
  return requiredDbVersion + ";" + file.RelativePath + ";" + file.FileVersion + ";" + file.Md5 + ";" + file.Url;
}

bool Publish(const TPublishOptions& options, std::vector<TPublishedFile>& files, std::string& error) {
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
  const std::string configFolder = options.OutputFolder + plat::PathDelim + "patch" + plat::PathDelim + "KarvoService";
  const std::string configFile = configFolder + plat::PathDelim + "config";
  const std::string signatureFile = configFile + ".sig";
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
    std::string From, To;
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
    TPublishedFile f;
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
    f.Url = base + "/files/" + UrlPath(relative);
    files.push_back(f);
    copies.push_back({plat::FromPath(p), options.OutputFolder + plat::PathDelim + "files" + plat::PathDelim + relative});
  }

  std::string config = FormatReleaseLine(release) + "\r\n";
  for (const TPublishedFile& f : files) config += ConfigLine(options.RequiredDbVersion, f) + "\r\n";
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
  for (const TCopy& c : copies) {
    std::string bytes;
    plat::ForceDirectories(plat::FromPath(plat::ToPath(c.To).parent_path()));
    if (!plat::ReadWholeFile(c.From, bytes) || !plat::WriteWholeFile(c.To, bytes)) {
      error = "Cannot copy " + c.From + " to " + c.To;
      return false;
    }
  }
  plat::ForceDirectories(configFolder);
  // A signature that does not belong to this configuration must not stay.
  if (plat::FileExists(signatureFile) && !plat::RemoveFile(signatureFile)) {
    error = "Cannot remove the old " + signatureFile;
    return false;
  }
  if (!plat::WriteWholeFile(configFile, config)) {
    error = "Cannot write the configuration in " + configFolder;
    return false;
  }
  if (!signature.empty() && !plat::WriteWholeFile(signatureFile, signature)) {
    error = "Cannot write " + signatureFile;
    return false;
  }
  return true;
}
