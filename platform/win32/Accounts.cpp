// Well-known account names on Windows.
#include "platform/Accounts.h"

#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// Owns a SID made by AllocateAndInitializeSid.
class TSid {
 public:
  ~TSid() {
    if (FSid) FreeSid(FSid);
  }
  PSID* Out() { return &FSid; }
  PSID Get() const { return FSid; }

 private:
  PSID FSid = nullptr;
};

}  // namespace

bool LookupWorldGroupNameAnsi(std::string& name) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;  // 0,0,0,0,0,1
  TSid sid;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid.Out())) return false;
  char account[1024] = {};
  char domain[1024] = {};
  // A count of its own for each buffer (the call writes the needed size back
  // into each), well inside their size.
  DWORD accountSize = 900;
  DWORD domainSize = 900;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid.Get(), account, &accountSize, domain, &domainSize, &use)) return false;
  name = account;
  return true;
}

}  // namespace plat
