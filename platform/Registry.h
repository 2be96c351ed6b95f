#pragma once
// A few named text values of the machine that only administrators can change:
// what the service must not let an ordinary local user reset (the highest
// update release it accepted, and when).
//
// Windows: string values of HKLM\SOFTWARE\KARVO (a 32-bit program on 64-bit
// Windows sees the registry's 32-bit view of it). Below HKLM\SOFTWARE users
// may read and only administrators and the system may write.
// POSIX (development and tests): one file per value in /var/lib/karvo/, a
// folder that only root may write; the environment variable
// KARVO_MACHINE_STATE names another folder (tests give each build its own).
//
// Machine secrets are values that, beyond that, only administrators and the
// system may read: on Windows in the key HKLM\SOFTWARE\KARVO\Secrets, made
// with an access list of SYSTEM and Administrators only; on POSIX in the
// folder's "secrets" sub-folder (mode 0700), one file of mode 0600 each.
//
// Any thread may call these; none throws. A name is a plain word.
#include <string>

namespace plat {

// False when the value does not exist or cannot be read.
bool ReadMachineValue(const std::string& name, std::string& value);
// Creates the key (folder) when needed; false when the value could not be written.
bool WriteMachineValue(const std::string& name, const std::string& value);
// True when the value is gone (also when there was none).
bool RemoveMachineValue(const std::string& name);

// False when the secret does not exist or cannot be read.
bool ReadMachineSecret(const std::string& name, std::string& value);
// Creates the key (folder) with its restricted access when needed; false when
// the secret could not be written.
bool WriteMachineSecret(const std::string& name, const std::string& value);
// True when the secret is gone (also when there was none).
bool RemoveMachineSecret(const std::string& name);

// A read that tells a missing secret from one that is there but cannot be
// read: Denied for a user who is neither an administrator nor the system
// (POSIX: not root), Failed for any other failure.
enum class TSecretRead { Read, Missing, Denied, Failed };
TSecretRead ReadMachineSecretState(const std::string& name, std::string& value);

}  // namespace plat
