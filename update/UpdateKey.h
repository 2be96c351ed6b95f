#pragma once
// The installation's key for the update road's own records (the swap's
// journal, the back-off record): 32 random bytes, made at first need and kept
// as the machine secret "UpdateKey" (platform/Registry.h), which only
// administrators and the system can read or write. A record sealed with it
// cannot be forged by a user who may write the program folder, nor carried
// over from another installation.
#include <string>

extern const char* const kUpdateKeySecret;  // "UpdateKey"

// HMAC-SHA256 of text under the installation's key, 64 lower-case hexadecimal
// digits; "" when there is no key (none could be read or made, with "Could not
// keep the update key" in the trace). Any thread.
std::string KeyedChecksum(const std::string& text);
