// Holds a file open without any sharing, as another program (an antivirus, a
// viewer) may: hold_file <path>. Creates <path>.held once the file is open and
// lets it go when <path>.release appears (or after two minutes).
#include <string>

#include "platform/win32/WinSupport.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring path = argv[1];
  plat::TWinHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 1;
  plat::TWinHandle held(
      CreateFileW((path + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  held.Reset();
  for (int i = 0; i < 1200 && GetFileAttributesW((path + L".release").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  return 0;
}
