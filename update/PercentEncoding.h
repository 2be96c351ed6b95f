#pragma once
// Percent-encoding of address parts (RFC 3986): the unreserved characters
// A-Z a-z 0-9 - . _ ~ stay, and so do the characters of alsoKeep; every
// other byte becomes %XX.
#include <string>

std::string PercentEncode(const std::string& text, const char* alsoKeep = "");
// The reverse; a "%" without two hexadecimal digits stays as it is. In a
// query "+" stands for a space.
std::string PercentDecode(const std::string& text, bool plusIsSpace = false);
