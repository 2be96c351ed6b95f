// Console output: standard output.
#include <cstdio>

#include "platform/Console.h"

namespace plat {

bool WriteConsoleText(const std::string& utf8) {
  const bool ok = std::fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size();
  return std::fflush(stdout) == 0 && ok;
}

}  // namespace plat
