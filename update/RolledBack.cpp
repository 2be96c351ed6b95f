/*
 * Keeps two records in the program folder: the rolled-back files, one line each with the days it
 * was recorded and last offered, and a sealed back-off record for an update that could not be
 * installed. RecordRolledBack appends to the first, Load and Contains read it as a set, and
 * PruneRolledBack rewrites it without lines kept too long or not offered for too long. Every
 * comparison goes through KeyOf, so case and slash style do not matter. The back-off record is
 * written whole beside and renamed in, and is read only when its keyed checksum seal matches its
 * body.
 */
#include "update/RolledBack.h"

#include <cctype>
#include <cstdlib>

#include "update/UpdateKey.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Files.h"

namespace {

// Recorded and Offered are day numbers from Today, not seconds.
struct TRecordLine {
  std::string Key;  // path, version and digest, as KeyOf gives them
  int64_t Recorded = 0, Offered = 0;
};

// A local calendar day number, so the differences in PruneRolledBack count whole days.
int64_t Today() {
  const plat::TLocalTime now = plat::Clock().LocalTime();
  return plat::DayNumber(now.Year, now.Month, now.Day);
}

// Path, version and digest separated by tabs; paths with "\" and paths and
// digests in lower case, so that equal files give equal keys.
std::string KeyOf(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5) {
  std::string path = relativePath;
  // The version is left as it is; "Sdll/X.DLL" becomes "sdll\x.dll".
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
  // A missing or unreadable record reads as no lines.
  if (!plat::ReadWholeFile(PathOf(programFolder), bytes)) return lines;
  const int64_t today = Today();
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    // Drops the CR of a CR LF line end, so both line ends read alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Lines of any other field count, an empty line (one field) among them, are skipped.
    if (fields.size() != 3 && fields.size() != 5) continue;
    // The key is rebuilt through KeyOf, so a line written with upper case or "/" still matches.
    TRecordLine record{KeyOf(fields[0], fields[1], fields[2]), today, today};
    if (fields.size() == 5) {
      // Text that is not a number reads as day 0.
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
    // Each field was split at tabs, so a key holds exactly two tabs: path, version and digest, as
    // KeyOf lowered them.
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
    // Skips files already recorded and repeats within this call, so a file listed twice adds one
    // line.
    if (known.Contains(f.RelativePath, f.FileVersion, f.FileMd5) || !added.insert(key).second) continue;
    text += LineOf({key, Today(), Today()});
  }
  // Nothing new: the record is left untouched.
  if (text.empty()) return true;
  // A record whose last line has no end gets one first.
  std::string bytes;
  // Without this, the first new line would join the record's unended last line.
  if (plat::ReadWholeFile(PathOf(programFolder), bytes) && !bytes.empty() && bytes.back() != '\n') text = "\r\n" + text;
  plat::TFile file = plat::TFile::OpenAppend(PathOf(programFolder));
  // True only when the open, the write and the flush all succeed.
  return file && file.Write(text.data(), text.size()) && file.Flush();
}

bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath, const std::string& fileVersion,
                      const std::string& fileMd5) {
  return RecordRolledBack(programFolder, std::vector<TRolledBackKey>{{relativePath, fileVersion, fileMd5}});
}

bool PruneRolledBack(const std::string& programFolder, const std::vector<TRolledBackKey>& offers) {
  std::string before;
  if (!plat::ReadWholeFile(PathOf(programFolder), before)) return true;  // no record
  const int64_t today = Today();
  std::set<std::string> offered;
  for (const TRolledBackKey& offer : offers)
    offered.insert(KeyOf(offer.RelativePath, offer.FileVersion, offer.FileMd5));
  std::string after;
  for (TRecordLine record : ReadRecord(programFolder)) {
    // Marked offered first, so a file offered today passes the unoffered limit, though not the
    // keep limit counted from Recorded.
    if (offered.count(record.Key)) record.Offered = today;
    if (today - record.Recorded > kRolledBackKeepDays || today - record.Offered > kRolledBackUnofferedDays) continue;
    after += LineOf(record);
  }
  // The lines are compared as rewritten, so a record with three-field or CR LF lines differs and
  // is rewritten in the five-field LF form even when nothing is dropped.
  if (after == before) return true;
  // Every line dropped: the record is removed rather than left empty.
  if (after.empty()) return plat::RemoveFile(PathOf(programFolder));
  const std::string part = PathOf(programFolder) + ".part";
  return plat::WriteWholeFile(part, after) && plat::RenameFileOver(part, PathOf(programFolder));
}

namespace {

std::string BackOffPath(const std::string& programFolder) { return programFolder + kBackOffRecordName; }

// Marks the line holding the checksum of everything before it.
const char* const kSeal = "seal ";

// The record's field of this name ("name value" lines), "" when missing.
std::string Field(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines)
    if (line.compare(0, name.size() + 1, name + " ") == 0) return line.substr(name.size() + 1);
  return std::string();
}

// The cause as the record spells it; a record without one (written before
// causes were kept) has Other.
const char* const kCauseNames[] = {"other", "file-not-moved", "staged-changed"};

