// OpenSSL (libcrypto) backend of the signatures. PEM_read_bio_* take PEM text
// from a memory BIO; EVP_DigestSign/Verify with SHA-256 use PKCS#1 v1.5
// padding for RSA keys unless told otherwise.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/Crypto.h"

namespace plat {

namespace {

// The three deleters let std::unique_ptr free each OpenSSL object on every way out of a function,
// including the early returns below.
struct TBioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TMdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using TBio = std::unique_ptr<BIO, TBioDeleter>;
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;

// BIO_new_mem_buf makes a read-only BIO that reads the string's bytes in place, so the string must
// outlive the BIO; a null result is handled by the callers as an unreadable key.
TBio MemoryBio(const std::string& text) { return TBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// No pass phrase: an encrypted key fails to read instead of prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The key when it is RSA of the minimum size; error tells why not.
TKey StrongRsa(TKey key, std::string& error) {
  // The checks run in order: no key, then not RSA, then too few bits; error is written only on
  // failure and left as it was when the key is returned.
  if (!key) {
    error = "Not a PEM key";
  } else if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "Not an RSA key";
  } else if (EVP_PKEY_bits(key.get()) < MinRsaBits) {
    error = "RSA key of " + std::to_string(EVP_PKEY_bits(key.get())) + " bits; at least " + std::to_string(MinRsaBits) +
            " are needed";
  } else {
    return key;
  }
  // Empties OpenSSL's per-thread error queue so that a failed read here leaves no stale entry for
  // a later call to report.
  ERR_clear_error();
  return nullptr;
}

TKey ReadPublicKey(const std::string& pem, std::string& error) {
  TBio bio = MemoryBio(pem);
  // A missing BIO or text that is not a PEM public key gives null, which StrongRsa reports as "Not
  // a PEM key".
  return StrongRsa(TKey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr), error);
}

TKey ReadPrivateKey(const std::string& pem, std::string& error) {
  TBio bio = MemoryBio(pem);
  // With NoPassphrase an encrypted private key yields null here and is reported as "Not a PEM
  // key".
  return StrongRsa(TKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr), error);
}

bool VerifyWith(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  TMdCtx ctx(EVP_MD_CTX_new());
  // Only a result of 1 counts: EVP_DigestVerify returns 0 for a signature that does not match and
  // a negative value for other errors, and both give false.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The bytes as lower-case hexadecimal digits.
std::string Hex(const unsigned char* bytes, unsigned int size) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first: 0xA7 becomes "a7", so a SHA-256 digest of 32
  // bytes becomes 64 characters.
  for (unsigned int i = 0; i < size; ++i) out += std::string{hex[bytes[i] >> 4], hex[bytes[i] & 15]};
  return out;
}

}  // namespace

// Hashes the key's DER encoding with SHA-256; unlike ReadPublicKey, any readable key type and size
// is accepted, and an unreadable key gives an empty string.
std::string PublicKeyFingerprint(const std::string& pemPublicKey) {
  TBio bio = MemoryBio(pemPublicKey);
  TKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER buffer itself when der is null; OPENSSL_free below releases it,
  // and freeing a null pointer when encoding failed does nothing.
  const int size = key ? i2d_PUBKEY(key.get(), &der) : -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const bool ok =
      size > 0 && EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return std::string();
  return Hex(digest, digestSize);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) == 1;
  ERR_clear_error();
  return ok ? Hex(digest, size) : std::string();
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size) != nullptr;
  ERR_clear_error();
  return ok ? Hex(mac, size) : std::string();
}

bool CheckPublicKey(const std::string& pemPublicKey, std::string& error) {
  return ReadPublicKey(pemPublicKey, error) != nullptr;
}

bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::vector<std::string>& pemPublicKeys) {
  // Keys are tried in list order and the first match wins; a key that cannot be read or is weak is
  // skipped, and an empty list gives false.
  for (const std::string& pem : pemPublicKeys) {
    std::string error;
    TKey key = ReadPublicKey(pem, error);
    if (key && VerifyWith(key.get(), data, signature)) return true;
  }
  return false;
}

bool SignData(const std::string& data, const std::string& pemPrivateKey, std::string& signature, std::string& error) {
  TKey key = ReadPrivateKey(pemPrivateKey, error);
  if (!key) return false;
  TMdCtx ctx(EVP_MD_CTX_new());
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The first EVP_DigestSign call, with no buffer, only reports the largest signature size; the
  // second writes it and sets size to the real length, which resize then keeps.
  if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &size, bytes, data.size()) == 1) {
    signature.assign(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size, bytes, data.size()) == 1) {
      signature.resize(size);
      return true;
    }
  }
  ERR_clear_error();
  error = "Signing failed";
  return false;
}

bool PublicKeyOfPrivateKey(const std::string& pemPrivateKey, std::string& pemPublicKey, std::string& error) {
  TKey key = ReadPrivateKey(pemPrivateKey, error);
  if (!key) return false;
  TBio out(BIO_new(BIO_s_mem()));
  char* text = nullptr;
  // BIO_get_mem_data points text into the BIO's own buffer, which is not NUL-terminated and is
  // freed with out, so the text is copied by its length below.
  const long size = out && PEM_write_bio_PUBKEY(out.get(), key.get()) == 1 ? BIO_get_mem_data(out.get(), &text) : 0;
  ERR_clear_error();
  if (size <= 0 || !text) {
    error = "Cannot write the public key";
    return false;
  }
  pemPublicKey.assign(text, static_cast<size_t>(size));
  return true;
}

bool RandomBytes(size_t count, std::string& bytes) {
  bytes.assign(count, '\0');
  // A count of zero succeeds without calling RAND_bytes.
  return count == 0 || RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) == 1;
}

}  // namespace plat
