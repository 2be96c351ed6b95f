#pragma once
// Signatures: RSA with PKCS#1 v1.5 padding over a SHA-256 digest, exactly what
// "openssl dgst -sha256 -sign key.pem" writes and "openssl dgst -sha256 -verify
// pub.pem" accepts.
//
// Keys are PEM text: public keys as "-----BEGIN PUBLIC KEY-----" (the
// SubjectPublicKeyInfo form "openssl pkey -pubout" writes), private keys as
// "-----BEGIN PRIVATE KEY-----" (PKCS#8, what "openssl genpkey" writes) or
// "-----BEGIN RSA PRIVATE KEY-----". Only RSA keys of MinRsaBits or more count.
//
// None of these throws; any thread may call them.
//
// Backends: CNG (bcrypt.dll, calls present since Windows 7) with crypt32's PEM
// and DER decoding on Windows; OpenSSL's libcrypto on POSIX.
#include <cstddef>
#include <string>
#include <vector>

namespace plat {

constexpr int MinRsaBits = 2048;

// Whether a public key is usable here: RSA, MinRsaBits or more. error tells why not.
bool CheckPublicKey(const std::string& pemPublicKey, std::string& error);

// True when signature is a valid signature over data by any one of the keys.
// Keys that cannot be read or are too weak are skipped; no keys: false.
bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::vector<std::string>& pemPublicKeys);

// The SHA-256 digest of a public key's DER form (SubjectPublicKeyInfo), as 64
// lower-case hexadecimal digits: what "openssl pkey -pubin -outform DER |
// sha256sum" prints. "" when the text holds no public key.
std::string PublicKeyFingerprint(const std::string& pemPublicKey);

// Signs data with a private key. False with error set when the key cannot be
// read, is not RSA of MinRsaBits or more, or signing fails.
bool SignData(const std::string& data, const std::string& pemPrivateKey, std::string& signature, std::string& error);

// The public half of a private key, as PEM "-----BEGIN PUBLIC KEY-----" text
// (what "openssl pkey -pubout" writes; PublicKeyFingerprint reads it). False
// with error set when the key cannot be read or is not RSA of MinRsaBits or more.
bool PublicKeyOfPrivateKey(const std::string& pemPrivateKey, std::string& pemPublicKey, std::string& error);

// The SHA-256 digest of data as 64 lower-case hexadecimal digits (what
// sha256sum prints); "" when the system's cryptography fails.
std::string Sha256Hex(const std::string& data);
// HMAC-SHA256 (RFC 2104) of data under key, as 64 lower-case hexadecimal
// digits; "" when the system's cryptography fails.
std::string HmacSha256Hex(const std::string& key, const std::string& data);

// count bytes from the system's cryptographic random source (BCryptGenRandom;
// OpenSSL's RAND_bytes). False when the source gives none.
bool RandomBytes(size_t count, std::string& bytes);

}  // namespace plat
