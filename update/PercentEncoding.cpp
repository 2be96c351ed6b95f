/*
 * Encodes every byte outside the unreserved set and alsoKeep as %XX with upper-case digits, so "a
 * b" gives "a%20b"; decoding turns %XX back into its byte and leaves a '%' without two hex digits
 * after it as it is.
 */
#include "update/PercentEncoding.h"

#include <cctype>
#include <cstring>

std::string PercentEncode(const std::string& text, const char* alsoKeep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The c check is needed because strchr finds the terminating zero, which would otherwise keep
    // a zero byte.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (c && std::strchr(alsoKeep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += plusIsSpace && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}
