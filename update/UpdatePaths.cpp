#include "update/UpdatePaths.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/ServerSettings.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace {

// The parts of a relative path, "\" and "/" both separating them.
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = path.find_first_of("\\/", start)) != std::string::npos; start = end + 1)
    parts.push_back(path.substr(start, end - start));
  parts.push_back(path.substr(start));
  return parts;
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (plat::SameTextAscii(name, n)) return true;
  return false;
}

// Names Windows gives to devices: in any folder, with any extension.
bool IsDeviceName(const std::string& part) {
  std::string base = plat::UpperAscii(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

// A file the update server vouches for the configuration with: config, keys,
// timestamp or root.<n>, each also as its signature.
bool IsTrustFileName(std::string name) {
  const std::string suffix = kSignatureSuffix;
  if (name.size() > suffix.size() && plat::SameTextAscii(name.substr(name.size() - suffix.size()), suffix))
    name.resize(name.size() - suffix.size());
  if (IsOneOf(name, {kConfigFileName, kKeysFileName, kTimestampFileName})) return true;
  const std::string prefix = kRootFilePrefix;
  const std::string number = name.substr(std::min(name.size(), prefix.size()));
  return plat::SameTextAscii(name.substr(0, prefix.size()), prefix) && !number.empty() &&
         number.find_first_not_of("0123456789") == std::string::npos;
}

// Why no update may write the path of these parts; nullptr when one may.
const char* ReservedReason(const std::vector<std::string>& parts) {
  const std::string& first = parts.front();
  const bool inFolder = parts.size() > 1;
  if (IsOneOf(first, {kStagingFolderName, kSwapFolderName, kUpdateCacheFolderName}))
    return "a folder of the update road";
  if (plat::SameTextAscii(first, kLogsFolderName)) return "the logs' folder";
  if (!inFolder && plat::SameTextAscii(first, kServerIniName)) return "the installation's settings";
  if (!inFolder && IsOneOf(first, {kRolledBackRecordName, kManifestName, kBackOffRecordName, kBlockedRecordName}))
    return "a record of the update road";
  if (!inFolder && plat::SameTextAscii(first, kFallbackRestarterName)) return "the restarter kept as a fallback";
  if (!inFolder && IsTrustFileName(first)) return "a trust file of the update server";
  for (const std::string& part : parts) {
    if (IsDeviceName(part)) return "a device name";
    // "." and ".." are no names but steps, which IsSafeRelativePath refuses.
    if (part == "." || part == "..") continue;
    if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return "a name ending in a dot or a space";
  }
  return nullptr;
}

}  // namespace

bool IsReservedUpdatePath(const std::string& relativePath, std::string* reason) {
  const char* why = ReservedReason(PathParts(relativePath));
  if (why && reason) *reason = why;
  return why != nullptr;
}

bool IsSafeRelativePath(const std::string& relativePath) {
  const std::vector<std::string> parts = PathParts(relativePath);
  // The download folder is removed at the end of every check: nothing staged there is installed.
  if (plat::SameTextAscii(parts.front(), kDownloadFolderName)) return false;
  for (const std::string& part : parts)
    // An empty part also catches an empty path, a leading separator (absolute, UNC) and a trailing one.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return false;
  return !ReservedReason(parts);
}

std::string ToPlatformSeparators(std::string path) {
  for (char& c : path)
    if (c == '\\' || c == '/') c = plat::PathDelim[0];
  return path;
}

bool UpdateSwapUnderWay(const std::string& programFolder) {
  return plat::FileExists(programFolder + kSwapFolderName + plat::PathDelim + kJournalName);
}
