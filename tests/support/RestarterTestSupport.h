#pragma once
// Helpers for the restarter's tests: files in a program folder fixture and the
// lines of the restarter's trace log.
#include <string>
#include <vector>

#include "common/Md5.h"
#include "update/UpdateManifest.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace restarter_test {

// folder + relative path with "/" turned into the platform's separator.
inline std::string In(const std::string& folder, const std::string& relative) {
  std::string path = folder;
  for (char c : relative) path += c == '/' ? std::string(plat::PathDelim) : std::string(1, c);
  return path;
}

inline void Put(const std::string& folder, const std::string& relative, const std::string& content) {
  std::string path = In(folder, relative);
  plat::ForceDirectories(plat::ExtractFilePath(path));
  plat::WriteWholeFile(path, content);
}

inline std::string Content(const std::string& folder, const std::string& relative) {
  std::string content;
  if (!plat::ReadWholeFile(In(folder, relative), content)) return "<missing>";
  return content;
}

// Stages a file as the update check does: in folder's update\ and in its
// manifest, with the configuration's version (none by default).
inline void Stage(const std::string& folder, const std::string& relative, const std::string& content,
                  const std::string& version = "") {
  Put(folder, "update/" + relative, content);
  const std::string staging = In(folder, "update/");
  std::vector<TManifestEntry> entries;
  ReadUpdateManifest(staging, entries);
  entries.push_back({relative, version, Md5OfString(content)});
  WriteUpdateManifest(staging, entries);
}

// The messages of the trace files in programFolder's Logs\Restarter\, time stamps removed.
inline std::vector<std::string> TraceLines(const std::string& programFolder) {
  return fixtures::TraceMessages(In(programFolder, "Logs/Restarter/"));
}

}  // namespace restarter_test
