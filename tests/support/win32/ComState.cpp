#include "platform/win32/WinSupport.h"

#include <objbase.h>

#include "tests/support/Fixtures.h"

namespace fixtures {

bool ComInitialisedOnThisThread() {
  // A nested initialisation answers S_FALSE (or a mode change error) when COM
  // is already initialised; S_OK means it was not, so undo it again.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr == RPC_E_CHANGED_MODE) return true;
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr == S_FALSE;
}

}  // namespace fixtures
