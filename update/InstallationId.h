#pragma once
// The installation's identity: a random 128-bit identifier, made at the
// first start and kept as the machine value "InstallationId"
// (platform/Registry.h, where only administrators can write), written as 32
// lower-case hexadecimal digits. It tells the installations of a fleet apart
// in the update server's logs and draws each one's roll-out group.
#include <string>

extern const char* const InstallationIdValue;  // "InstallationId"

// The identifier; made and kept when there is none yet (or the kept one is
// not of its form). Empty, with "Could not keep the installation identifier"
// in the trace, when it could not be made or kept: an identifier that would
// change at every start tells nothing. Any thread.
std::string InstallationId();
