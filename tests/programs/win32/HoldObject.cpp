// Makes a named object first, as a program of a user who is neither SYSTEM
// nor an administrator would: with the system's default security, so its
// owner is the user's default owner. hold_object mutex|semaphore <name>
// <marker path>: a mutex is owned, a semaphore has a count of 1 (it answers
// in the restarter's place). Creates <marker>.held once the object exists,
// lets it go when <marker>.release appears (or after two minutes) and then
// removes <marker>.held.
#include <string>

#include "platform/win32/WinSupport.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const std::wstring kind = argv[1], name = argv[2], marker = argv[3];
  plat::TWinHandle object(kind == L"mutex" ? CreateMutexW(nullptr, TRUE, name.c_str())
                                           : CreateSemaphoreW(nullptr, 1, 1, name.c_str()));
  if (!object || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  plat::TWinHandle held(CreateFileW((marker + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  held.Reset();
  for (int i = 0; i < 1200 && GetFileAttributesW((marker + L".release").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  object.Reset();
  DeleteFileW((marker + L".held").c_str());
  return 0;
}
