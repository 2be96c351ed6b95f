/*
 * Returns the machine value when it already holds 32 lower-case hexadecimal digits; otherwise it
 * draws 16 random bytes, writes them as hex and stores them, with a mutex keeping two threads from
 * storing different ids.
 */
#include "update/InstallationId.h"

#include <mutex>

#include "update/ReleaseLine.h"
#include "platform/Crypto.h"
#include "platform/Registry.h"
#include "trace/XYTrace.h"

const char* const InstallationIdValue = "InstallationId";

std::string InstallationId() {
  // One maker at a time: two threads of a first start must not keep two.
  static std::mutex making;
  std::lock_guard<std::mutex> lock(making);
  std::string id;
  if (plat::ReadMachineValue(InstallationIdValue, id) && IsMd5Text(id)) return id;
  std::string bytes;
  if (plat::RandomBytes(16, bytes)) {
    static const char hex[] = "0123456789abcdef";
    id.clear();
    for (unsigned char b : bytes) {
      id += hex[b >> 4];
      id += hex[b & 15];
    }
    std::string kept;
    // Reading the value back confirms it was kept; otherwise empty is returned.
    if (plat::WriteMachineValue(InstallationIdValue, id) && plat::ReadMachineValue(InstallationIdValue, kept) &&
        kept == id)
      return id;
  }
  WriteTrace(TraceError, "Could not keep the installation identifier");
  return std::string();
}
