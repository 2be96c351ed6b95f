// Machine values as small files, one per value, in a folder only root may
// write (/var/lib/karvo/), or in the folder KARVO_MACHINE_STATE names.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Files.h"

namespace plat {
namespace {

std::string MachineFolder() {
  const char* folder = std::getenv("KARVO_MACHINE_STATE");
  // An unset or empty variable falls back to the default folder; the result always ends in '/'.
  return std::string(folder && *folder ? folder : "/var/lib/karvo") + "/";
}

}  // namespace

bool ReadMachineValue(const std::string& name, std::string& value) {
  return ReadWholeFile(MachineFolder() + name, value);
}

bool WriteMachineValue(const std::string& name, const std::string& value) {
  // The folder is created before each write.
  return ForceDirectories(MachineFolder()) && WriteWholeFile(MachineFolder() + name, value);
}

bool RemoveMachineValue(const std::string& name) {
  const std::string path = MachineFolder() + name;
  // A value that is already gone counts as removed.
  return !FileExists(path) || RemoveFile(path);
}

bool ReadMachineSecret(const std::string& name, std::string& value) {
  // Folds Missing, Denied and Failed into false.
  return ReadMachineSecretState(name, value) == TSecretRead::Read;
}

TSecretRead ReadMachineSecretState(const std::string& name, std::string& value) {
  const std::string path = MachineFolder() + "secrets/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file or folder gives Missing; a permission error, as for a caller who is not root,
  // gives Denied; anything else gives Failed.
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? TSecretRead::Missing
           : errno == EACCES || errno == EPERM ? TSecretRead::Denied
                                               : TSecretRead::Failed;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  // A read error discards the partial text and leaves value untouched.
  if (n < 0) return TSecretRead::Failed;
  value = text;
  return TSecretRead::Read;
}

bool RemoveMachineSecret(const std::string& name) {
  const std::string path = MachineFolder() + "secrets/" + name;
  // A secret that is already absent counts as removed.
  return unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

bool WriteMachineSecret(const std::string& name, const std::string& value) {
  const std::string folder = MachineFolder() + "secrets";
  // chmod also narrows a secrets folder that already existed with a wider mode.
  if (!ForceDirectories(MachineFolder()) || (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ||
      chmod(folder.c_str(), 0700) != 0)
    return false;
  // Made with its mode: the secret is never readable by others, not even for a moment.
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // open's mode applies only when it creates the file; fchmod also narrows a secret that already
  // existed.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < value.size();) {
    const ssize_t n = write(fd, value.data() + done, value.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The result is true only when every byte was written, fsync succeeded and close succeeded.
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

}  // namespace plat
