#pragma once
// The processes that a process started and that still run, from the system's
// process list. Windows only (tests under Wine).
#include <cstdint>
#include <vector>

namespace fixtures {

std::vector<uint32_t> ChildProcessIds(uint32_t parentId);

}  // namespace fixtures
