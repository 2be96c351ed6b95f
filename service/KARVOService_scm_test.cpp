// KARVOService against the service control manager (Windows / Wine only):
// install, registration, start, pause, continue, stop, uninstall, and a start
// outside the SCM. This test talks to the SCM itself, as an administrator's
// tool would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/win32/WinSupport.h"
#include "platform/win32/test/ScmWait.h"
#include "tests/support/Fixtures.h"

namespace {

const std::string Exe = plat::HostPath(KARVO_SERVICE_EXE);

struct TSc {
  explicit TSc(SC_HANDLE h) : H(h) {}
  ~TSc() {
    if (H) CloseServiceHandle(H);
  }
  SC_HANDLE H;
};

using scm_test::StateOf;
using scm_test::WaitState;

void RemoveService() {
  TSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  TSc service(OpenServiceW(manager.H, L"KARVOService", SERVICE_ALL_ACCESS));
  if (!service.H) return;
  SERVICE_STATUS status{};
  ControlService(service.H, SERVICE_CONTROL_STOP, &status);
  WaitState(service.H, SERVICE_STOPPED);
  DeleteService(service.H);
}

std::string TraceText() {
  return fixtures::ReadTraceFolder(plat::ExtractFilePath(Exe) + "Logs\\Service\\");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The backup status check runs once at the end of every run of the program;
// the SCM sees a service stopped before its process has run it.
size_t VerifyCalls() { return Count(fixtures::StandInRecord(), "\"proc\": \"PVerifyBackupStatus\""); }
bool WaitVerifyCalls(size_t n) {
  for (int i = 0; i < 200 && VerifyCalls() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return VerifyCalls() == n;
}

// The service copied into a folder of its own, without a restarter beside it.
struct TAppFolder {
  // A tag of its own for each use: an earlier service process may still hold its log.
  explicit TAppFolder(const std::string& tag)
      : Folder(fixtures::ScratchFolder("scmapp-" + tag)), Exe(Folder + "KARVOService.exe") {
    plat::ForceDirectories(Folder + "sdll");
    CopyFileW(plat::W(plat::HostPath(KARVO_SERVICE_EXE)).c_str(), plat::W(Exe).c_str(), FALSE);
    CopyFileW(plat::W(plat::HostPath(KARVO_BACKUP_DLL)).c_str(), plat::W(Folder + "sdll\\KARVOBackup.dll").c_str(),
              FALSE);
  }
  std::string Log(const std::string& part) const {
    return fixtures::ReadTraceFolder(Folder + "Logs\\" + part + "\\");
  }
  bool WaitLog(const std::string& part, const std::string& text, int seconds = 60) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Log(part).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Folder, Exe;
};

// Installs the service from a folder and starts it; removes it at the end.
struct TInstalled {
  explicit TInstalled(const std::string& exe) {
    RemoveService();
    EXPECT_EQ(plat::RunAndWait(exe, {"/INSTALL", "/SILENT"}), 0);
    Manager = std::make_unique<TSc>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Service = std::make_unique<TSc>(OpenServiceW(Manager->H, L"KARVOService", SERVICE_ALL_ACCESS));
    EXPECT_TRUE(Service->H && StartServiceW(Service->H, 0, nullptr));
  }
  ~TInstalled() {
    Service.reset();
    Manager.reset();
    RemoveService();
  }
  std::unique_ptr<TSc> Manager, Service;
};

}  // namespace

// Updates that cannot go through never keep the backups from running: a
// configuration of hundreds of MB, a staged file with no restarter to take it.
TEST(KARVOServiceScm, UpdateProblemsAtStartStillStartThePlugin) {
  ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server is not running";
  fixtures::SetStandInScript("{}");
  const std::string configPath = fixtures::UpdateServerRoot() + "patch\\KarvoService\\config";
  plat::ForceDirectories(plat::ExtractFilePath(configPath));
  const std::string served = fixtures::UpdateServerRoot() + "scm\\";
  plat::ForceDirectories(served);
  ASSERT_TRUE(plat::WriteWholeFile(served + "New.dll", "new"));
  struct {
    const char* Name;
    std::string Config;
    std::string Expected;
  } const cases[] = {
      {"300 MB configuration", std::string(), "Update configuration refused, larger than 1 MiB"},
      {"a file to stage, no restarter",
       "1v0v0r00;sdll\\New.dll;1.0.0.0;" + std::string("22af645d1859cb5ca6da0c484f1f37ea") + ";" +
           fixtures::UpdateServerUrl() + "/scm/New.dll\r\n",
       "The restarter did not signal; plug-ins are started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAppFolder app(c.Config.empty() ? "bigconfig" : "norestarter");
    ASSERT_TRUE(plat::WriteWholeFile(
        app.Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
    ASSERT_TRUE(plat::WriteWholeFile(configPath, c.Config));
    if (c.Config.empty()) {
      HANDLE f = CreateFileW(plat::W(configPath).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      LARGE_INTEGER size;
      size.QuadPart = 300ll * 1024 * 1024;
      ASSERT_TRUE(f != INVALID_HANDLE_VALUE && SetFilePointerEx(f, size, nullptr, FILE_BEGIN) && SetEndOfFile(f));
      CloseHandle(f);
    }
    TInstalled installed(app.Exe);
    EXPECT_TRUE(app.WaitLog("Service", c.Expected, 120)) << app.Log("Service");
    EXPECT_TRUE(app.WaitLog("Backup", "loaded (Ver: ")) << app.Log("Backup");
    EXPECT_EQ(StateOf(installed.Service->H), DWORD(SERVICE_RUNNING));
  }
  plat::RemoveFile(configPath);
}

// An earlier process still holds the plug-in's stop event, set: the plug-in
// starts once it goes, the service answers meanwhile, and a stop before
// that stops the service in the usual time.
TEST(KARVOServiceScm, PluginWaitsForTheStopEventOfAnEarlierProcess) {
  const std::string holder = plat::HostPath(KARVO_EVENT_HOLDER);
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stop while waiting" : "earlier process ends");
    TAppFolder app(stopFirst ? "stopwaiting" : "holderends");
    ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
    ASSERT_TRUE(plat::StartProgram(holder, {"KARVOBackup.dll", stopFirst ? "60000" : "15000"}, app.Folder));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the holder has its event
    const auto started = std::chrono::steady_clock::now();
    TInstalled installed(app.Exe);
    ASSERT_TRUE(app.WaitLog("Service", "Waiting for the stop event of an earlier run: KARVOBackup.dll"));
    ASSERT_TRUE(WaitState(installed.Service->H, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(installed.Service->H, SERVICE_CONTROL_INTERROGATE, &status));
    if (stopFirst) {
      const auto stopAt = std::chrono::steady_clock::now();
      ASSERT_TRUE(ControlService(installed.Service->H, SERVICE_CONTROL_STOP, &status));
      EXPECT_TRUE(WaitState(installed.Service->H, SERVICE_STOPPED));
      EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
      EXPECT_EQ(app.Log("Backup").find("loaded"), std::string::npos);
    } else {
      EXPECT_TRUE(app.WaitLog("Backup", "loaded (Ver: ", 90)) << app.Log("Backup");
      EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    EXPECT_EQ(Count(app.Log("Service"), "Waiting for the stop event of an earlier run: "), 1u);
    plat::TEvent quit = plat::TEvent::Create("KARVOTestHolderQuit");
    quit.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the holder lets its event go
  }
}

TEST(KARVOServiceScm, InstallRunPauseContinueStopUninstall) {
  RemoveService();
  plat::RemoveTree(plat::ExtractFilePath(Exe) + "Logs");
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
  fixtures::SetStandInScript("{}");
  const std::string ini = plat::ExtractFilePath(Exe) + "server.ini";
  ASSERT_TRUE(plat::WriteWholeFile(ini, fixtures::ServerIniText(fixtures::StandInAddress())));
  ASSERT_EQ(plat::RunAndWait(Exe, {"/INSTALL", "/SILENT"}), 0);
  EXPECT_TRUE(WaitVerifyCalls(1)) << "the install ends with the backup status check";

  TSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  auto opened = std::make_unique<TSc>(OpenServiceW(manager.H, L"KARVOService", SERVICE_ALL_ACCESS));
  TSc& service = *opened;
  ASSERT_TRUE(service.H) << "not registered";
  DWORD needed = 0;
  QueryServiceConfigW(service.H, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service.H, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
  EXPECT_EQ(config->dwStartType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(plat::U(config->lpDisplayName), "KARVO Service");
  EXPECT_EQ(plat::U(config->lpBinaryPathName), "\"" + Exe + "\"");
  if (config->lpServiceStartName && *config->lpServiceStartName)
    EXPECT_EQ(plat::U(config->lpServiceStartName), "LocalSystem");

  ASSERT_TRUE(StartServiceW(service.H, 0, nullptr));
  ASSERT_TRUE(WaitState(service.H, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_PAUSED));
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_CONTINUE, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_STOPPED));
  EXPECT_TRUE(WaitVerifyCalls(2)) << "the service run ends with the backup status check";

  const std::string trace = TraceText();
  EXPECT_GE(Count(trace, "Starting Service (Ver: 1.0.0.1)"), 2u) << trace;
  EXPECT_GE(Count(trace, "SQL Server address: " + fixtures::StandInAddress()), 2u) << trace;
  EXPECT_GE(Count(trace, "Stopping Service"), 2u) << trace;

  opened.reset();  // a service marked for deletion goes with its last handle
  ASSERT_EQ(plat::RunAndWait(Exe, {"-uninstall", "-silent"}), 0);
  EXPECT_TRUE(WaitVerifyCalls(3));
  TSc gone(OpenServiceW(manager.H, L"KARVOService", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.H);

  // Outside the SCM the program returns and still writes its last line.
  const size_t before = Count(TraceText(), "Stopping Service");
  EXPECT_EQ(plat::RunAndWait(Exe, {}), 0);
  EXPECT_EQ(Count(TraceText(), "Stopping Service"), before + 1);
  EXPECT_TRUE(WaitVerifyCalls(4)) << "a start outside the SCM ends with the backup status check";
  const std::string record = fixtures::StandInRecord();
  for (size_t at = record.find("\"event\": \"login\""); at != std::string::npos;
       at = record.find("\"event\": \"login\"", at + 1)) {
    const std::string line = record.substr(at, record.find('\n', at) - at);
    EXPECT_TRUE(line.find("\"app\": \"KARVO Service\"") != std::string::npos ||
                line.find("\"app\": \"KARVOService (Backup)\"") != std::string::npos)
        << line;
  }

  // Without server.ini nothing is asked and the program ends normally.
  plat::RemoveFile(ini);
  EXPECT_EQ(plat::RunAndWait(Exe, {}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(VerifyCalls(), 4u);
  RemoveService();
}
