/*
 * Carries out the signing ceremonies for the trust files of a served tree: root sets named
 * root.<n>, the keys file that names release keys, and a signed timestamp that keeps the
 * configuration fresh. Root sets form a chain from root.1, each read and checked against the one
 * before, and the current set is the last link of that chain. Each writer formats the file's text,
 * signs it with the given private keys, checks each signature against the keys allowed to sign,
 * tallies signers per set and writes text and signature file together. A file short of a threshold
 * is refused unless partial output is asked for.
 */
#include "tools/Ceremony.h"

#include <algorithm>

#include "update/ReleaseLine.h"
#include "update/TrustFiles.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace {

// Seconds in a day, for expiry times kept in UTC seconds: 3650 days come to 315,360,000 seconds.
constexpr int64_t Day = 24 * 60 * 60;

// Sets the message and returns false, so a check can end with a single return Fail(...).
bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// A file's text; "" when there is none.
std::string TextOf(const std::string& path) {
  std::string text;
  return plat::ReadWholeFile(path, text) ? text : std::string();
}

// The public keys in files, each usable for signatures and given once.
bool ReadPublicKeys(const std::vector<std::string>& files, std::vector<TTrustKey>& keys, std::string& error) {
  // Stops at the first file that cannot be read, holds no usable key or repeats a fingerprint; the
  // repeat check also covers keys already in the vector when the call begins.
  for (const std::string& file : files) {
    std::string pem, why;
    TTrustKey key;
    if (!plat::ReadWholeFile(file, pem)) return Fail(error, "Cannot read the public key " + file);
    if (!plat::CheckPublicKey(pem, why) || !TrustKeyFromPem(pem, key))
      return Fail(error, "Not a usable public key in " + file + ": " + why);
    for (const TTrustKey& k : keys)
      if (k.Fingerprint == key.Fingerprint) return Fail(error, "The key in " + file + " is given twice");
    keys.push_back(key);
  }
  return true;
}

// The signatures over data by the private keys in keyFiles, each of which
// must belong to one of candidates (of whose, for the message).
bool SignLines(const std::vector<std::string>& keyFiles, const std::string& data,
               const std::vector<TTrustKey>& candidates, const std::string& whose, std::vector<TSignatureLine>& lines,
               std::string& error) {
  // Each key file signs data, and the signature is then matched against candidates to learn which
  // key made it; a key outside candidates fails the whole call.
  for (const std::string& keyFile : keyFiles) {
    TSignatureLine line;
    if (!SignWithKeyFile(keyFile, data, line.Signature, error)) return false;
    const TTrustKey* signer = FindSigner(data, line.Signature, candidates);
    if (!signer) return Fail(error, keyFile + " is not the private key of a root key of " + whose);
    line.Fingerprint = signer->Fingerprint;
    // A key signs once: a later signature replaces its earlier one.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const TSignatureLine& l) { return l.Fingerprint == line.Fingerprint; }),
                lines.end());
    // Example: with lines from keys A and B, signing again with A leaves B followed by the new
    // line of A.
    lines.push_back(line);
  }
  return true;
}

// "1 of the 2 signatures root.3 needs"
std::string Tally(const std::string& data, const std::vector<TSignatureLine>& lines, const TRootSet& set) {
  // The count is taken against set's own keys, so a signature by a key outside the set adds
  // nothing to it.
  return std::to_string(CountSigners(data, lines, set.Keys)) + " of the " + std::to_string(set.Threshold) +
         " signatures " + RootFileName(set.Version) + " needs";
}

// True when at least Threshold of set's keys have a signature over data among the lines.
bool Signed(const std::string& data, const std::vector<TSignatureLine>& lines, const TRootSet& set) {
  return CountSigners(data, lines, set.Keys) >= set.Threshold;
}

