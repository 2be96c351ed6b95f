#pragma once
// The files of updates that were rolled back because the new version did not
// run. An offer of the same file with the same version and digest is not tried
// again; another version or digest is. Kept in "update.rolledback" in the
// program folder, one line per file: relative path, the configuration's file
// version and MD5 digest (the values the update check compares), the day it
// was recorded and the day an offer last matched it (days since 1970, local
// time). Lines may end in LF or CR LF, the last one without an end. Any
// thread; one writer at a time.
#include <set>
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

struct TRolledBackKey {
  std::string RelativePath;  // either separator, any case
  std::string FileVersion;
  std::string FileMd5;  // any case
};

// The record read once, for a check that asks about many entries.
class TRolledBackSet {
 public:
  static TRolledBackSet Load(const std::string& programFolder);
  // True when relativePath with this file version and MD5 digest was rolled back before.
  bool Contains(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5) const;

 private:
  std::set<std::string> FKeys;
};

// The same question for one file, reading the record.
bool WasRolledBack(const std::string& programFolder, const std::string& relativePath, const std::string& fileVersion,
                   const std::string& fileMd5);

// Adds the rolled-back files that are not in the record yet, with one write
// flushed to the disk; false when it cannot be written.
bool RecordRolledBack(const std::string& programFolder, const std::vector<TRolledBackKey>& files);
// The same for one file.
bool RecordRolledBack(const std::string& programFolder, const std::string& relativePath, const std::string& fileVersion,
                      const std::string& fileMd5);

// After a check read its configuration: marks the entries that the offers
// match as offered today and drops those too old or unoffered too long
// (kRolledBackKeepDays, kRolledBackUnofferedDays; the day from the process
// clock). The record is rewritten only when that
// changes it; false when it cannot be.
bool PruneRolledBack(const std::string& programFolder, const std::vector<TRolledBackKey>& offers);

// What kept the update out, for the advice given with it: an installed or
// staged file that could not be moved (held open by a program), a staged file
// that changed or went missing after the check verified it, or anything else.
enum class TBackOffCause { Other, FileNotMoved, StagedChanged };
// "other", "file-not-moved", "staged-changed": as the record spells them.
const char* BackOffCauseName(TBackOffCause cause);

// An update that could not be installed (a file held open or that could not
// be moved, a staged file that changed): the service does not hand the same
// offer over again before NextTry, and each failure of it in a row waits
// longer. Kept in "update.backoff" in the program folder, sealed with the
// installation's update key (update/UpdateKey.h): a record that fails its
// seal is ignored. A record never defers longer than its own wait from now,
// whatever the clock did meanwhile.
struct TUpdateBackOff {
  std::vector<TRolledBackKey> Offer;  // every file of the offer
  std::string File;                   // relative path of the file that failed; "" when no one file did
  std::string Reason;
  TBackOffCause Cause = TBackOffCause::Other;
  uint32_t Failures = 0;     // of this offer in a row
  int64_t NextTry = 0;       // UTC seconds
  uint32_t WaitSeconds = 0;  // from the failure to NextTry

  // The offer is the same set of files (path, version, digest).
  bool SameOffer(const std::vector<TRolledBackKey>& offer) const;
  // Now (UTC seconds) is before NextTry, and NextTry no further away than the wait.
  bool InEffect(int64_t now) const;
  // The file belongs to the offer, and the record is in effect.
  bool Defers(const std::string& relativePath, const std::string& fileVersion, const std::string& fileMd5,
              int64_t now) const;
};

// False when there is no record, or it is not whole or not sealed with this installation's key.
bool ReadUpdateBackOff(const std::string& programFolder, TUpdateBackOff& backOff);
// Replaces the record, flushed to the disk; false when it cannot be written or sealed.
bool WriteUpdateBackOff(const std::string& programFolder, const TUpdateBackOff& backOff);
// True when there is no record any more.
bool RemoveUpdateBackOff(const std::string& programFolder);
