// KARVOService against the service control manager (Windows / Wine only):
// install, registration, start, pause, continue, stop, uninstall, and a start
// outside the SCM. This test talks to the SCM itself, as an administrator's
// tool would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/Md5.h"
#include "common/ReleaseLine.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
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
  explicit TAppFolder(const std::string& tag, const std::string& service = KARVO_SERVICE_EXE)
      : Folder(fixtures::ScratchFolder("scmapp-" + tag)), Exe(Folder + "KARVOService.exe") {
    plat::ForceDirectories(Folder + "sdll");
    CopyFileW(plat::W(plat::HostPath(service)).c_str(), plat::W(Exe).c_str(), FALSE);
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

// Signed configurations that are not current are refused by a service built
// with a key, which stages nothing and runs its backups; a service built
// without one takes them as before.
TEST(KARVOServiceScm, ASignedReleaseThatIsNotCurrentIsRefusedWhileBackupsRun) {
  ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server is not running";
  fixtures::SetStandInScript("{}");
  const std::string patch = fixtures::UpdateServerRoot() + "patch\\KarvoService\\";
  plat::ForceDirectories(patch);
  const std::string served = fixtures::UpdateServerRoot() + "scmrelease\\";
  plat::ForceDirectories(served);
  ASSERT_TRUE(plat::WriteWholeFile(served + "New.dll", "new"));
  std::string key;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::StateFolder("KARVO_SOURCE_DIR") + "tests\\keys\\update_test_key.pem", key));
  const int64_t now = plat::Clock().UtcSeconds();
  auto release = [&](const std::string& serial, int64_t expires, const std::string& product) {
    TReleaseLine line;
    line.Serial = serial;
    line.Expires = now + expires;
    line.Product = product;
    return FormatReleaseLine(line) + "\r\n";
  };
  struct {
    const char* Name;
    std::string Service;
    std::string Release;
    std::string Expected;
  } const cases[] = {
      {"an older release", KARVO_PINNED_SERVICE_EXE, release("20260101000000", 86400, ReleaseProduct),
       "Update configuration refused, older than the one accepted before"},
      {"an expired release", KARVO_PINNED_SERVICE_EXE, release("20270101000000", -60, ReleaseProduct),
       "Update configuration refused, expired"},
      {"another product's release", KARVO_PINNED_SERVICE_EXE, release("20270101000000", 86400, "KarvoBackup"),
       "Update configuration refused, for another product"},
      {"no release line", KARVO_PINNED_SERVICE_EXE, "", "Update configuration refused, no release line"},
      {"an older release, no key pinned", KARVO_SERVICE_EXE, release("20260101000000", 86400, ReleaseProduct),
       "The restarter did not signal; plug-ins are started"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(plat::WriteMachineValue(HighestReleaseSerialValue, "20261212000000"));
    const std::string config = c.Release + "1v0v0r00;sdll\\New.dll;1.0.0.0;" + Md5OfString("new") + ";" +
                               fixtures::UpdateServerUrl() + "/scmrelease/New.dll\r\n";
    std::string signature, error;
    ASSERT_TRUE(plat::SignData(config, key, signature, error)) << error;
    ASSERT_TRUE(plat::WriteWholeFile(patch + "config", config));
    ASSERT_TRUE(plat::WriteWholeFile(patch + "config.sig", signature));
    TAppFolder app("release" + std::to_string(++n), c.Service);
    ASSERT_TRUE(plat::WriteWholeFile(
        app.Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
    TInstalled installed(app.Exe);
    EXPECT_TRUE(app.WaitLog("Service", c.Expected, 120)) << app.Log("Service");
    EXPECT_TRUE(app.WaitLog("Backup", "loaded (Ver: ")) << app.Log("Backup");
    EXPECT_EQ(StateOf(installed.Service->H), DWORD(SERVICE_RUNNING));
    const bool pinned = c.Service != KARVO_SERVICE_EXE;
    EXPECT_EQ(plat::FileExists(app.Folder + "update\\sdll\\New.dll"), !pinned) << "staged";
    EXPECT_EQ(HighestAcceptedReleaseSerial(), "20261212000000");
  }
  plat::RemoveFile(patch + "config");
  plat::RemoveFile(patch + "config.sig");
  plat::RemoveMachineValue(HighestReleaseSerialValue);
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

// Somebody holds the plug-in's event name, unset, and sets it later: the
// plug-in runs with a private event after half a minute, and the set does
// not stop it.
TEST(KARVOServiceScm, AnEventNameHeldBySomebodyElseNeitherHoldsNorStopsThePlugin) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
  fixtures::SetStandInScript("{}");
  TAppFolder app("squatter");
  ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  ASSERT_TRUE(plat::StartProgram(plat::HostPath(KARVO_EVENT_HOLDER), {"KARVOBackup.dll", "120000", "45000"},
                                 app.Folder));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the holder has its event
  TInstalled installed(app.Exe);
  EXPECT_TRUE(app.WaitLog("Service", "Stop event name taken, the plug-in runs with a private event: KARVOBackup.dll",
                          60));
  EXPECT_TRUE(app.WaitLog("Backup", "loaded (Ver: ", 30)) << app.Log("Backup");
  std::this_thread::sleep_for(std::chrono::seconds(20));  // past the holder's set
  EXPECT_EQ(app.Log("Backup").find("unloaded"), std::string::npos) << app.Log("Backup");
  const THostRecord record = ReadHostRecord(app.Folder);
  ASSERT_TRUE(record.Find("KARVOBackup.dll"));
  EXPECT_EQ(record.Find("KARVOBackup.dll")->State, plugin_state::Running);
  plat::TEvent quit = plat::TEvent::Create("KARVOTestHolderQuit");
  quit.Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

namespace {
// The service's process id as the SCM reports it (0 when none).
DWORD ServicePid(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)
             ? status.dwProcessId
             : 0;
}

// Waits (bounded) until the process ends; Wine's SCM may still say RUNNING.
bool WaitProcessEnd(DWORD pid, DWORD ms) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}
}  // namespace

// Plug-ins that cannot run are reported, and one that brings the service
// process down is quarantined after its third crash within the hour, while
// the backup plug-in beside it runs after every start.
TEST(KARVOServiceScm, PluginsThatFailAreReportedAndACrashingOneIsQuarantined) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
  fixtures::SetStandInScript("{}");
  TAppFolder app("crashes");
  CopyFileW(plat::W(plat::HostPath(KARVO_CRASHING_PLUGIN)).c_str(), plat::W(app.Folder + "sdll\\Crasher.dll").c_str(),
            FALSE);
  CopyFileW(plat::W(plat::HostPath(KARVO_NOEXECUTE_PLUGIN)).c_str(), plat::W(app.Folder + "sdll\\NoExec.dll").c_str(),
            FALSE);
  ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "sdll\\Broken.dll", "not a library"));
  ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  TInstalled installed(app.Exe);
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_TRUE(WaitState(installed.Service->H, SERVICE_RUNNING));
    const DWORD pid = ServicePid(installed.Service->H);
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(WaitProcessEnd(pid, 60000)) << "the crashing plug-in did not end the process";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(StartServiceW(installed.Service->H, 0, nullptr)) << GetLastError();
    if (crash == 1) {
      EXPECT_TRUE(app.WaitLog("Service", "Plug-in not started: NoExec.dll, it has no _Execute"));
      EXPECT_TRUE(app.WaitLog("Service", "Plug-in not started: Broken.dll, it cannot be loaded: "));
    }
  }
  EXPECT_TRUE(app.WaitLog("Service", "Plug-in not started: Crasher.dll, quarantined after 3 crashes within an hour"))
      << app.Log("Service");
  const std::string service = app.Log("Service");
  EXPECT_EQ(Count(service, "The service ended without a stop while this plug-in ran: Crasher.dll"), 3u) << service;
  EXPECT_EQ(Count(service, "The service ended without a stop while this plug-in ran: KARVOBackup.dll"), 0u)
      << "the crash record names the plug-in that crashed";
  // The backup plug-in runs on in the fourth process, and finishes its runs.
  EXPECT_TRUE(app.WaitLog("Backup", "Connection successful", 60));
  for (int i = 0; i < 100 && ReadBackupRecord(app.Folder).LastRun.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ReadBackupRecord(app.Folder).LastRun.empty());
  const DWORD pid = ServicePid(installed.Service->H);
  THostRecord record;
  for (int i = 0; i < 300; ++i) {
    record = ReadHostRecord(app.Folder);
    const TPluginRecord* backup = record.Find("KARVOBackup.dll");
    if (record.ProcessId == pid && backup && backup->State == plugin_state::Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(record.ProcessId, pid);
  ASSERT_TRUE(record.Find("Crasher.dll") && record.Find("KARVOBackup.dll") && record.Find("Broken.dll"));
  EXPECT_EQ(record.Find("Crasher.dll")->State, plugin_state::Quarantined);
  EXPECT_EQ(record.Find("KARVOBackup.dll")->State, plugin_state::Running);
  EXPECT_EQ(record.Find("Broken.dll")->State, plugin_state::Failed);
  EXPECT_TRUE(WaitProcessEnd(ServicePid(installed.Service->H), 3000) == false) << "the fourth process runs on";
}

// A body that fails stops the service with a service-specific exit code, so
// the manager's failure actions run; the stop before it said 0.
TEST(KARVOServiceScm, AFailingServiceBodyStopsWithAnExitCode) {
  TSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const std::wstring image = L"\"" + plat::W(plat::HostPath(KARVO_FAILING_SERVICE)) + L"\"";
  TSc service(CreateServiceW(manager.H, L"KARVOFailingTest", L"KARVO Failing Test", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                             nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service.H) << GetLastError();
  EXPECT_TRUE(StartServiceW(service.H, 0, nullptr));
  EXPECT_TRUE(WaitState(service.H, SERVICE_STOPPED));
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(service.H, &status));
  EXPECT_EQ(status.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
  DeleteService(service.H);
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
  // A crashed service comes back: 1 minute, 1 minute, 10 minutes, reset after a day.
  needed = 0;
  QueryServiceConfig2W(service.H, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<unsigned char> failureBuffer(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
  auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failureBuffer.data());
  if (QueryServiceConfig2W(service.H, SERVICE_CONFIG_FAILURE_ACTIONS, failureBuffer.data(),
                           static_cast<DWORD>(failureBuffer.size()), &needed)) {
    EXPECT_EQ(failure->dwResetPeriod, 86400u);
    ASSERT_EQ(failure->cActions, 3u);
    const DWORD delays[] = {60000, 60000, 600000};
    for (DWORD i = 0; i < 3; ++i) {
      EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(failure->lpsaActions[i].Delay, delays[i]) << i;
    }
  } else {
    // Wine 8 accepts failure actions but keeps none to read back.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  }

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