// The version a root file's name gives (root.<n>); 0 for another name.
int64_t RootVersionOf(const std::string& name) {
  // Example: "root.12" gives 12, while "root.012", "root.", "root.1a" and "root." followed by more
  // than nine digits give 0.
  const std::string number = name.compare(0, 5, "root.") == 0 ? name.substr(5) : std::string();
  if (number.empty() || number.size() > 9 || number[0] == '0' ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  // At most nine digits without a leading zero keep the value below 1,000,000,000, so stoll never
  // throws here.
  return std::stoll(number);
}

// The versions of the root files in folder, ascending.
std::vector<int64_t> RootVersions(const std::string& folder) {
  std::vector<int64_t> versions;
  // Folders and any name that does not read as a version are skipped.
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "root.*"))
    if (!e.IsDirectory && RootVersionOf(e.Name) > 0) versions.push_back(RootVersionOf(e.Name));
  // Sorted here, so callers can rely on back() being the highest version whatever order the folder
  // listing has.
  std::sort(versions.begin(), versions.end());
  return versions;
}

// root.<version> of folder as a set for this product, with its text and signature lines.
bool ReadRootFile(const std::string& folder, int64_t version, TRootSet& set, std::string& text,
                  std::vector<TSignatureLine>& lines, std::string& error) {
  // Callers read versions from 1 upward, so a missing file means a gap in the sequence.
  const std::string path = folder + plat::PathDelim + RootFileName(version);
  std::string why;
  if (!plat::ReadWholeFile(path, text))
    return Fail(error, "Missing " + path + ": the root sets run root.1, root.2, ... without a gap");
  if (!ParseRootSet(text, set, why)) return Fail(error, path + " does not read: " + why);
  // The version inside the text must match the one in the file name, so a renamed root file is
  // refused.
  if (set.Version != version) return Fail(error, path + " holds version " + std::to_string(set.Version));
  if (set.Product != ReleaseProduct) return Fail(error, path + " is for another product: " + set.Product);
  // A missing signature file reads as empty text; whether the set has enough signatures is judged
  // by the caller.
  lines = ParseSignatureLines(TextOf(path + kSignatureSuffix));
  return true;
}

// The root set root.<last> of folder, read with every one before it from
// root.1, each taking over from the one before.
bool ReadRootChain(const std::string& folder, int64_t last, TRootSet& current, std::string& error) {
  // Every version from 1 is read and checked anew on each call, so a chain of n sets means n files
  // read.
  for (int64_t version = 1; version <= last; ++version) {
    TRootSet set;
    std::string text;
    std::vector<TSignatureLine> lines;
    if (!ReadRootFile(folder, version, set, text, lines, error)) return false;
    // root.1 needs only its own threshold; each later set must pass RootSetFollows against the set
    // before it, with its signature lines formatted back to text.
    const bool follows =
        version == 1 ? Signed(text, lines, set) : RootSetFollows(current, set, text, FormatSignatureLines(lines));
    if (!follows) {
      std::string tally = Tally(text, lines, set);
      // For a later set the message names both thresholds, e.g. "1 of the 2 signatures root.3
      // needs and 2 of the 2 signatures root.2 needs".
      if (version > 1) tally += " and " + Tally(text, lines, current);
      return Fail(error, folder + plat::PathDelim + RootFileName(version) + " has " + tally +
                             ": finish it with karvo_publish sign, or remove it");
    }
    // The accepted set becomes the reference that the next version must follow.
    current = set;
  }
  return true;
}

// The current root set of folder: the last of its chain.
bool CurrentRootSet(const std::string& folder, TRootSet& root, std::string& error) {
  // Reading up to the highest version found also requires every lower version to be present and
  // complete.
  const std::vector<int64_t> versions = RootVersions(folder);
  if (versions.empty()) return Fail(error, "No root set in " + folder + ": make one with karvo_publish root");
  return ReadRootChain(folder, versions.back(), root, error);
}

// Writes a trust file and its signature file.
bool WriteSigned(const std::string& path, const std::string& text, const std::vector<TSignatureLine>& lines,
                 std::string& error) {
  // Both writes go through WriteByRename, the text first and then its signatures; either failing
  // gives the same error naming path.
  if (!WriteByRename(path, text) || !WriteByRename(path + kSignatureSuffix, FormatSignatureLines(lines)))
    return Fail(error, "Cannot write " + path);
  return true;
}

// A refusal's end for a file short of signatures.
const char* const NotWritten = ": nothing written (with --partial it is written for the other holders to sign in turn)";

