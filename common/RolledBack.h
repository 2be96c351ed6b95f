#pragma once
// The files of updates that were rolled back because the new version did not
// run. An offer of the same file with the same version and digest is not tried
// again; another version or digest is. Kept in "update.rolledback" in the
// program folder, one line per file. Any thread; one writer at a time.
#include <string>
#include <vector>

struct TRolledBackFile {
  std::string Path;  // relative to the program folder, "\" separated, lower case
  std::string Version;
  std::string Md5;
};

// Every rolled-back file in the record, in the order recorded; lines that are
// not three tab-separated fields are skipped.
std::vector<TRolledBackFile> ReadRolledBack(const std::string& programFolder);

// True when relativePath (either separator, any case) with this file version
// and MD5 digest (any case) was rolled back before.
bool WasRolledBack(const std::string& programFolder, const std::string& relativePath,
                   const std::string& fileVersion, const std::string& fileMd5);

// Adds a rolled-back file, flushed to the disk; false when it cannot be written.
bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath,
                      const std::string& fileVersion, const std::string& fileMd5);
