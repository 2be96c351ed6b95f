/*
 * Derives every path of the update server's folder from one output folder, and replaces files
 * there through a temporary file and a rename.
 */
#include "tools/ServedTree.h"

#include "update/UpdatePaths.h"
#include "platform/Files.h"
#include "platform/Paths.h"

// Each member is built from members declared before it in the header, so that declaration order
// has to stay.
TServedTree::TServedTree(const std::string& outputFolder)
    : Out(outputFolder + plat::PathDelim),
      ServedConfig(std::string(kConfigUrlPath).substr(1)),
      ConfigFile(Out + ToPlatformSeparators(ServedConfig)),
      ConfigFolder(ConfigFile.substr(0, ConfigFile.find_last_of(plat::PathDelim))),
      SignatureFile(ConfigFile + ".sig"),
      ReleasesFolder(Out + "releases") {}

std::string TServedTree::Beside(const std::string& name) const { return ConfigFolder + plat::PathDelim + name; }

bool WriteByRename(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".publishing";
  plat::ForceDirectories(plat::FromPath(plat::ToPath(path).parent_path()));
  if (plat::WriteWholeFile(temporary, content) && plat::RenameFileOver(temporary, path)) return true;
  plat::RemoveFile(temporary);
  return false;
}
