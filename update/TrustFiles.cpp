/*
 * Reads and writes the text of the trust files and checks signatures against them. Parsers pick
 * lines by their "#kind;" prefix, turn number, time and key fields into values, and refuse the
 * whole file when any field is not of its form. Formatters write the same fields back with CR LF.
 * Keys travel as base64 DER and are rebuilt into PEM so their fingerprint can be computed and
 * compared with the one named. CountSigners and the functions built on it count distinct verified
 * keys against a threshold, while ReleaseKeysInForce filters release keys by expiry.
 */
#include "update/TrustFiles.h"

#include <set>

#include "common/Base64.h"
#include "update/ReleaseLine.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

std::string RootFileName(int64_t version) { return kRootFilePrefix + std::to_string(version); }

namespace {

const char* const PemHead = "-----BEGIN PUBLIC KEY-----";
const char* const PemTail = "-----END PUBLIC KEY-----";

// A whole number of at most 18 digits; false otherwise.
bool ParseNumber(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoll(text);
  return true;
}

// Exactly 64 lower-case hexadecimal digits; a digest or fingerprint in upper case is refused.
bool IsDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The key of a "<fingerprint>;<base64 DER>" pair: false when the key does not
// read or is not the one the fingerprint names.
bool ReadKey(const std::string& fingerprint, const std::string& der64, TTrustKey& key) {
  std::string der;
  if (!Base64Decode(der64, der) || der.empty()) return false;
  // Rebuilds PEM from the decoded bytes, re-encoded in 64-character lines, so the field's own line
  // breaks or layout do not matter.
  std::string pem = std::string(PemHead) + "\n";
  const std::string body = Base64Encode(der);
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += std::string(PemTail) + "\n";
  // Compared exactly, so the fingerprint field must have the form PublicKeyFingerprint gives.
  return TrustKeyFromPem(pem, key) && key.Fingerprint == fingerprint;
}

// The base64 of a key's DER form, from its PEM text.
std::string KeyText(const TTrustKey& key) {
  // Takes the body between the PEM markers, decodes it and re-encodes it as one line, so the field
  // holds no line break. Without both markers, or with an undecodable body, it returns an empty
  // string, which ReadKey refuses when read back.
  const size_t begin = key.Pem.find(PemHead);
  const size_t end = key.Pem.find(PemTail);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
  std::string der;
  const size_t from = begin + std::string(PemHead).size();
  if (!Base64Decode(key.Pem.substr(from, end - from), der)) return std::string();
  return Base64Encode(der);
}

// The lines of text that begin with "<kind>;", split at ';'.
std::vector<std::vector<std::string>> Lines(const std::string& text, const std::string& kind) {
  // The ';' is added so that "#key" does not also take "#keys;" lines, and "#root" does not take
  // "#rootkey;" lines.
  return MarkedLines(text, kind + ";");
}

bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// A time field; false when it is not of the UTC form.
bool ParseTime(const std::string& text, int64_t& seconds) { return plat::ParseUtc(text, seconds); }

}  // namespace

bool TrustKeyFromPem(const std::string& pem, TTrustKey& key) {
  const std::string fingerprint = plat::PublicKeyFingerprint(pem);
  if (fingerprint.empty()) return false;
  key.Fingerprint = fingerprint;
  key.Pem = pem;
  return true;
}

bool ParseRootSet(const std::string& text, TRootSet& root, std::string& error) {
  root = TRootSet();
  const auto heads = Lines(text, "#root");
  // Exactly one head line with four fields; a second head line refuses the file.
  if (heads.size() != 1 || heads[0].size() != 4) return Fail(error, "no root line");
  int64_t threshold = 0;
  if (!ParseNumber(heads[0][1], root.Version) || root.Version < 1 || !ParseNumber(heads[0][2], threshold) ||
      threshold < 1)
    return Fail(error, "the root line is not of its form");
  // Capped before narrowing to int32; the check at the end still uses the uncapped value.
  root.Threshold = static_cast<int32_t>(threshold > 1000 ? 1000 : threshold);
  root.Product = heads[0][3];
  std::set<std::string> seen;
  for (const auto& line : Lines(text, "#rootkey")) {
    TTrustKey key;
    if (line.size() != 3 || !ReadKey(line[1], line[2], key)) return Fail(error, "a root key does not read");
    // A repeated fingerprint refuses the file, so the key count the threshold is checked against
    // holds each key once.
    if (!seen.insert(key.Fingerprint).second) return Fail(error, "a root key is named twice");
    root.Keys.push_back(key);
  }
  // No keys refuses the file, as does a threshold above the count: three keys with threshold 4
  // fail.
  if (root.Keys.empty() || static_cast<size_t>(threshold) > root.Keys.size())
    return Fail(error, "the threshold is above the number of root keys");
  return true;
}

bool ParseKeysFile(const std::string& text, TKeysFile& keys, std::string& error) {
  keys = TKeysFile();
  const auto heads = Lines(text, "#keys");
  if (heads.size() != 1 || heads[0].size() != 4) return Fail(error, "no keys line");
  // Unlike a root set, the version has no lower bound beyond being a number, so 0 is accepted.
  if (!ParseNumber(heads[0][1], keys.Version) || !ParseTime(heads[0][2], keys.Expires))
    return Fail(error, "the keys line is not of its form");
  keys.Product = heads[0][3];
  std::set<std::string> seen;
  for (const auto& line : Lines(text, "#key")) {
    TReleaseKey key;
    // Fields: fingerprint [1], key version [2], expiry [3], base64 key [4].
    if (line.size() != 5 || !ParseNumber(line[2], key.KeyVersion) || !ParseTime(line[3], key.Expires) ||
        !ReadKey(line[1], line[4], key.Key))
      return Fail(error, "a release key does not read");
    if (!seen.insert(key.Key.Fingerprint).second) return Fail(error, "a release key is named twice");
    keys.Keys.push_back(key);
  }
  return true;
}