// The release keys of a keys file, for the report.
void ListReleaseKeys(const TKeysFile& keys, TCeremonyReport& report) {
  for (const TReleaseKey& k : keys.Keys)
    report.push_back("  release key " + k.Key.Fingerprint + " version " + std::to_string(k.KeyVersion));
}

// What a short file still needs, for the report.
std::string StillShort(const std::string& path) {
  return "Not complete: the other holders sign it in turn with karvo_publish sign --file " + path +
         " --key ROOTKEY.pem; services do not take it before it is complete";
}

}  // namespace

// Reads the private key and signs data with it; on failure the error names the key file and the
// reason SignData gave.
bool SignWithKeyFile(const std::string& keyFile, const std::string& data, std::string& signature, std::string& error) {
  std::string key, why;
  if (!plat::ReadWholeFile(keyFile, key)) return Fail(error, "Cannot read the signing key " + keyFile);
  if (!plat::SignData(data, key, signature, why)) return Fail(error, "Cannot sign with " + keyFile + ": " + why);
  return true;
}

// Derives the public key from the private key file and gives that key's fingerprint.
bool SigningKeyFingerprint(const std::string& keyFile, std::string& fingerprint, std::string& error) {
  std::string key, publicKey, why;
  if (!plat::ReadWholeFile(keyFile, key)) return Fail(error, "Cannot read the signing key " + keyFile);
  if (!plat::PublicKeyOfPrivateKey(key, publicKey, why)) return Fail(error, "Cannot read " + keyFile + ": " + why);
  fingerprint = plat::PublicKeyFingerprint(publicKey);
  // The || turns an empty fingerprint into a failure with its own message, while a non-empty one
  // returns true.
  return !fingerprint.empty() || Fail(error, "Cannot take the fingerprint of " + keyFile);
}

// Makes the next root set: it reads the existing chain, reads the new keys, signs the text and
// writes it when complete or when partial output is asked for.
bool WriteRootSet(const TRootOptions& options, TCeremonyReport& report, std::string& error) {
  const TServedTree tree(options.OutputFolder);
  const std::vector<int64_t> versions = RootVersions(tree.ConfigFolder);
  TRootSet set, previous;
  // The new version is one above the highest root file in the config folder, or 1 when there is
  // none.
  set.Version = versions.empty() ? 1 : versions.back() + 1;
  set.Product = ReleaseProduct;
  set.Threshold = options.Threshold;
  // Before a new set is made, the whole existing chain must be complete, so an unfinished root
  // file blocks the next version.
  if (set.Version > 1 && !ReadRootChain(tree.ConfigFolder, set.Version - 1, previous, error)) return false;
  if (!ReadPublicKeys(options.KeyFiles, set.Keys, error)) return false;
  // Example: three keys allow thresholds 1 to 3, while 0 or 4 is refused.
  if (set.Threshold < 1 || static_cast<size_t>(set.Threshold) > set.Keys.size())
    return Fail(error, "The threshold must be between 1 and the number of keys (" + std::to_string(set.Keys.size()) +
                           "): " + std::to_string(options.Threshold));
  const std::string name = RootFileName(set.Version), path = tree.Beside(name);
  const std::string text = FormatRootSet(set);
  // A new set needs its own threshold and the previous set's, so a signer may hold a key of either
  // set.
  std::vector<TTrustKey> signers = set.Keys;
  signers.insert(signers.end(), previous.Keys.begin(), previous.Keys.end());
  std::vector<TSignatureLine> lines;
  const std::string whose = set.Version > 1 ? name + " or " + RootFileName(previous.Version) : name;
  if (!SignLines(options.SignKeyFiles, text, signers, whose, lines, error)) return false;

  std::string tally = Tally(text, lines, set);
  if (set.Version > 1) tally += " and " + Tally(text, lines, previous);
  // Example: root.3 with threshold 2 after root.2 with threshold 2 is complete only when two
  // root.3 keys and two root.2 keys have signed it.
  const bool complete = Signed(text, lines, set) && (set.Version == 1 || Signed(text, lines, previous));
  // Without partial output a short set is refused before anything is written; with it the file is
  // written for the other holders to finish.
  if (!complete && !options.Partial) return Fail(error, name + " would have " + tally + NotWritten);
  if (!WriteSigned(path, text, lines, error)) return false;

  report.push_back("Wrote " + path + ": threshold " + std::to_string(set.Threshold) + " of " +
                   std::to_string(set.Keys.size()) + " keys, signed with " + tally);
  if (!complete) report.push_back(StillShort(path));
  if (set.Version == 1) {
    // The service holds version 1 itself: the file is the record and the chain's base.
    std::string pems;
    // The key files are joined with semicolons as a CMake list, e.g. "a.pem;b.pem".
    for (const std::string& file : options.KeyFiles) pems += (pems.empty() ? "" : ";") + file;
    report.push_back("Version 1 is built into the service: build the product with these keys and this threshold:");
    report.push_back("  cmake --preset win32 \"-DKARVO_ROOT_PUBLIC_KEYS=" + pems +
                     "\" -DKARVO_ROOT_THRESHOLD=" + std::to_string(set.Threshold));
    return true;
  }
  // A keys file is judged only for a complete later set: when one exists and the new set's
  // threshold does not cover its signatures, the report says it must be re-signed.
  const std::string keysText = TextOf(tree.Beside(kKeysFileName));
  if (complete && !keysText.empty() &&
      !SignedByRootSet(keysText, TextOf(tree.Beside(kKeysFileName) + kSignatureSuffix), set))
    report.push_back("Services that take " + name + " take a keys file only when " + name +
                     " signed it: write one with karvo_publish keys, signed by its holders, before " + name +
                     " is served");
  return true;
}

