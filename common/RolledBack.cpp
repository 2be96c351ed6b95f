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

std::vector<TRolledBackFile> ReadRolledBack(const std::string& programFolder) {
  std::vector<TRolledBackFile> files;
  std::string bytes;
  if (!plat::ReadWholeFile(programFolder + kRecordName, bytes)) return files;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos) continue;
    files.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return files;
}

bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath,
                      const std::string& fileVersion, const std::string& fileMd5) {
  if (WasRolledBack(programFolder, relativePath, fileVersion, fileMd5)) return true;
  const std::string line = RecordLine(relativePath, fileVersion, fileMd5) + "\n";
  plat::TFile file = plat::TFile::OpenAppend(programFolder + kRecordName);
  return file && file.Write(line.data(), line.size()) && file.Flush();
}
