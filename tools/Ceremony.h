#pragma once
// The key ceremony: the trust files beside the configuration in an update
// server's folder (update/TrustFiles.h), made and signed by the people who
// hold the keys.
//
//   root      a root set: the offline root keys and their threshold, the next
//             version after the ones in the folder, signed by the threshold of
//             the set before it and by its own
//   keys      the release keys in force, signed by the current root set
//   sign      another root holder's signature added to a root or keys file,
//             on that holder's own machine
//   refresh   the configuration's timestamp, signed by a release key in force
//
// The root sets in a folder form a chain, root.1, root.2, ...: root.1 (built
// into the service) is its base, and every later one counts only when it takes
// over from the one before (RootSetFollows). The publisher reads the chain
// strictly: a gap, a file that does not read or one short of its signatures
// stops every command that needs the current root set.
//
// Each command returns false with error set, and writes nothing, when a rule
// fails; a file it writes goes through a temporary file and a rename.
// report receives what an operator reads afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ServedTree.h"

using TCeremonyReport = std::vector<std::string>;

// How long a timestamp keeps the configuration fresh, by default and at most.
constexpr int32_t DefaultTimestampDays = 3;
constexpr int32_t MaxTimestampDays = 30;

struct TRootOptions {
  std::string OutputFolder;
  int32_t Threshold = 0;                  // 1 to the number of keys
  std::vector<std::string> KeyFiles;      // the new set's public keys (PEM)
  std::vector<std::string> SignKeyFiles;  // private keys of the new set or of the one before
  // Write even when short of signatures, for the other holders to sign in turn.
  bool Partial = false;
};
// Writes root.<n> and root.<n>.sig for the next version n (1 when the folder
// holds no root file). Refuses a threshold outside 1 to the number of keys, a
// key that is not RSA of plat::MinRsaBits or is given twice, a signing key of
// neither set, and (without Partial) a set not signed by its own threshold or,
// from version 2, by the threshold of the one before.
bool WriteRootSet(const TRootOptions& options, TCeremonyReport& report, std::string& error);

struct TKeysOptions {
  std::string OutputFolder;
  struct TKeyFile {
    std::string File;     // a release key's public key (PEM)
    int64_t Version = 0;  // 0: its version in the keys file before, or above every version there
  };
  std::vector<TKeyFile> ReleaseKeys;
  int32_t ExpiresDays = 365;              // for the file and each of its keys
  std::vector<std::string> SignKeyFiles;  // private keys of the current root set
  bool Partial = false;                   // as for WriteRootSet
};
// Writes keys (the version after the one in the folder, or 1) and keys.sig.
// Refuses without a current root set, a release key that is a root key, is not
// RSA of plat::MinRsaBits or is given twice, a signing key not of the current
// root set, and (without Partial) fewer signatures than its threshold.
bool WriteKeysFile(const TKeysOptions& options, TCeremonyReport& report, std::string& error);

// Adds the signature of keyFile (a private root key) over file's exact bytes
// to file.sig, in place of an earlier one by the same key. file is a keys file
// (signed by the current root set of its folder) or a root.<n> (by its own
// keys and those of root.<n-1> beside it); report tells how many of the
// signatures it needs it now has.
bool SignTrustFile(const std::string& file, const std::string& keyFile, TCeremonyReport& report, std::string& error);

struct TRefreshOptions {
  std::string OutputFolder;
  std::string SignKeyFile;  // a release key's private key (PEM)
  int32_t Days = DefaultTimestampDays;
};
// Writes timestamp and timestamp.sig for the configuration in the folder, as
// it is. Refuses when there is none, or when the key may not sign there
// (CheckReleaseKeyInForce).
bool RefreshTimestamp(const TRefreshOptions& options, TCeremonyReport& report, std::string& error);

// The signature over data with the private key in keyFile; false with error
// (naming keyFile) when the key cannot be read or cannot sign.
bool SignWithKeyFile(const std::string& keyFile, const std::string& data, std::string& signature, std::string& error);
// The SHA-256 of the public half of the private key in keyFile, as
// KARVOService.exe /STATUS shows a pinned key's; false with error (naming
// keyFile) when the key cannot be read.
bool SigningKeyFingerprint(const std::string& keyFile, std::string& fingerprint, std::string& error);

// Whether keyFile, whose signature is signature over data, may sign in tree:
// true when the folder holds no keys file (a build without roots trusts the
// key it pins), otherwise only when the keys file reads and names the key in
// force at now (ReleaseKeysInForce). A dropped or expired key cannot sign by
// mistake.
bool CheckReleaseKeyInForce(const TServedTree& tree, const std::string& keyFile, const std::string& data,
                            const std::string& signature, int64_t now, std::string& error);

// The timestamp of config (its SHA-256, fresh for days from now) and its
// signature with the private key in keyFile.
bool MakeTimestamp(const std::string& config, const std::string& keyFile, int32_t days, int64_t now,
                   std::string& timestamp, std::string& signature, std::string& error);
