#pragma once
// Publishing a release to an update server's folder: the configuration lines
// the service reads (required database version;relative path;file version;
// MD5;URL), headed by the release line (update/ReleaseLine.h), and the files
// at the addresses those lines give.
//
// Files go to content-addressed places, files/<md5>/<relative path>, so that a
// file once served never changes: a service that downloads while a release is
// published gets the files its configuration names. The configuration and its
// signature are written last, each through a temporary file and a rename.
// The configurations of the last Keep releases are kept in releases/<serial>
// with their files; older ones, and everything else below files/, are removed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/UpdateConfig.h"
#include "tools/Ceremony.h"

struct TPublishOptions {
  std::string ReleaseFolder;      // the files to offer, in their installed layout
  std::string BaseUrl;            // where OutputFolder is served, e.g. "http://host:8480" (http:// or https://)
  std::string RequiredDbVersion;  // "4v3v001r00": digits with v, v and r between them
  std::string OutputFolder;       // receives patch/KarvoService/config and files/...
  // Version for files without a version resource; empty: such files are refused.
  std::string UnversionedVersion;
  // PEM private key (RSA, 2048 bits or more, not encrypted); when set,
  // patch/KarvoService/config.sig holds the configuration's signature (RSA
  // PKCS#1 v1.5, SHA-256). Without it a config.sig left from before is removed,
  // but only when Unsigned says so: a signed tree does not turn unsigned by
  // a forgotten option.
  // When the folder holds a keys file (tools/Ceremony.h), only a release key
  // it names in force may sign. A signed publish also writes the timestamp
  // (fresh for TimestampDays) right after the configuration, with the same key.
  std::string SignKeyFile;
  bool Unsigned = false;
  int32_t TimestampDays = DefaultTimestampDays;
  // The public keys (PEM files) the fleet pins: the signing key must be one
  // of them, else nothing is written. Needs SignKeyFile.
  std::vector<std::string> ExpectedKeyFiles;
  // The release's serial (digits); empty: the UTC time as yyyymmddhhmmss, or
  // one above the highest serial in OutputFolder (live or kept) when that is
  // not below it. It must be above the serial of the configuration already in
  // OutputFolder.
  std::string Serial;
  // The release line's expiry, this many days from now.
  int32_t ExpiresDays = 30;
  // Phased roll-out over this many days from now (0: every installation at
  // once), its groups drawn from a roll-out id, the serial of this release.
  // A republish of the live release's files (the same paths and digests)
  // keeps its roll-out's start, id and canary day, and takes these days
  // (widening with fewer delays nobody, update/ReleaseLine.h).
  // Unset: a republish of the live release's files keeps its roll-out as it
  // is; another release goes to every installation at once, but is refused
  // while the live release's roll-out has not reached every installation: it
  // would end it, and 0 says so.
  std::optional<int32_t> PhaseDays;
  // A new roll-out begins with a canary day: from now for [Update]
  // Rollout=early installations only, the PhaseDays groups from a day later.
  bool CanaryDay = false;
  // Files whose installed copy with exactly this digest is taken back to this
  // release's entry, even when that is an older version. The digest must be
  // one a kept release (releases/ or the live configuration) offered for the
  // path, and not the one this release offers.
  struct TWithdrawal {
    std::string RelativePath;  // as in the configuration ("sdll\KARVOBackup.dll")
    std::string Md5;
  };
  std::vector<TWithdrawal> Withdrawals;
  // Publish the live configuration again as it is, with only a new serial and
  // expiry: its files, roll-out and withdrawals stay. ReleaseFolder, BaseUrl,
  // RequiredDbVersion, UnversionedVersion, PhaseDays, CanaryDay and
  // Withdrawals stay unset.
  bool Renew = false;
  // How many releases keep their files (this one among them), at least 1.
  int32_t Keep = 3;
  // Print what would change and change nothing.
  bool DryRun = false;
};

// What a publish changes in the output folder, as lines for a person
// ("add files/<md5>/KARVOService.exe", "remove files/old.dll", ...).
using TPublishChanges = std::vector<std::string>;

// What a publish does (or with DryRun would do), for a person.
struct TPublishReport {
  // The release's serial and expiry, the roll-out's schedule, each file with
  // its version before and now, the withdrawals and the signing key's SHA-256
  // (as KARVOService.exe /STATUS shows the keys a service pins).
  std::vector<std::string> Summary;
  // Mistakes that do not stop the publish: a version going down without a
  // withdrawal, a changed file that keeps its version.
  std::vector<std::string> Warnings;
  TPublishChanges Changes;
};

// Publishes every file below the release folder (sorted by path), or with
// Renew the live configuration. Returns
// false with error set, before anything is written, when an option is not of
// its form (a withdrawal that names no file of the release, or a digest no
// kept release offered, among them), a publish would end a roll-out under way
// without PhaseDays, the signing key is not one of ExpectedKeyFiles, a
// file has no version resource and no stated version, lies at a path no
// update may write ("reserved path in the release folder: <path> (<why>)",
// IsReservedUpdatePath) or at one the service cannot take, the release folder
// holds a link ("link in the release folder: <path>"), the release is empty,
// the signing key cannot sign or is not in force, the serial does not grow or
// reads as a time more than a day ahead, or a signed
// configuration would be replaced by an unsigned one without Unsigned; also
// when a file cannot be read or written.
// files receives the configuration entries, their relative paths with "\"
// separators. report, when given, receives what was (or with DryRun would be) done.
bool Publish(const TPublishOptions& options, std::vector<TUpdateEntry>& files, std::string& error,
             TPublishReport* report = nullptr);
