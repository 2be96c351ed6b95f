// The portable part of the console: a line of bytes.
#include "platform/ConsoleBackend.h"

namespace plat::detail {

bool ReadByteLine(const std::function<int(char&)>& readByte, std::string& line) {
  std::string text;
  bool any = false;
  for (;;) {
    char c = 0;
    const int got = readByte(c);
    if (got < 0) return false;
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    text += c;
  }
  if (!any) return false;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  line = text;
  return true;
}

}  // namespace plat::detail
