/*
 * Defines the names the update road uses on disk and in the kernel, and the checks and helpers
 * that build paths from them. IsSafeRelativePath walks a path one part at a time, splitting at
 * either separator. It rejects empty, ".", ".." and ":" parts, a first part naming the download or
 * swap folder, a lone manifest name, device names, and parts ending in a dot or blank.
 * UpdateSwapUnderWay counts a swap as under way exactly while its journal file exists.
 */
#include "common/UpdatePaths.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

const char* const kPluginFolderName = "sdll";
const char* const kSelfUpdateEventName = "SelfUpdate";
const char* const kConfigFileName = "config";
const char* const kConfigUrlPath = "/patch/KarvoService/config";
const char* const kStagingFolderName = "update";
const char* const kDownloadFolderName = "tmp";
const char* const kManifestName = "update.manifest";
const char* const kSwapFolderName = "update.swap";
const char* const kJournalName = "journal";
const char* const kUpdateCacheFolderName = "update.cache";
const char* const kRolledBackRecordName = "update.rolledback";
const char* const kBackOffRecordName = "update.backoff";
const char* const kRestarterSemaphoreName = "Global\\KARVOServiceRestarterSemaphore";
const char* const kRestarterProgramName = "KARVOServiceRestarter.exe";
const char* const kFallbackRestarterName = "KARVOServiceRestarter.previous.exe";
const char* const kRestarterSelfTestSwitch = "/selftest";
const char* const kRestarterSelfTestName = "Global\\KARVOServiceRestarterSelfTest";
const char* const kRestarterGuardSwitch = "/guard";
const char* const kRestarterMutexName = "Global\\KARVOServiceRestarterMutex";
const char* const kRestarterRecoverySwitch = "/recover";
const char* const kRecoveryTaskName = "KARVO Service Recovery";
const char* const kStoppedForUpdateValue = "ServiceStoppedForUpdate";
const char* const kRestarterReplaceSwitch = "/replace";
const char* const kBlockedRecordName = "update.blocked";

namespace {

// Names Windows gives to devices: in any folder, with any extension.
bool IsDeviceName(const std::string& part) {
  // The name is cut at its first dot, upper-cased and stripped of trailing blanks: "con .txt"
  // gives "CON" and "com1.log" gives "COM1". "COM0" fails the digit range and "COM10" fails the
  // length.
  std::string base = plat::UpperAscii(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

}  // namespace

// programFolder is joined with no separator added, so it must end in one; the result ends in one
// too.
std::string LogFolder(const std::string& programFolder, const std::string& program) {
  return programFolder + "Logs" + plat::PathDelim + program + plat::PathDelim;
}

bool IsSafeRelativePath(const std::string& relativePath) {
  if (relativePath.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relativePath.find_first_of("\\/", start);
    // When no separator is left, end is npos and the part runs to the end of the text.
    const std::string part = relativePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part also catches a leading separator (absolute, UNC) and a trailing one.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return false;
    // The download folder, the swap's folder and the manifest belong to the road itself.
    if (start == 0 && (plat::SameTextAscii(part, kDownloadFolderName) || plat::SameTextAscii(part, kSwapFolderName) ||
                       (end == std::string::npos && plat::SameTextAscii(part, kManifestName))))
      return false;
    if (IsDeviceName(part) || part.back() == '.' || part.back() == ' ') return false;
    if (end == std::string::npos) return true;
    // Doubled separators, as in "a\\b", leave an empty part, which the next pass rejects.
    start = end + 1;
  }
}

std::string ToPlatformSeparators(std::string path) {
  // PathDelim is a string, and its first character is the separator.
  for (char& c : path)
    if (c == '\\' || c == '/') c = plat::PathDelim[0];
  return path;
}

bool UpdateSwapUnderWay(const std::string& programFolder) {
  // Only the journal's existence is tested, not its content.
  return plat::FileExists(programFolder + kSwapFolderName + plat::PathDelim + kJournalName);
}