// Makes the next keys file: it continues the versions of the existing file, keeps the versions of
// the keys carried over, and is signed by the current root set.
bool WriteKeysFile(const TKeysOptions& options, TCeremonyReport& report, std::string& error) {
  const TServedTree tree(options.OutputFolder);
  const std::string path = tree.Beside(kKeysFileName);
  TRootSet root;
  // Release keys are signed by the current root set, so the whole root chain must be complete
  // first.
  if (!CurrentRootSet(tree.ConfigFolder, root, error)) return false;
  TKeysFile before;
  std::string why;
  // An existing keys file must parse, since the new file's version and its key versions continue
  // from it.
  if (plat::FileExists(path) && !ParseKeysFile(TextOf(path), before, why))
    return Fail(error, path + " does not read: " + why + " (remove it to begin again at version 1)");
  if (options.ExpiresDays < 1 || options.ExpiresDays > 3650)
    return Fail(error, "Expiry out of range (1 to 3650 days): " + std::to_string(options.ExpiresDays));

  TKeysFile keys;
  keys.Version = before.Version + 1;
  // Example: 365 days gives an expiry of now plus 31,536,000 seconds, and every release key in the
  // file expires with it.
  keys.Expires = plat::Clock().UtcSeconds() + options.ExpiresDays * Day;
  keys.Product = ReleaseProduct;
  std::vector<std::string> files;
  for (const TKeysOptions::TKeyFile& file : options.ReleaseKeys) files.push_back(file.File);
  std::vector<TTrustKey> read;
  if (!ReadPublicKeys(files, read, error)) return false;
  // highest starts at the largest version in the earlier file, so a new key never takes the
  // version of any key that file named, even one now dropped.
  int64_t highest = 0;
  for (const TReleaseKey& k : before.Keys) highest = std::max(highest, k.KeyVersion);
  for (size_t i = 0; i < read.size(); ++i) {
    // A version of 0 from the options counts as none given and is filled in below.
    TReleaseKey key{read[i], options.ReleaseKeys[i].Version, keys.Expires};
    for (const TTrustKey& r : root.Keys)
      if (r.Fingerprint == key.Key.Fingerprint)
        return Fail(error, files[i] + " is a root key: release keys sign online and must be others");
    // A key keeps its version; a new one comes above every version before it.
    for (const TReleaseKey& k : before.Keys)
      if (key.KeyVersion == 0 && k.Key.Fingerprint == key.Key.Fingerprint) key.KeyVersion = k.KeyVersion;
    // Example: earlier keys at versions 1 and 2, key A carried over keeps 1, and a new key B with
    // no version gets 3.
    if (key.KeyVersion == 0) key.KeyVersion = highest + 1;
    // highest follows every version assigned, so two new keys in one call get successive versions.
    highest = std::max(highest, key.KeyVersion);
    keys.Keys.push_back(key);
  }
  // Reached only when no release key was given, since each key read is either appended or fails
  // the call.
  if (keys.Keys.empty()) return Fail(error, "A keys file names at least one release key");
  const std::string text = FormatKeysFile(keys);
  std::vector<TSignatureLine> lines;
  // Only the current root set's keys may sign a keys file.
  if (!SignLines(options.SignKeyFiles, text, root.Keys, RootFileName(root.Version), lines, error)) return false;
  const bool complete = Signed(text, lines, root);
  if (!complete && !options.Partial)
    return Fail(error, "The keys file would have " + Tally(text, lines, root) + NotWritten);
  if (!WriteSigned(path, text, lines, error)) return false;

  report.push_back("Wrote " + path + " version " + std::to_string(keys.Version) + ", in force until " +
                   plat::FormatUtc(keys.Expires) + ", signed with " + Tally(text, lines, root));
  ListReleaseKeys(keys, report);
  if (!complete) report.push_back(StillShort(path));
  // The live configuration signed by a key this file drops is refused once the file is served.
  const std::string config = TextOf(tree.ConfigFile);
  // read holds the keys this file names, so this checks whether the served configuration's
  // signature comes from one of them; the file is written either way.
  if (!config.empty() && !FindSigner(config, TextOf(tree.SignatureFile), read))
    report.push_back("The configuration in " + tree.ConfigFolder +
                     " is not signed by a key this file names: publish again with one of them");
  return true;
}

