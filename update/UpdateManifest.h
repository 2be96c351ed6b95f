#pragma once
// The manifest of a staged update: what the update check verified, written
// into the staging folder as its last step, and the one list the restarter
// installs from. One line per file: relative path (as the configuration gives
// it), the configuration's file version and MD5 digest, separated by tabs;
// then "end " + the number of files. A manifest without that last line was
// torn and counts as missing.
#include <string>
#include <vector>

struct TManifestEntry {
  std::string RelativePath;
  std::string FileVersion;  // the configuration's, which the update check compares
  std::string FileMd5;
};

// Writes the manifest into stagingFolder (ending in a separator), replacing
// any; false when it cannot be written whole.
bool WriteUpdateManifest(const std::string& stagingFolder, const std::vector<TManifestEntry>& entries);

// Reads the manifest of stagingFolder; false when there is none, or it is
// incomplete or malformed. Lines may end in LF or CR LF.
bool ReadUpdateManifest(const std::string& stagingFolder, std::vector<TManifestEntry>& entries);
