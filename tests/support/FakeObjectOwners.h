#pragma once
// Owners of existing named objects as a test has them: an object named in
// Foreign was made by another user, every other one by the suite.
#include <set>
#include <string>

#include "platform/Sync.h"

namespace fixtures {

struct TFakeObjectOwners : plat::IObjectOwners {
  bool Trusted(const std::string& name, void*) const override { return Foreign.count(name) == 0; }
  std::set<std::string> Foreign;
};

}  // namespace fixtures