// Adds one signature to an existing keys or root file, keeping the signatures it has, and reports
// how far each threshold it needs is met.
bool SignTrustFile(const std::string& file, const std::string& keyFile, TCeremonyReport& report, std::string& error) {
  std::string text;
  if (!plat::ReadWholeFile(file, text)) return Fail(error, "Cannot read " + file);
  const std::string parent = plat::FromPath(plat::ToPath(file).parent_path());
  // A bare file name has no parent folder, so the working folder "." is used.
  const std::string folder = parent.empty() ? "." : parent;
  const std::string name = plat::FromPath(plat::ToPath(file).filename());
  std::vector<TSignatureLine> lines = ParseSignatureLines(TextOf(file + kSignatureSuffix));
  std::string why;
  // The sets whose thresholds the file needs: the current one for a keys
  // file; its own and the one before for a root set.
  std::vector<TRootSet> sets;
  if (name == kKeysFileName) {
    TKeysFile keys;
    TRootSet root;
    if (!ParseKeysFile(text, keys, why)) return Fail(error, file + " does not read: " + why);
    if (!CurrentRootSet(folder, root, error)) return false;
    sets.push_back(root);
    report.push_back("Keys file version " + std::to_string(keys.Version) + ", in force until " +
                     plat::FormatUtc(keys.Expires) + ":");
    ListReleaseKeys(keys, report);
  } else {
    const int64_t version = RootVersionOf(name);
    if (version == 0) return Fail(error, "karvo_publish sign signs a keys or root.<n> file, not " + file);
    TRootSet set, previous;
    std::string ignored;
    std::vector<TSignatureLine> ignoredLines;
    // This reads the file's own set with its checks of name, version and product; the text and
    // signature lines were already taken above, so these outputs are discarded.
    if (!ReadRootFile(folder, version, set, ignored, ignoredLines, error)) return false;
    // Signing root.<n> needs the chain up to root.<n-1> complete, but not root.<n> itself.
    if (version > 1 && !ReadRootChain(folder, version - 1, previous, error)) return false;
    sets.push_back(set);
    if (version > 1) sets.push_back(previous);
    report.push_back("Root set version " + std::to_string(set.Version) + ", threshold " +
                     std::to_string(set.Threshold) + " of:");
    for (const TTrustKey& k : set.Keys) report.push_back("  root key " + k.Fingerprint);
  }
  std::vector<TTrustKey> signers;
  std::string whose;
  for (const TRootSet& set : sets) {
    signers.insert(signers.end(), set.Keys.begin(), set.Keys.end());
    whose += (whose.empty() ? "" : " or ") + RootFileName(set.Version);
  }
  // The file is written with the new signature even when it is still short; a signature from a key
  // that already signed replaces the earlier one.
  if (!SignLines({keyFile}, text, signers, whose, lines, error) || !WriteSigned(file, text, lines, error)) return false;
  bool complete = true;
  std::string tally;
  for (const TRootSet& set : sets) {
    // complete holds only when every set in sets has its threshold met.
    complete = complete && Signed(text, lines, set);
    tally += (tally.empty() ? "" : " and ") + Tally(text, lines, set);
  }
  report.push_back("Signed " + file + ": it has " + tally + (complete ? ", complete" : ", not complete yet"));
  return true;
}

