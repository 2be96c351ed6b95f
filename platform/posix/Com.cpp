// POSIX has no COM: the initialisation always succeeds and does nothing.
#include "platform/Com.h"

namespace plat {

TComInit::TComInit() : FOk(true) {}
TComInit::~TComInit() = default;

}  // namespace plat
