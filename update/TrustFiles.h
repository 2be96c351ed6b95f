#pragma once
// The trust files beside the update configuration on the update server
// (patch/KarvoService/), written by karvo_publish and read by the service:
//
//   root.<n>, root.<n>.sig     a root set of version n (2 and up; version 1 is
//                              built into the program), signed by the root
//                              set it replaces and by itself
//   keys, keys.sig             the release keys in force, signed by the root set
//   timestamp, timestamp.sig   the configuration's freshness, by a release key
//   config.sig                 the configuration's signature, by a release key
//
// Text of ';'-separated lines (CR LF or LF); lines of other kinds are skipped,
// so later versions may add some. Times are UTC "yyyy-mm-ddThh:mm:ssZ"; keys
// are the base64 of the public key's DER form (SubjectPublicKeyInfo), named by
// their fingerprint (plat::PublicKeyFingerprint), which must be the key's own.
//   root:       #root;<version>;<threshold>;<product>
//               #rootkey;<fingerprint>;<key>                one per root key
//   keys:       #keys;<version>;<expires>;<product>
//               #key;<fingerprint>;<key version>;<expires>;<key>
//   timestamp:  #timestamp;<SHA-256 of the configuration>;<expires>;<product>
//   root.<n>.sig and keys.sig, one line per signature:
//               #signature;<fingerprint of the signing key>;<base64 signature>
//   config.sig and timestamp.sig: one signature's raw bytes, as
//   "openssl dgst -sha256 -sign" writes it.
// Signatures are RSA PKCS#1 v1.5 over SHA-256 of the file's exact bytes
// (platform/Crypto.h).
#include <cstdint>
#include <string>
#include <vector>

#include "update/UpdatePaths.h"

// The names beside the configuration: kKeysFileName, kTimestampFileName and
// kSignatureSuffix (update/UpdatePaths.h), and for a root set
// "root.<version>"
std::string RootFileName(int64_t version);

struct TTrustKey {
  std::string Fingerprint;  // 64 lower-case hexadecimal digits
  std::string Pem;          // "-----BEGIN PUBLIC KEY-----" ...
};

// A public key from its PEM text: false when the text holds none.
bool TrustKeyFromPem(const std::string& pem, TTrustKey& key);

struct TRootSet {
  int64_t Version = 0;
  int32_t Threshold = 0;  // 1 to the number of keys
  std::string Product;
  std::vector<TTrustKey> Keys;
};

struct TReleaseKey {
  TTrustKey Key;
  int64_t KeyVersion = 0;
  int64_t Expires = 0;  // UTC seconds
};

struct TKeysFile {
  int64_t Version = 0;
  int64_t Expires = 0;
  std::string Product;
  std::vector<TReleaseKey> Keys;
};

struct TTimestampFile {
  std::string ConfigDigest;  // SHA-256, 64 lower-case hexadecimal digits
  int64_t Expires = 0;
  std::string Product;
};

struct TSignatureLine {
  std::string Fingerprint;
  std::string Signature;  // raw bytes
};

// Each parser: false with error set when the head line is missing or any line
// of its kinds is not of its form (a key that does not read, a fingerprint
// that is not the key's, a threshold above the number of keys, a key twice).
bool ParseRootSet(const std::string& text, TRootSet& root, std::string& error);
bool ParseKeysFile(const std::string& text, TKeysFile& keys, std::string& error);
bool ParseTimestampFile(const std::string& text, TTimestampFile& timestamp, std::string& error);
std::vector<TSignatureLine> ParseSignatureLines(const std::string& text);

// The files' text, CR LF line ends, as the parsers read them back.
std::string FormatRootSet(const TRootSet& root);
std::string FormatKeysFile(const TKeysFile& keys);
std::string FormatTimestampFile(const TTimestampFile& timestamp);
std::string FormatSignatureLines(const std::vector<TSignatureLine>& signatures);

// How many different keys of the set signed data among the signature lines
// (a key counts once, however often it appears).
int32_t CountSigners(const std::string& data, const std::vector<TSignatureLine>& signatures,
                     const std::vector<TTrustKey>& keys);
// Whether the root set's threshold of its keys signed data.
bool SignedByRootSet(const std::string& data, const std::string& signatureText, const TRootSet& root);
// The key among keys whose signature signature is over data; nullptr: none.
const TTrustKey* FindSigner(const std::string& data, const std::string& signature, const std::vector<TTrustKey>& keys);

// Whether next, read from nextText and signed by the lines of signatureText,
// takes over from previous: the version after previous's, signed by the
// threshold of previous's keys and by the threshold of its own.
bool RootSetFollows(const TRootSet& previous, const TRootSet& next, const std::string& nextText,
                    const std::string& signatureText);
// The release keys of keys in force at now (UTC seconds): none once the keys
// file has expired, and of the rest those whose own expiry has not passed.
std::vector<TTrustKey> ReleaseKeysInForce(const TKeysFile& keys, int64_t now);