// Checks that a release key the keys file currently holds in force made signature; a failure
// explains the reason.
bool CheckReleaseKeyInForce(const TServedTree& tree, const std::string& keyFile, const std::string& data,
                            const std::string& signature, int64_t now, std::string& error) {
  const std::string path = tree.Beside(kKeysFileName);
  // Without a keys file there is nothing to check against, and any signing key passes.
  if (!plat::FileExists(path)) return true;
  TKeysFile keys;
  std::string why;
  if (!ParseKeysFile(TextOf(path), keys, why)) return Fail(error, "The keys file " + path + " does not read: " + why);
  // Accepted when the signature comes from one of the keys ReleaseKeysInForce gives for now.
  if (FindSigner(data, signature, ReleaseKeysInForce(keys, now))) return true;
  const std::string file = path + " (version " + std::to_string(keys.Version) + ")";
  // Otherwise the message names one reason, in this order: the whole file has expired, then the
  // key is named but no longer in force, then the key is not named at all.
  if (keys.Expires <= now)
    return Fail(error, "The keys file " + file + " expired " + plat::FormatUtc(keys.Expires) +
                           ": the root holders write a new one (karvo_publish keys)");
  for (const TReleaseKey& k : keys.Keys)
    if (FindSigner(data, signature, {k.Key}))
      return Fail(error, "The release key " + keyFile + " expired " + plat::FormatUtc(k.Expires) + " in " + file);
  return Fail(error, "The signing key " + keyFile + " is not a release key of " + file +
                         ": a key the keys file does not name cannot sign");
}

bool MakeTimestamp(const std::string& config, const std::string& keyFile, int32_t days, int64_t now,
                   std::string& timestamp, std::string& signature, std::string& error) {
  // Days must lie between 1 and MaxTimestampDays, both included.
  if (days < 1 || days > MaxTimestampDays)
    return Fail(error,
                "Timestamp out of range (1 to " + std::to_string(MaxTimestampDays) + " days): " + std::to_string(days));
  // The timestamp ties the configuration's SHA-256 to an expiry days ahead, e.g. 7 days gives now
  // plus 604,800 seconds.
  timestamp = FormatTimestampFile({plat::Sha256Hex(config), now + days * Day, ReleaseProduct});
  return SignWithKeyFile(keyFile, timestamp, signature, error);
}

bool RefreshTimestamp(const TRefreshOptions& options, TCeremonyReport& report, std::string& error) {
  const TServedTree tree(options.OutputFolder);
  std::string config, timestamp, signature;
  if (!plat::ReadWholeFile(tree.ConfigFile, config))
    return Fail(error, "No configuration in " + tree.ConfigFile + ": publish first");
  const int64_t now = plat::Clock().UtcSeconds();
  // The timestamp is signed first so that its signature can be checked against the keys file; a
  // key not in force is refused before anything is written.
  if (!MakeTimestamp(config, options.SignKeyFile, options.Days, now, timestamp, signature, error) ||
      !CheckReleaseKeyInForce(tree, options.SignKeyFile, timestamp, signature, now, error))
    return false;
  const std::string path = tree.Beside(kTimestampFileName);
  // The timestamp is written before its signature file; either write failing gives the same error.
  if (!WriteByRename(path, timestamp) || !WriteByRename(path + kSignatureSuffix, signature))
    return Fail(error, "Cannot write " + path);
  TReleaseLine release;
  // The report names the release serial found in the configuration, or "none" when no release line
  // is found.
  const std::string serial = FindReleaseLine(config, release) ? release.Serial : std::string("none");
  report.push_back("Wrote " + path + ": the configuration of release " + serial + " is fresh until " +
                   plat::FormatUtc(now + options.Days * Day));
  return true;
}
