/*
 * Keeps a plain-text record of rolled-back files in the program folder. Each line holds a file's
 * normalized path, version and digest, the local day it was recorded and the day it was last
 * offered. KeyOf turns any spelling of a file into one key, so lookups, appends and prunes compare
 * keys, not raw fields. ReadRecord parses the whole file afresh on each call. RecordRolledBack
 * only appends keys not yet present, and PruneRolledBack rewrites the file through a side file and
 * a rename.
 */
#include "common/RolledBack.h"

#include <cctype>
#include <cstdlib>

#include "common/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Files.h"

namespace {

// One parsed line; Recorded and Offered are day numbers from Today, so their differences from
// today count whole days.
struct TRecordLine {
  std::string Key;  // path, version and digest, as KeyOf gives them
  int64_t Recorded = 0, Offered = 0;
};

int64_t Today() {
  const plat::TLocalTime now = plat::Clock().LocalTime();
  return plat::DayNumber(now.Year, now.Month, now.Day);
}

// Path, version and digest separated by tabs; paths with "\" and paths and
// digests in lower case, so that equal files give equal keys.
std::string KeyOf(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5) {
  std::string path = relativePath;
  // Separators become "\" and everything else is lower-cased, so "SDLL/A.DLL" becomes
  // "sdll\a.dll". The version is kept as given, so "2.0" and "2.00" stay different keys.
  for (char& c : path) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string md5 = fileMd5;
  for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path + "\t" + fileVersion + "\t" + md5;
}

std::string PathOf(const std::string& programFolder) { return programFolder + kRolledBackRecordName; }

// The record's lines; a line of three fields (written before the days were
// kept) counts as recorded and offered today.
std::vector<TRecordLine> ReadRecord(const std::string& programFolder) {
  std::vector<TRecordLine> lines;
  std::string bytes;
  if (!plat::ReadWholeFile(PathOf(programFolder), bytes)) return lines;
  const int64_t today = Today();
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    // Dropping a trailing carriage return lets CR LF lines, such as the separator RecordRolledBack
    // may prepend, parse like LF lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // An empty line splits into one field and is skipped, like any line with a field count other
    // than three or five.
    if (fields.size() != 3 && fields.size() != 5) continue;
    // Fields are keyed again through KeyOf, so a line written in another case or with "/" still
    // matches lookups.
    TRecordLine record{KeyOf(fields[0], fields[1], fields[2]), today, today};
    if (fields.size() == 5) {
      record.Recorded = std::atoll(fields[3].c_str());
      record.Offered = std::atoll(fields[4].c_str());
    }
    lines.push_back(record);
  }
  return lines;
}

std::string LineOf(const TRecordLine& record) {
  return record.Key + "\t" + std::to_string(record.Recorded) + "\t" + std::to_string(record.Offered) + "\n";
}

}  // namespace

TRolledBackSet TRolledBackSet::Load(const std::string& programFolder) {
  TRolledBackSet set;
  // Only keys are kept, since the days matter to PruneRolledBack alone; duplicate lines collapse
  // into one entry.
  for (const TRecordLine& record : ReadRecord(programFolder)) set.FKeys.insert(record.Key);
  return set;
}

bool TRolledBackSet::Contains(const std::string& relativePath, const std::string& fileVersion,
                              const std::string& fileMd5) const {
  return FKeys.count(KeyOf(relativePath, fileVersion, fileMd5)) != 0;
}

bool WasRolledBack(const std::string& programFolder, const std::string& relativePath, const std::string& fileVersion,
                   const std::string& fileMd5) {
  return TRolledBackSet::Load(programFolder).Contains(relativePath, fileVersion, fileMd5);
}

std::vector<TRolledBackFile> ReadRolledBack(const std::string& programFolder) {
  std::vector<TRolledBackFile> files;
  for (const TRecordLine& record : ReadRecord(programFolder)) {
    const size_t first = record.Key.find('\t');
    const size_t second = record.Key.find('\t', first + 1);
    files.push_back(
        {record.Key.substr(0, first), record.Key.substr(first + 1, second - first - 1), record.Key.substr(second + 1)});
  }
  return files;
}

bool RecordRolledBack(const std::string& programFolder, const std::vector<TRolledBackKey>& files) {
  const TRolledBackSet known = TRolledBackSet::Load(programFolder);
  std::set<std::string> added;
  std::string text;
  for (const TRolledBackKey& f : files) {
    const std::string key = KeyOf(f.RelativePath, f.FileVersion, f.FileMd5);
    // A file already on record, or repeated earlier in this call, adds no line. So recording the
    // same file with its digest in another case appends nothing.
    if (known.Contains(f.RelativePath, f.FileVersion, f.FileMd5) || !added.insert(key).second) continue;
    text += LineOf({key, Today(), Today()});
  }
  // Nothing new means nothing to write, which counts as success.
  if (text.empty()) return true;
  // A record whose last line has no end gets one first.
  std::string bytes;
  // Without this separator the first new line would join the record's unfinished last line, and
  // neither would parse.
  if (plat::ReadWholeFile(PathOf(programFolder), bytes) && !bytes.empty() && bytes.back() != '\n') text = "\r\n" + text;
  plat::TFile file = plat::TFile::OpenAppend(PathOf(programFolder));
  return file && file.Write(text.data(), text.size()) && file.Flush();
}

bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath, const std::string& fileVersion,
                      const std::string& fileMd5) {
  return RecordRolledBack(programFolder, std::vector<TRolledBackKey>{{relativePath, fileVersion, fileMd5}});
}

bool PruneRolledBack(const std::string& programFolder, const std::vector<TRolledBackKey>& offers) {
  std::string before;
  // A record that cannot be read counts as absent, so there is nothing to prune.
  if (!plat::ReadWholeFile(PathOf(programFolder), before)) return true;  // no record
  const int64_t today = Today();
  std::set<std::string> offered;
  for (const TRolledBackKey& offer : offers)
    offered.insert(KeyOf(offer.RelativePath, offer.FileVersion, offer.FileMd5));
  std::string after;
  for (TRecordLine record : ReadRecord(programFolder)) {
    // An offered file's Offered day moves to today before the age test, so being offered keeps its
    // line.
    if (offered.count(record.Key)) record.Offered = today;
    // A line goes when either age exceeds its limit. For example, one recorded on day 100 survives
    // through day 100 + kRolledBackKeepDays and is dropped the day after.
    if (today - record.Recorded > kRolledBackKeepDays || today - record.Offered > kRolledBackUnofferedDays) continue;
    after += LineOf(record);
  }
  // Identical text means no write. A record holding three-field or CR LF lines differs from its
  // rewrite, so it is rewritten once in the five-field form.
  if (after == before) return true;
  if (after.empty()) return plat::RemoveFile(PathOf(programFolder));
  const std::string part = PathOf(programFolder) + ".part";
  // The side file is written before the rename, so a failed write leaves the old record untouched.
  return plat::WriteWholeFile(part, after) && plat::RenameFileOver(part, PathOf(programFolder));
}
