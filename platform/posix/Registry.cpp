// Machine values as small files, one per value, in a folder only root may
// write (/var/lib/karvo/), or in the folder KARVO_MACHINE_STATE names.
#include "platform/Registry.h"

#include <cstdlib>

#include "platform/Files.h"

namespace plat {
namespace {

std::string MachineFolder() {
  const char* folder = std::getenv("KARVO_MACHINE_STATE");
  return std::string(folder && *folder ? folder : "/var/lib/karvo") + "/";
}

}  // namespace

bool ReadMachineValue(const std::string& name, std::string& value) {
  return ReadWholeFile(MachineFolder() + name, value);
}

bool WriteMachineValue(const std::string& name, const std::string& value) {
  return ForceDirectories(MachineFolder()) && WriteWholeFile(MachineFolder() + name, value);
}

bool RemoveMachineValue(const std::string& name) {
  const std::string path = MachineFolder() + name;
  return !FileExists(path) || RemoveFile(path);
}

}  // namespace plat
