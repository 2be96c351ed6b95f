#pragma once
// What the backends of the console share. Internal to the platform layer.
#include <functional>
#include <string>

namespace plat::detail {

// One line from a byte source that gives 1 for a byte, 0 at the end and -1
// on failure: up to "\n", without it, a "\r" before it or a UTF-8
// byte-order mark. False when the source failed or ended before any byte.
bool ReadByteLine(const std::function<int(char&)>& readByte, std::string& line);

}  // namespace plat::detail
