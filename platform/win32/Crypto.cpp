// CNG backend of the signatures, with calls that exist since Windows 7: the
// hash is made step by step (BCryptCreateHash, BCryptHashData,
// BCryptFinishHash; the one-shot BCryptHash came with Windows 10) into a hash
// object buffer we allocate (Windows 7 does not allocate it itself).
//
// crypt32 reads the PEM armour (CryptStringToBinaryA) and the DER structures
// (CryptDecodeObjectEx). Its RSA results are CryptoAPI key blobs, whose
// numbers are little-endian; CNG's BCRYPT_RSAKEY_BLOB wants them big-endian,
// so the numbers are reversed on the way.
#include "platform/win32/WinSupport.h"

#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/Crypto.h"

namespace plat {

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct TLocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using TLocal = std::unique_ptr<T, TLocalDeleter>;

struct TAlgDeleter {
  void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct TKeyDeleter {
  void operator()(void* h) const { BCryptDestroyKey(h); }
};
struct THashDeleter {
  void operator()(void* h) const { BCryptDestroyHash(h); }
};
using TAlg = std::unique_ptr<void, TAlgDeleter>;
using THash = std::unique_ptr<void, THashDeleter>;

// A key with the provider it was imported by; the key goes first.
struct TKey {
  TAlg Provider;
  std::unique_ptr<void, TKeyDeleter> Key;
  explicit operator bool() const { return Key != nullptr; }
  BCRYPT_KEY_HANDLE Get() const { return Key.get(); }
};

TAlg OpenAlgorithm(const wchar_t* name, ULONG flags = 0) {
  BCRYPT_ALG_HANDLE h = nullptr;
  return TAlg(BCryptOpenAlgorithmProvider(&h, name, nullptr, flags) == kSuccess ? h : nullptr);
}

// The DER bytes inside the PEM text whose label is exactly label.
bool PemToDer(const std::string& pem, const char* label, std::string& der) {
  if (pem.find(std::string("-----BEGIN ") + label + "-----") == std::string::npos) return false;
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr) ||
      size == 0)
    return false;
  der.assign(size, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr))
    return false;
  der.resize(size);
  return true;
}

// A structure crypt32 decodes and allocates; null when the bytes are not one.
template <class T>
TLocal<T> Decode(LPCSTR type, const void* der, size_t size) {
  void* out = nullptr;
  DWORD outSize = 0;
  if (!CryptDecodeObjectEx(kEncoding, type, static_cast<const BYTE*>(der), static_cast<DWORD>(size),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &outSize))
    return nullptr;
  return TLocal<T>(static_cast<T*>(out));
}

// Appends a little-endian number of size bytes, as big-endian; leading zero
// bytes dropped when trim is set (the public exponent's length is its own).
void AppendBigEndian(std::string& out, const BYTE* little, size_t size, bool trim = false) {
  std::string number(reinterpret_cast<const char*>(little), size);
  std::reverse(number.begin(), number.end());
  if (trim) number.erase(0, std::min(number.find_first_not_of('\0'), number.size() - 1));
  out += number;
}

std::string ExponentBigEndian(DWORD exponent, ULONG& size) {
  BYTE little[4];
  std::memcpy(little, &exponent, 4);
  std::string out;
  AppendBigEndian(out, little, 4, true);
  size = static_cast<ULONG>(out.size());
  return out;
}

// The CryptoAPI key blob's RSA header, after its BLOBHEADER.
const RSAPUBKEY* RsaHeader(const BYTE* blob) { return reinterpret_cast<const RSAPUBKEY*>(blob + sizeof(BLOBHEADER)); }

bool StrongEnough(DWORD bits, std::string& error) {
  if (bits >= static_cast<DWORD>(MinRsaBits)) return true;
  error = "RSA key of " + std::to_string(bits) + " bits; at least " + std::to_string(MinRsaBits) + " are needed";
  return false;
}

TKey ImportKey(const std::string& cngBlob, const wchar_t* type) {
  TKey key;
  key.Provider = OpenAlgorithm(BCRYPT_RSA_ALGORITHM);
  BCRYPT_KEY_HANDLE h = nullptr;
  if (key.Provider && BCryptImportKeyPair(key.Provider.get(), nullptr, type, &h,
                                          reinterpret_cast<BYTE*>(const_cast<char*>(cngBlob.data())),
                                          static_cast<ULONG>(cngBlob.size()), 0) == kSuccess)
    key.Key.reset(h);
  return key;
}

