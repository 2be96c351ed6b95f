/*
 * Encodes bytes as base64 and decodes it back, three bytes to four characters per 24-bit group.
 * Decoding drops whitespace first, then checks the length, the padding and each character.
 */
#include "common/Base64.h"

#include <cstdint>

namespace {
const char* const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += Alphabet[(group >> 18) & 63];
    out += Alphabet[(group >> 12) & 63];
    // With one byte left, both last characters are '='; with two bytes left, only the last one is.
    out += left > 1 ? Alphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? Alphabet[group & 63] : '=';
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean += c;
  if (clean.size() % 4 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    // Counts the trailing '='. Padding may appear only in the final group, and "ab=c" is refused.
    const int pad = (clean[i + 3] == '=') + (clean[i + 2] == '=');
    if ((pad && !last) || (clean[i + 2] == '=' && clean[i + 3] != '=')) return false;
    uint32_t group = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      const int v = ValueOf(clean[i + j]);
      if (v < 0) return false;
      group |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    bytes += static_cast<char>((group >> 16) & 255);
    // Each '=' drops one output byte: "QQ==" yields the single byte 0x41.
    if (pad < 2) bytes += static_cast<char>((group >> 8) & 255);
    if (pad < 1) bytes += static_cast<char>(group & 255);
  }
  return true;
}
