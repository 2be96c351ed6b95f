/*
 * Writes and reads the staging folder's manifest. WriteUpdateManifest joins each entry's three
 * fields with tabs, adds the "end <count>" line and renames a ".part" file into place.
 * ReadUpdateManifest splits the file back into lines, demands that the count line match the number
 * of lines before it, and refuses any line that lacks exactly three tab-separated fields or has an
 * empty path. SplitAt does both of its splits.
 */
#include "update/UpdateManifest.h"

#include "update/UpdatePaths.h"
#include "platform/Files.h"

namespace {

const char* const kEnd = "end ";

// Splits at every separator and keeps empty parts. It always returns at least one part: "a\n"
// gives "a" and "", and "" gives one empty part, which lets the reader call back() unchecked.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t end; (end = text.find(separator, pos)) != std::string::npos; pos = end + 1)
    parts.push_back(text.substr(pos, end - pos));
  parts.push_back(text.substr(pos));
  return parts;
}

}  // namespace

bool WriteUpdateManifest(const std::string& stagingFolder, const std::vector<TManifestEntry>& entries) {
  std::string text;
  for (const TManifestEntry& e : entries) text += e.RelativePath + "\t" + e.FileVersion + "\t" + e.FileMd5 + "\n";
  text += kEnd + std::to_string(entries.size()) + "\n";
  // Written beside and renamed in, so that the manifest is never seen half written.
  const std::string manifest = stagingFolder + kManifestName;
  const std::string part = manifest + ".part";
  // Removed first: if the write or the rename then fails, no earlier manifest is left to be read
  // as this one.
  plat::RemoveFile(manifest);
  return plat::WriteWholeFile(part, text) && plat::RenameFile(part, manifest);
}

bool ReadUpdateManifest(const std::string& stagingFolder, std::vector<TManifestEntry>& entries) {
  entries.clear();
  std::string text;
  if (!plat::ReadWholeFile(stagingFolder + kManifestName, text)) return false;
  std::vector<std::string> lines = SplitAt(text, '\n');
  if (lines.back().empty()) lines.pop_back();  // the last line's end
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  // Two entries give the lines "p\tv\tm", "q\tw\tn" and "end 2": three lines, and 3 - 1 = 2
  // matches. An empty file leaves no lines and is refused.
  if (lines.empty() || lines.back() != kEnd + std::to_string(lines.size() - 1)) return false;
  lines.pop_back();
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = SplitAt(line, '\t');
    // Only the path must be non-empty; the version and digest fields may be empty here.
    if (fields.size() != 3 || fields[0].empty()) return false;
    entries.push_back({fields[0], fields[1], fields[2]});
  }
  return true;
}
