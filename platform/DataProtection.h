#pragma once
// Data sealed for this machine: bytes that open again on this machine, by any
// of its programs (an administrator's command and the service, which runs as
// the system), and nowhere else. A damaged copy, or one carried to another
// machine, does not open. The seal does not keep other users of the machine
// out: where the sealed bytes are kept does (the machine secrets of
// platform/Registry.h).
//
// Windows: the system's data protection in machine scope (CryptProtectData
// with CRYPTPROTECT_LOCAL_MACHINE; its key belongs to the machine and is
// kept by Windows), over the data and its digest. Under Wine the key is the
// same on every machine: a copy carried elsewhere opens there. POSIX (development and tests): AES-256-GCM under a key of
// 32 random bytes kept as the machine secret "MachineSealKey", made at the
// first seal.
//
// purpose is a short text both calls give alike, so that bytes sealed for one
// use do not open for another. Any thread; none throws.
#include <string>

namespace plat {

// False with error set when the system could not seal.
bool SealForMachine(const std::string& data, const std::string& purpose, std::string& sealed, std::string& error);

// False with error set (the system's reason, briefly) when the bytes are
// damaged, were sealed on another machine or for another purpose.
bool UnsealForMachine(const std::string& sealed, const std::string& purpose, std::string& data, std::string& error);

}  // namespace plat