TKey ReadPublicKey(const std::string& pem, std::string& error) {
  std::string der;
  auto info = PemToDer(pem, "PUBLIC KEY", der)
                  ? Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der.data(), der.size())
                  : nullptr;
  if (!info) {
    error = "Not a PEM public key";
    return {};
  }
  if (!info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
    error = "Not an RSA key";
    return {};
  }
  auto blob = Decode<BYTE>(RSA_CSP_PUBLICKEYBLOB, info->PublicKey.pbData, info->PublicKey.cbData);
  if (!blob) {
    error = "Not a readable RSA public key";
    return {};
  }
  const RSAPUBKEY* rsa = RsaHeader(blob.get());
  if (!StrongEnough(rsa->bitlen, error)) return {};
  BCRYPT_RSAKEY_BLOB header = {};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = rsa->bitlen;
  header.cbModulus = rsa->bitlen / 8;
  const std::string exponent = ExponentBigEndian(rsa->pubexp, header.cbPublicExp);
  std::string cng(reinterpret_cast<const char*>(&header), sizeof(header));
  cng += exponent;
  AppendBigEndian(cng, reinterpret_cast<const BYTE*>(rsa + 1), header.cbModulus);
  TKey key = ImportKey(cng, BCRYPT_RSAPUBLIC_BLOB);
  if (!key) error = "The system did not take the RSA public key";
  return key;
}

// The RSA key inside a PKCS#8 PrivateKeyInfo: SEQUENCE { INTEGER version,
// SEQUENCE algorithm, OCTET STRING key }. crypt32 reads it with
// PKCS_PRIVATE_KEY_INFO, but Wine's crypt32 does not, so the DER is walked
// here when crypt32 refuses; the algorithm must be rsaEncryption.
bool Pkcs8RsaKey(const std::string& der, std::string& key) {
  size_t at = 0;
  // One DER element's tag and content; false when it does not fit.
  auto element = [&](unsigned char tag, std::string* content) {
    if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != tag) return false;
    size_t length = static_cast<unsigned char>(der[at + 1]);
    at += 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7f;
      if (bytes == 0 || bytes > 4 || at + bytes > der.size()) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
    }
    if (length > der.size() - at) return false;
    if (content) *content = der.substr(at, length);
    // The outer sequence is entered, the others are stepped over.
    if (tag != 0x30 || content) at += length;
    return true;
  };
  static const char rsaEncryption[] = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
  std::string algorithm;
  return element(0x30, nullptr) && element(0x02, &algorithm) && element(0x30, &algorithm) &&
         algorithm.compare(0, sizeof(rsaEncryption) - 1, rsaEncryption, sizeof(rsaEncryption) - 1) == 0 &&
         element(0x04, &key);
}

// The CryptoAPI PRIVATEKEYBLOB of an RSA private key in PKCS#8 ("PRIVATE
// KEY") or PKCS#1 ("RSA PRIVATE KEY") PEM text, when it is strong enough.
TLocal<BYTE> DecodePrivateKey(const std::string& pem, std::string& error) {
  std::string der;
  TLocal<BYTE> blob;
  if (PemToDer(pem, "PRIVATE KEY", der)) {
    auto info = Decode<CRYPT_PRIVATE_KEY_INFO>(PKCS_PRIVATE_KEY_INFO, der.data(), der.size());
    std::string rsaKey;
    if (info && info->Algorithm.pszObjId && std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) == 0)
      blob = Decode<BYTE>(PKCS_RSA_PRIVATE_KEY, info->PrivateKey.pbData, info->PrivateKey.cbData);
    else if (info)
      error = "Not an RSA key";
    else if (Pkcs8RsaKey(der, rsaKey))
      blob = Decode<BYTE>(PKCS_RSA_PRIVATE_KEY, rsaKey.data(), rsaKey.size());
  } else if (PemToDer(pem, "RSA PRIVATE KEY", der)) {
    blob = Decode<BYTE>(PKCS_RSA_PRIVATE_KEY, der.data(), der.size());
  }
  if (!blob) {
    if (error.empty()) error = "Not a readable PEM private key (encrypted keys are not read)";
    return nullptr;
  }
  if (!StrongEnough(RsaHeader(blob.get())->bitlen, error)) return nullptr;
  return blob;
}

