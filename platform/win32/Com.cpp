// COM on Windows: a single-threaded apartment per thread.
#include "platform/Com.h"
#include "platform/win32/WinSupport.h"

#include <objbase.h>

namespace plat {

TComInit::TComInit() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  FOk = SUCCEEDED(hr);
}

TComInit::~TComInit() {
  if (FOk) CoUninitialize();
}

}  // namespace plat
