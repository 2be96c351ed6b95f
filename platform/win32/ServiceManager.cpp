// The service control manager client on Windows.
#include "platform/ServiceManager.h"

#include <vector>

#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// Owns one service handle through TScmHandle, so the handle is closed when the object is
// destroyed; every method acts on that handle alone.
class TWinService : public IServiceHandle {
 public:
  explicit TWinService(SC_HANDLE h) : FHandle(h) {}
  bool QueryStatus(TServiceStatus& status) override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    // On failure the call returns false and leaves status untouched; on success each field is
    // copied one by one.
    if (!QueryServiceStatusEx(FHandle.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed))
      return false;
    status.ServiceType = s.dwServiceType;
    status.CurrentState = s.dwCurrentState;
    status.ControlsAccepted = s.dwControlsAccepted;
    status.Win32ExitCode = s.dwWin32ExitCode;
    status.ServiceSpecificExitCode = s.dwServiceSpecificExitCode;
    status.CheckPoint = s.dwCheckPoint;
    status.WaitHint = s.dwWaitHint;
    status.ProcessId = s.dwProcessId;
    status.ServiceFlags = s.dwServiceFlags;
    return true;
  }
  bool Start(std::string& error) override {
    if (StartServiceW(FHandle.Get(), 0, nullptr)) return true;
    // The last error is read at once, before any other call can overwrite it.
    error = SystemErrorMessage(GetLastError());
    return false;
  }
  bool QueryProgram(std::string& commandLine) override {
    DWORD needed = 0;
    // This first call gets no buffer, so it fails and only reports the size it needs in needed; if
    // it fails for another reason, needed stays 0 and the second call fails on the header-sized
    // buffer.
    QueryServiceConfigW(FHandle.Get(), nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // A successful query with no binary path still counts as failure, so commandLine is set only
    // when a path exists.
    if (!QueryServiceConfigW(FHandle.Get(), config, static_cast<DWORD>(buffer.size()), &needed) ||
        !config->lpBinaryPathName)
      return false;
    commandLine = U(config->lpBinaryPathName);
    return true;
  }
  bool SendStop() override { return SendControl(SERVICE_CONTROL_STOP); }
  bool SendControl(uint32_t code) override {
    SERVICE_STATUS s{};
    // The status that ControlService reports back is discarded; only success or failure reaches
    // the caller.
    return ControlService(FHandle.Get(), code, &s) != FALSE;
  }
  bool SetStartType(uint32_t startType) override {
    // SERVICE_NO_CHANGE for the type and error control, plus null for every string and account,
    // leaves all settings but the start type as they are.
    return ChangeServiceConfigW(FHandle.Get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr) != FALSE;
  }

 private:
  TScmHandle FHandle;
};

class TWinConnection : public IServiceManagerConnection {
 public:
  explicit TWinConnection(SC_HANDLE h) : FHandle(h) {}
  std::unique_ptr<IServiceHandle> OpenServiceByName(const std::string& name) override {
    // Full access is tried first; on ERROR_ACCESS_DENIED only query and user-defined control
    // rights are asked for, so Start, SendStop and SetStartType on such a handle can return false.
    SC_HANDLE h = OpenServiceW(FHandle.Get(), W(name).c_str(), SERVICE_ALL_ACCESS);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED)
      h = OpenServiceW(FHandle.Get(), W(name).c_str(),
                       SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_USER_DEFINED_CONTROL);
    if (!h) return nullptr;
    return std::make_unique<TWinService>(h);
  }

 private:
  TScmHandle FHandle;
};

class TWinServiceManager : public IServiceManager {
 public:
  std::unique_ptr<IServiceManagerConnection> OpenManager() override {
    // Null machine and database names mean the local manager and its active database; connect-only
    // rights are the fallback when full access is denied.
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!h) return nullptr;
    return std::make_unique<TWinConnection>(h);
  }
  bool ProcessRunning(uint32_t processId) override {
    TWinHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
    // A process that cannot be opened for lack of rights still runs.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // A zero timeout only tests the state: WAIT_TIMEOUT means the process is not yet signalled, so
    // still running; a signalled process or a failed wait gives false.
    return WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
  }
};

}  // namespace

// The function-local static is built on first use, and the language makes that first build
// thread-safe.
IServiceManager& SystemServiceManager() {
  static TWinServiceManager manager;
  return manager;
}

}  // namespace plat