// The CNG form of an RSA private key's PEM text.
TKey ReadPrivateKey(const std::string& pem, std::string& error) {
  TLocal<BYTE> blob = DecodePrivateKey(pem, error);
  if (!blob) return {};
  const RSAPUBKEY* rsa = RsaHeader(blob.get());
  // PRIVATEKEYBLOB after its headers: modulus, prime1, prime2, exponent1,
  // exponent2, coefficient (half length each but the modulus), private exponent.
  const size_t full = rsa->bitlen / 8, half = rsa->bitlen / 16;
  const BYTE* p = reinterpret_cast<const BYTE*>(rsa + 1);
  BCRYPT_RSAKEY_BLOB header = {};
  header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
  header.BitLength = rsa->bitlen;
  header.cbModulus = static_cast<ULONG>(full);
  header.cbPrime1 = header.cbPrime2 = static_cast<ULONG>(half);
  const std::string exponent = ExponentBigEndian(rsa->pubexp, header.cbPublicExp);
  std::string cng(reinterpret_cast<const char*>(&header), sizeof(header));
  cng += exponent;
  AppendBigEndian(cng, p, full);
  p += full;
  for (int i = 0; i < 5; ++i, p += half) AppendBigEndian(cng, p, half);
  AppendBigEndian(cng, p, full);
  TKey key = ImportKey(cng, BCRYPT_RSAFULLPRIVATE_BLOB);
  if (!key) error = "The system did not take the RSA private key";
  return key;
}

// The DER encoding crypt32 makes of a structure; false when it cannot.
bool Encode(LPCSTR type, const void* structure, std::string& der) {
  DWORD size = 0;
  if (!CryptEncodeObjectEx(kEncoding, type, structure, 0, nullptr, nullptr, &size) || size == 0) return false;
  der.assign(size, '\0');
  if (!CryptEncodeObjectEx(kEncoding, type, structure, 0, nullptr, reinterpret_cast<BYTE*>(&der[0]), &size))
    return false;
  der.resize(size);
  return true;
}

// SHA-256 of data, or its HMAC under key when one is given; false when CNG fails.
bool Sha256(const std::string& data, BYTE (&digest)[32], const std::string* key = nullptr) {
  TAlg sha = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM, key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  DWORD objectSize = 0;
  ULONG got = 0;
  if (!sha || BCryptGetProperty(sha.get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<BYTE*>(&objectSize),
                                sizeof(objectSize), &got, 0) != kSuccess)
    return false;
  std::unique_ptr<BYTE[]> object(new BYTE[objectSize]);
  BCRYPT_HASH_HANDLE h = nullptr;
  // CNG does not change the secret; its parameter is not const.
  BYTE* secret = key && !key->empty() ? reinterpret_cast<BYTE*>(const_cast<char*>(key->data())) : nullptr;
  const ULONG secretSize = key ? static_cast<ULONG>(key->size()) : 0;
  if (BCryptCreateHash(sha.get(), &h, object.get(), objectSize, secret, secretSize, 0) != kSuccess) return false;
  THash hash(h);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(data.data());
  for (size_t done = 0; done < data.size();) {
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    if (BCryptHashData(hash.get(), const_cast<BYTE*>(bytes + done), piece, 0) != kSuccess) return false;
    done += piece;
  }
  return BCryptFinishHash(hash.get(), digest, sizeof(digest), 0) == kSuccess;
}

std::string Hex(const BYTE (&digest)[32]) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (BYTE b : digest) out += std::string{hex[b >> 4], hex[b & 15]};
  return out;
}

}  // namespace

std::string PublicKeyFingerprint(const std::string& pemPublicKey) {
  std::string der;
  BYTE digest[32];
  if (!PemToDer(pemPublicKey, "PUBLIC KEY", der) || !Sha256(der, digest)) return std::string();
  return Hex(digest);
}

std::string Sha256Hex(const std::string& data) {
  BYTE digest[32];
  return Sha256(data, digest) ? Hex(digest) : std::string();
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  BYTE mac[32];
  return Sha256(data, mac, &key) ? Hex(mac) : std::string();
}

