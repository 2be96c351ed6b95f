/*
 * Reads values from the settings file in the program folder, loading it anew on every call so each
 * read sees the file as it is now.
 */
#include "common/ServerSettings.h"

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"

const char* const kServerIniName = "server.ini";

std::string ServerIniPath() { return plat::ProgramFolder() + kServerIniName; }

std::string ReadServerSettings(bool* debugLog) {
  const std::string path = ServerIniPath();
  // Without the file the debug flag is cleared too, so a caller that passes one never reads it
  // unset.
  if (!plat::FileExists(path)) {
    if (debugLog) *debugLog = false;
    return std::string();
  }
  plat::TIniFile ini = plat::TIniFile::Load(path);
  std::string address = ini.ReadString("Server", "server", "");
  if (debugLog) *debugLog = ini.ReadBool("Debug", "Log", false);
  return address;
}

std::string ReadServerIniString(const std::string& section, const std::string& key, const std::string& defaultValue) {
  const std::string path = ServerIniPath();
  if (!plat::FileExists(path)) return defaultValue;
  return plat::TIniFile::Load(path).ReadString(section, key, defaultValue);
}

int32_t ReadServerIniNumber(const std::string& section, const std::string& key, int32_t defaultValue, int32_t minimum) {
  const std::string path = ServerIniPath();
  if (!plat::FileExists(path)) return defaultValue;
  const int32_t value = plat::TIniFile::Load(path).ReadInteger(section, key, defaultValue);
  // A value below minimum falls back to the default; with the default minimum of 1, an entry of 0
  // or below gives defaultValue.
  return value < minimum ? defaultValue : value;
}
