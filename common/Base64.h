#pragma once
// Base64 (RFC 4648, the standard alphabet with '=' padding), as PEM bodies
// and the update server's trust files write it.
#include <string>

std::string Base64Encode(const std::string& bytes);
// False when text is not whole base64 (wrong characters, length or padding);
// line ends and spaces between the characters are skipped.
bool Base64Decode(const std::string& text, std::string& bytes);
