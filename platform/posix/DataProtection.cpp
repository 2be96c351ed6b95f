// Machine-scope sealing on POSIX: AES-256-GCM (OpenSSL) under the machine's
// seal key, a machine secret only root can read. Sealed bytes: a 12-byte
// nonce, the cipher text, the 16-byte tag; the purpose is the additional
// authenticated data.
#include <openssl/evp.h>

#include <memory>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"

namespace plat {
namespace {

// Name of the machine secret that holds the seal key, kept as 64 lowercase hex digits (twice
// kKeyBytes).
const char* const kKeySecret = "MachineSealKey";
// A 32-byte key for AES-256, a 12-byte GCM nonce and a 16-byte tag, so a sealed value is never
// shorter than 28 bytes.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

// Frees the OpenSSL context on every return path, the failing ones included.
struct TCipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TCipherDeleter>;

// Two lowercase digits per byte, high nibble first, so a byte with value 167 becomes "a7" and the
// 32-byte key becomes 64 characters.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Accepts exactly 64 lowercase hex digits and nothing else, so uppercase, a trailing newline or
// another length makes a stored secret read as no key. Each pair is parsed in base 16, for example
// "a7" gives 167.
bool FromHex(const std::string& text, std::string& bytes) {
  if (text.size() != kKeyBytes * 2 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return true;
}

// True only when the secret can be read and decodes, leaving 32 bytes in key.
bool ReadKey(std::string& key) {
  std::string text;
  return ReadMachineSecret(kKeySecret, text) && FromHex(text, key);
}

// The key, made and kept at the first need; read back, as what is kept counts.
bool Key(std::string& key, std::string& error) {
  if (ReadKey(key)) return true;
  std::string made;
  // A fresh key is made only when no readable key exists. A write that succeeds but cannot be read
  // back and decoded still fails.
  if (!RandomBytes(kKeyBytes, made) || !WriteMachineSecret(kKeySecret, Hex(made)) || !ReadKey(key)) {
    error = "the machine's seal key cannot be kept";
    return false;
  }
  return true;
}

// Views a string's bytes as the unsigned pointers OpenSSL takes; the mutable overload lets OpenSSL
// write into the string's own storage.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

}  // namespace

// The key is created at the first seal, a new random nonce is drawn on each call, and the purpose
// is fed before the data as additional authenticated data (null output), so it must match exactly
// when unsealing.
bool SealForMachine(const std::string& data, const std::string& purpose, std::string& sealed, std::string& error) {
  std::string key, nonce;
  if (!Key(key, error)) return false;
  if (!RandomBytes(kNonceBytes, nonce)) {
    error = "no random bytes";
    return false;
  }
  TCipher ctx(EVP_CIPHER_CTX_new());
  // One byte more than the data so the output pointer stays valid even for empty data; GCM itself
  // writes as many bytes as it reads.
  std::string out(data.size() + 1, '\0'), tag(kTagBytes, '\0');
  int n = 0, last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(purpose), static_cast<int>(purpose.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out), &n, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, Bytes(tag)) != 1) {
    error = "sealing failed";
    return false;
  }
  // n plus last equals the data's length, so 10 bytes of data give 12 + 10 + 16 = 38 sealed bytes.
  out.resize(static_cast<size_t>(n + last));
  sealed = nonce + out + tag;
  return true;
}

// Only reads the key and never creates one, so a machine without a key fails here.
bool UnsealForMachine(const std::string& sealed, const std::string& purpose, std::string& data, std::string& error) {
  std::string key;
  if (!ReadKey(key)) {
    error = "this machine has no seal key";
    return false;
  }
  // 28 bytes is the seal of empty data; anything shorter cannot hold a nonce and a tag.
  if (sealed.size() < kNonceBytes + kTagBytes) {
    error = "too short";
    return false;
  }
  const std::string nonce = sealed.substr(0, kNonceBytes);
  std::string tag = sealed.substr(sealed.size() - kTagBytes);
  // For 38 sealed bytes: nonce at 0..11, body at 12..21 (10 bytes), tag at 22..37.
  const std::string body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  TCipher ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size() + 1, '\0');
  int n = 0, last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(purpose), static_cast<int>(purpose.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &n, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &last) != 1) {
    error = "it does not open with this machine's seal key";
    return false;
  }
  out.resize(static_cast<size_t>(n + last));
  data = out;
  return true;
}

}  // namespace plat
