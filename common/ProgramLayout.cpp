#include "common/ProgramLayout.h"

#include "platform/Paths.h"

std::string LogFolder(const std::string& programFolder, const std::string& program) {
  return programFolder + kLogsFolderName + plat::PathDelim + program + plat::PathDelim;
}