bool ParseTimestampFile(const std::string& text, TTimestampFile& timestamp, std::string& error) {
  timestamp = TTimestampFile();
  const auto heads = Lines(text, "#timestamp");
  if (heads.size() != 1 || heads[0].size() != 4 || !IsDigest(heads[0][1]) || !ParseTime(heads[0][2], timestamp.Expires))
    return Fail(error, "no timestamp line of its form");
  timestamp.ConfigDigest = heads[0][1];
  timestamp.Product = heads[0][3];
  return true;
}

std::vector<TSignatureLine> ParseSignatureLines(const std::string& text) {
  std::vector<TSignatureLine> out;
  for (const auto& line : Lines(text, "#signature")) {
    TSignatureLine signature;
    // A line that does not read is skipped rather than failing the file, so it just counts toward
    // no threshold.
    if (line.size() != 3 || !IsDigest(line[1]) || !Base64Decode(line[2], signature.Signature)) continue;
    signature.Fingerprint = line[1];
    out.push_back(signature);
  }
  return out;
}

std::string FormatRootSet(const TRootSet& root) {
  std::string text =
      "#root;" + std::to_string(root.Version) + ";" + std::to_string(root.Threshold) + ";" + root.Product + "\r\n";
  for (const TTrustKey& key : root.Keys) text += "#rootkey;" + key.Fingerprint + ";" + KeyText(key) + "\r\n";
  return text;
}

std::string FormatKeysFile(const TKeysFile& keys) {
  std::string text =
      "#keys;" + std::to_string(keys.Version) + ";" + plat::FormatUtc(keys.Expires) + ";" + keys.Product + "\r\n";
  for (const TReleaseKey& key : keys.Keys)
    text += "#key;" + key.Key.Fingerprint + ";" + std::to_string(key.KeyVersion) + ";" + plat::FormatUtc(key.Expires) +
            ";" + KeyText(key.Key) + "\r\n";
  return text;
}

std::string FormatTimestampFile(const TTimestampFile& timestamp) {
  return "#timestamp;" + timestamp.ConfigDigest + ";" + plat::FormatUtc(timestamp.Expires) + ";" + timestamp.Product +
         "\r\n";
}

std::string FormatSignatureLines(const std::vector<TSignatureLine>& signatures) {
  std::string text;
  for (const TSignatureLine& s : signatures)
    text += "#signature;" + s.Fingerprint + ";" + Base64Encode(s.Signature) + "\r\n";
  return text;
}

// A line is tried only against keys whose fingerprint it names, and a fingerprint already counted
// is skipped. Lines a, a and b against keys {a, b, c} give 2; b's signature named as c gives 0 for
// that line.
int32_t CountSigners(const std::string& data, const std::vector<TSignatureLine>& signatures,
                     const std::vector<TTrustKey>& keys) {
  std::set<std::string> signers;
  for (const TSignatureLine& s : signatures) {
    if (signers.count(s.Fingerprint)) continue;
    for (const TTrustKey& key : keys)
      if (key.Fingerprint == s.Fingerprint && plat::VerifySignature(data, s.Signature, {key.Pem}))
        signers.insert(key.Fingerprint);
  }
  return static_cast<int32_t>(signers.size());
}

bool SignedByRootSet(const std::string& data, const std::string& signatureText, const TRootSet& root) {
  // The check for at least 1 keeps a default set (threshold 0) from passing with no signatures,
  // since 0 >= 0.
  return root.Threshold >= 1 && CountSigners(data, ParseSignatureLines(signatureText), root.Keys) >= root.Threshold;
}

// Tries every key in order, ignoring fingerprints, and returns the first that verifies.
const TTrustKey* FindSigner(const std::string& data, const std::string& signature, const std::vector<TTrustKey>& keys) {
  for (const TTrustKey& key : keys)
    if (plat::VerifySignature(data, signature, {key.Pem})) return &key;
  return nullptr;
}

bool RootSetFollows(const TRootSet& previous, const TRootSet& next, const std::string& nextText,
                    const std::string& signatureText) {
  // The version must be exactly previous + 1, so none can be skipped. The same signature lines
  // must meet both thresholds: previous threshold 2 and next threshold 1 need two of the old keys
  // and one of the new.
  return next.Version == previous.Version + 1 && SignedByRootSet(nextText, signatureText, previous) &&
         SignedByRootSet(nextText, signatureText, next);
}

std::vector<TTrustKey> ReleaseKeysInForce(const TKeysFile& keys, int64_t now) {
  std::vector<TTrustKey> inForce;
  // A file expiring at now already counts as expired; likewise a key is kept only while its expiry
  // is after now.
  if (keys.Expires <= now) return inForce;
  for (const TReleaseKey& key : keys.Keys)
    if (key.Expires > now) inForce.push_back(key.Key);
  return inForce;
}
