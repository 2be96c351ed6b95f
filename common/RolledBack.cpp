#include "common/RolledBack.h"

#include <cctype>

#include "platform/File.h"
#include "platform/Files.h"

namespace {

const char* const kRecordName = "update.rolledback";

// One line: path, version and digest separated by tabs; paths with "\" and
// paths and digests in lower case, so that equal files give equal lines.
std::string RecordLine(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5) {
  std::string path = relativePath;
  for (char& c : path) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string md5 = fileMd5;
  for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path + "\t" + fileVersion + "\t" + md5;
}

}  // namespace

bool WasRolledBack(const std::string& programFolder, const std::string& relativePath,
                   const std::string& fileVersion, const std::string& fileMd5) {
  std::string bytes;
  if (!plat::ReadWholeFile(programFolder + kRecordName, bytes)) return false;
  const std::string wanted = RecordLine(relativePath, fileVersion, fileMd5);
  size_t pos = 0;
  for (size_t end; (end = bytes.find('\n', pos)) != std::string::npos; pos = end + 1)
    if (bytes.compare(pos, end - pos, wanted) == 0) return true;
  return false;
}

bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath,
                      const std::string& fileVersion, const std::string& fileMd5) {
  if (WasRolledBack(programFolder, relativePath, fileVersion, fileMd5)) return true;
  const std::string line = RecordLine(relativePath, fileVersion, fileMd5) + "\n";
  plat::TFile file = plat::TFile::OpenAppend(programFolder + kRecordName);
  return file && file.Write(line.data(), line.size()) && file.Flush();
}