TBackOffCause CauseNamed(const std::string& name) {
  for (size_t i = 0; i < sizeof kCauseNames / sizeof kCauseNames[0]; ++i)
    if (name == kCauseNames[i]) return static_cast<TBackOffCause>(i);
  return TBackOffCause::Other;
}

}  // namespace

const char* BackOffCauseName(TBackOffCause cause) { return kCauseNames[static_cast<size_t>(cause)]; }

namespace {

// Keeps a free-text field on its own line, so a line end inside File or Reason cannot start a
// field of its own.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

bool TUpdateBackOff::SameOffer(const std::vector<TRolledBackKey>& offer) const {
  std::set<std::string> mine, theirs;
  for (const TRolledBackKey& f : Offer) mine.insert(KeyOf(f.RelativePath, f.FileVersion, f.FileMd5));
  for (const TRolledBackKey& f : offer) theirs.insert(KeyOf(f.RelativePath, f.FileVersion, f.FileMd5));
  // Compared as sets of keys, so order and repeats do not matter.
  return mine == theirs;
}

bool TUpdateBackOff::InEffect(int64_t now) const {
  // With NextTry 1000 and WaitSeconds 300: at 800 in effect; at 1000 over; at 600 not, since the
  // next try lies further ahead than the wait that set it.
  return now < NextTry && NextTry - now <= static_cast<int64_t>(WaitSeconds);
}

bool TUpdateBackOff::Defers(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5,
                            int64_t now) const {
  // Only files of the recorded offer are held back, and only while the back-off is in effect.
  if (!InEffect(now)) return false;
  const std::string key = KeyOf(relativePath, fileVersion, fileMd5);
  for (const TRolledBackKey& f : Offer)
    if (KeyOf(f.RelativePath, f.FileVersion, f.FileMd5) == key) return true;
  return false;
}

bool ReadUpdateBackOff(const std::string& programFolder, TUpdateBackOff& backOff) {
  std::string bytes;
  if (!plat::ReadWholeFile(BackOffPath(programFolder), bytes)) return false;
  // The last "seal " that begins a line; an earlier one inside the body is part of what the
  // checksum covers.
  const size_t seal = bytes.rfind(kSeal);
  if (seal == std::string::npos || (seal != 0 && bytes[seal - 1] != '\n')) return false;
  std::string mac = bytes.substr(seal + std::string(kSeal).size());
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == '\r')) mac.pop_back();
  const std::string body = bytes.substr(0, seal);
  // An empty checksum never counts as a match.
  if (mac.empty() || mac != KeyedChecksum(body)) return false;
  std::vector<std::string> lines;
  // Only lines ended by '\n' are taken; the body stops at a line start, so its last line has one.
  for (size_t pos = 0, end; (end = body.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(body.substr(pos, end - pos));
  // Reset, so fields missing from the record read as zero or empty.
  backOff = TUpdateBackOff();
  backOff.File = Field(lines, "file");
  backOff.Reason = Field(lines, "reason");
  backOff.Cause = CauseNamed(Field(lines, "cause"));
  backOff.Failures = static_cast<uint32_t>(std::atoll(Field(lines, "failures").c_str()));
  backOff.NextTry = std::atoll(Field(lines, "next").c_str());
  backOff.WaitSeconds = static_cast<uint32_t>(std::atoll(Field(lines, "wait").c_str()));
  for (const std::string& line : lines) {
    if (line.compare(0, 6, "offer ") != 0) continue;
    const std::string key = line.substr(6);
    // An offer line with fewer than two tabs is skipped.
    const size_t first = key.find('\t'), second = key.find('\t', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos) continue;
    backOff.Offer.push_back({key.substr(0, first), key.substr(first + 1, second - first - 1), key.substr(second + 1)});
  }
  return true;
}

bool WriteUpdateBackOff(const std::string& programFolder, const TUpdateBackOff& backOff) {
  std::string body = "failures " + std::to_string(backOff.Failures) + "\nnext " + std::to_string(backOff.NextTry) +
                     "\nwait " + std::to_string(backOff.WaitSeconds) + "\nfile " + OneLine(backOff.File) + "\nreason " +
                     OneLine(backOff.Reason) + "\ncause " + BackOffCauseName(backOff.Cause) + "\n";
  for (const TRolledBackKey& f : backOff.Offer)
    body += "offer " + KeyOf(f.RelativePath, f.FileVersion, f.FileMd5) + "\n";
  const std::string mac = KeyedChecksum(body);
  // Without a checksum no record is written, since it could never be read back.
  if (mac.empty()) return false;
  const std::string text = body + kSeal + mac + "\n";
  // Written beside and renamed in, so that a torn record is never read as one.
  const std::string part = BackOffPath(programFolder) + ".part";
  plat::TFile file = plat::TFile::CreateTruncate(part);
  const bool written = file && file.Write(text.data(), text.size()) && file.Flush();
  // Closed before the rename, which replaces the record only when the write succeeded.
  file.Close();
  return written && plat::RenameFileOver(part, BackOffPath(programFolder));
}

bool RemoveUpdateBackOff(const std::string& programFolder) {
  // A record that is already missing counts as removed.
  return !plat::FileExists(BackOffPath(programFolder)) || plat::RemoveFile(BackOffPath(programFolder));
}
