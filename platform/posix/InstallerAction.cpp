// No Windows Installer on POSIX: no property, no log.
#include "platform/InstallerAction.h"

namespace plat {

std::string TInstallerSession::Property(const std::string&) const { return std::string(); }

void TInstallerSession::Log(const std::string&) const {}

void TInstallerSession::ClearProperty(const std::string&) const {}

}  // namespace plat