bool CheckPublicKey(const std::string& pemPublicKey, std::string& error) {
  return static_cast<bool>(ReadPublicKey(pemPublicKey, error));
}

bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::vector<std::string>& pemPublicKeys) {
  BYTE digest[32];
  if (pemPublicKeys.empty() || signature.empty() || !Sha256(data, digest)) return false;
  BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
  for (const std::string& pem : pemPublicKeys) {
    std::string error;
    TKey key = ReadPublicKey(pem, error);
    if (key && BCryptVerifySignature(key.Get(), &padding, digest, sizeof(digest),
                                     reinterpret_cast<BYTE*>(const_cast<char*>(signature.data())),
                                     static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1) == kSuccess)
      return true;
  }
  return false;
}

bool SignData(const std::string& data, const std::string& pemPrivateKey, std::string& signature, std::string& error) {
  TKey key = ReadPrivateKey(pemPrivateKey, error);
  if (!key) return false;
  BYTE digest[32];
  BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
  ULONG size = 0;
  if (Sha256(data, digest) &&
      BCryptSignHash(key.Get(), &padding, digest, sizeof(digest), nullptr, 0, &size, BCRYPT_PAD_PKCS1) == kSuccess) {
    signature.assign(size, '\0');
    if (BCryptSignHash(key.Get(), &padding, digest, sizeof(digest), reinterpret_cast<BYTE*>(&signature[0]), size, &size,
                       BCRYPT_PAD_PKCS1) == kSuccess) {
      signature.resize(size);
      return true;
    }
  }
  error = "Signing failed";
  return false;
}

bool PublicKeyOfPrivateKey(const std::string& pemPrivateKey, std::string& pemPublicKey, std::string& error) {
  TLocal<BYTE> blob = DecodePrivateKey(pemPrivateKey, error);
  if (!blob) return false;
  // A PUBLICKEYBLOB is the private blob's headers and modulus, marked public.
  const RSAPUBKEY* rsa = RsaHeader(blob.get());
  std::string publicBlob(reinterpret_cast<const char*>(blob.get()),
                         sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + rsa->bitlen / 8);
  reinterpret_cast<BLOBHEADER*>(&publicBlob[0])->bType = PUBLICKEYBLOB;
  reinterpret_cast<RSAPUBKEY*>(&publicBlob[sizeof(BLOBHEADER)])->magic = 0x31415352;  // "RSA1"
  // SubjectPublicKeyInfo with rsaEncryption and NULL parameters, as OpenSSL writes it.
  BYTE nullParameters[] = {0x05, 0x00};
  std::string rsaDer, infoDer;
  CERT_PUBLIC_KEY_INFO info = {};
  info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
  info.Algorithm.Parameters = {sizeof(nullParameters), nullParameters};
  DWORD size = 0;
  if (Encode(RSA_CSP_PUBLICKEYBLOB, publicBlob.data(), rsaDer)) {
    info.PublicKey = {static_cast<DWORD>(rsaDer.size()), reinterpret_cast<BYTE*>(&rsaDer[0]), 0};
    if (Encode(X509_PUBLIC_KEY_INFO, &info, infoDer) &&
        CryptBinaryToStringA(reinterpret_cast<const BYTE*>(infoDer.data()), static_cast<DWORD>(infoDer.size()),
                             CRYPT_STRING_BASE64, nullptr, &size) &&
        size > 0) {
      std::string base64(size, '\0');
      if (CryptBinaryToStringA(reinterpret_cast<const BYTE*>(infoDer.data()), static_cast<DWORD>(infoDer.size()),
                               CRYPT_STRING_BASE64, &base64[0], &size)) {
        base64.resize(size);
        if (base64.empty() || base64.back() != '\n') base64 += "\r\n";
        pemPublicKey = "-----BEGIN PUBLIC KEY-----\r\n" + base64 + "-----END PUBLIC KEY-----\r\n";
        return true;
      }
    }
  }
  error = "Cannot write the public key";
  return false;
}

bool RandomBytes(size_t count, std::string& bytes) {
  bytes.assign(count, '\0');
  return count == 0 || BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bytes[0]), static_cast<ULONG>(count),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG) == kSuccess;
}

}  // namespace plat
