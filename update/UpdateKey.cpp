#include "update/UpdateKey.h"

#include <mutex>

#include "platform/Crypto.h"
#include "platform/Registry.h"
#include "trace/XYTrace.h"

const char* const kUpdateKeySecret = "UpdateKey";

namespace {

constexpr size_t kKeyBytes = 32;

bool IsKeyText(const std::string& text) {
  return text.size() == kKeyBytes * 2 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The key as kept (hexadecimal); made and kept when there is none. Read once
// per process: the key never changes once kept.
std::string Key() {
  static std::mutex lock;
  static std::string key;
  std::lock_guard<std::mutex> guard(lock);
  if (!key.empty()) return key;
  std::string kept;
  if (plat::ReadMachineSecret(kUpdateKeySecret, kept) && IsKeyText(kept)) return key = kept;
  std::string bytes;
  if (plat::RandomBytes(kKeyBytes, bytes)) {
    static const char hex[] = "0123456789abcdef";
    std::string made;
    for (unsigned char b : bytes) made += {hex[b >> 4], hex[b & 15]};
    // Read back: what is kept is what counts.
    if (plat::WriteMachineSecret(kUpdateKeySecret, made) && plat::ReadMachineSecret(kUpdateKeySecret, kept) &&
        IsKeyText(kept))
      return key = kept;
  }
  WriteTrace(TraceError, "Could not keep the update key");
  return std::string();
}

}  // namespace

std::string KeyedChecksum(const std::string& text) {
  const std::string key = Key();
  return key.empty() ? std::string() : plat::HmacSha256Hex(key, text);
}
