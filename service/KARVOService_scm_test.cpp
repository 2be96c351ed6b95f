// KARVOService against the service control manager (Windows / Wine only):
// install, registration, start, pause, continue, stop, uninstall, and a start
// outside the SCM. This test talks to the SCM itself, as an administrator's
// tool would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/FileVersion.h"
#include "common/Md5.h"
#include "update/ReleaseLine.h"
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
#include "tests/support/win32/ScmWait.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Waits.h"

namespace {

const std::string Exe = fixtures::HostPath(KARVO_SERVICE_EXE);

struct TSc {
  explicit TSc(SC_HANDLE h) : H(h) {}
  ~TSc() {
    if (H) CloseServiceHandle(H);
  }
  SC_HANDLE H;
};

using scm_test::StateOf;
using scm_test::WaitState;

// Stops and deletes the service, and waits for its process to end: the SCM
// reports stopped before the process has run its backup status check, which
// a later test would otherwise see among its own.
void RemoveService() {
  TSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  TSc service(OpenServiceW(manager.H, L"KARVOService", SERVICE_ALL_ACCESS));
  if (!service.H) return;
  SERVICE_STATUS_PROCESS running{};
  DWORD needed = 0;
  HANDLE process = nullptr;
  if (QueryServiceStatusEx(service.H, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running), sizeof running,
                           &needed) &&
      running.dwProcessId)
    process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
  SERVICE_STATUS status{};
  ControlService(service.H, SERVICE_CONTROL_STOP, &status);
  WaitState(service.H, SERVICE_STOPPED);
  if (process) {
    WaitForSingleObject(process, 60000);
    CloseHandle(process);
  }
  DeleteService(service.H);
}

DWORD StartTypeOf(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  return QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed) ? config->dwStartType : 0;
}

// The failure actions as the manager keeps them: a crashed service comes
// back after 1 minute, 1 minute, 10 minutes, the count reset after a day.
// Where the manager cannot give them back, its registry value is read; Wine 8
// takes them and keeps neither (the description and the start type, which the
// same start sets, show there that it ran).
void ExpectProductFailureActions(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
  DWORD reset = 0, count = 0;
  const SC_ACTION* actions = nullptr;
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &needed)) {
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    reset = failure->dwResetPeriod;
    count = failure->cActions;
    actions = failure->lpsaActions;
  } else {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
    // The value's layout: reset period, two 32-bit text offsets, the count, an offset, then the actions.
    DWORD size = static_cast<DWORD>(buffer.size() < 256 ? 256 : buffer.size());
    buffer.assign(size, 0);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KARVOService", L"FailureActions",
                     RRF_RT_REG_BINARY, nullptr, buffer.data(), &size) != ERROR_SUCCESS)
      return;
    ASSERT_GE(size, 5 * sizeof(DWORD));
    const auto* words = reinterpret_cast<const DWORD*>(buffer.data());
    reset = words[0];
    count = words[3];
    ASSERT_GE(size, 5 * sizeof(DWORD) + count * sizeof(SC_ACTION));
    actions = reinterpret_cast<const SC_ACTION*>(buffer.data() + 5 * sizeof(DWORD));
  }
  EXPECT_EQ(reset, 86400u);
  ASSERT_EQ(count, 3u);
  const DWORD delays[] = {60000, 60000, 600000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(actions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(actions[i].Delay, delays[i]) << i;
  }
}

std::string TraceText() { return fixtures::ReadTraceFolder(plat::ExtractFilePath(Exe) + "Logs\\Service\\"); }

using fixtures::Count;

// The backup status check runs once at the end of every run of the program;
// the SCM sees a service stopped before its process has run it. Each wait is
// for a check after the ones seen: a late check of another process (Wine's
// SCM lets one end after it reports it stopped) is no run of this test's.
size_t VerifyCalls() { return Count(fixtures::StandInRecord(), "\"proc\": \"PVerifyBackupStatus\""); }
bool WaitNextVerifyCall(size_t& seen) {
  fixtures::WaitUntil([&] { return VerifyCalls() > seen; }, 20000, 100);
  const size_t now = VerifyCalls();
  if (now > seen) {
    seen = now;
    return true;
  }
  std::printf("no backup status check after the %u seen; the stand-in's record:\n%s\nthe trace:\n%s\n", unsigned(seen),
              fixtures::StandInRecord().c_str(), TraceText().c_str());
  return false;
}

// The service copied into a folder of its own, without a restarter beside it.
struct TAppFolder {
  // A tag of its own for each use: an earlier service process may still hold its log.
  explicit TAppFolder(const std::string& tag, const std::string& service = KARVO_SERVICE_EXE)
      : Folder(fixtures::ScratchFolder("scmapp-" + tag)), Exe(Folder + "KARVOService.exe") {
    plat::ForceDirectories(Folder + "sdll");
    CopyFileW(plat::W(fixtures::HostPath(service)).c_str(), plat::W(Exe).c_str(), FALSE);
    CopyFileW(plat::W(fixtures::HostPath(KARVO_BACKUP_DLL)).c_str(), plat::W(Folder + "sdll\\KARVOBackup.dll").c_str(),
              FALSE);
  }
  std::string Log(const std::string& part) const { return fixtures::ReadTraceFolder(Folder + "Logs\\" + part + "\\"); }
  bool WaitLog(const std::string& part, const std::string& text, int seconds = 60) const {
    return fixtures::WaitUntil([&] { return Log(part).find(text) != std::string::npos; }, seconds * 1000, 100);
  }
  std::string Folder, Exe;
};

// Installs the service from a folder and starts it; removes it at the end.
// Bare: only the entry, on demand start, as an earlier version's /INSTALL
// left it before an update brought this version.
struct TInstalled {
  explicit TInstalled(const std::string& exe, bool bare = false) {
    RemoveService();
    Manager = std::make_unique<TSc>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (bare) {
      const std::wstring image = L"\"" + plat::W(exe) + L"\"";
      TSc created(CreateServiceW(Manager->H, L"KARVOService", L"KARVO Service", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
      EXPECT_TRUE(created.H) << GetLastError();
      for (const char* source : {"KARVOService", "KARVO Service", "KARVO Backup"})
        RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                      (L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + plat::W(source)).c_str());
    } else {
      EXPECT_EQ(plat::RunAndWait(exe, {"/INSTALL", "/SILENT"}), 0);
    }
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
    ASSERT_TRUE(
        plat::WriteWholeFile(app.Folder + "server.ini",
                             fixtures::ServerIniText(fixtures::StandInAddress(),
                                                     "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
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
    bool Signed = true;
  } const cases[] = {
      // The keyed product takes nothing unsigned.
      {"an unsigned configuration", KARVO_PINNED_SERVICE_EXE, release("20270101000000", 86400, ReleaseProduct),
       "Update configuration refused, no signature", false},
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
    if (c.Signed)
      ASSERT_TRUE(plat::WriteWholeFile(patch + "config.sig", signature));
    else
      plat::RemoveFile(patch + "config.sig");
    TAppFolder app("release" + std::to_string(++n), c.Service);
    ASSERT_TRUE(
        plat::WriteWholeFile(app.Folder + "server.ini",
                             fixtures::ServerIniText(fixtures::StandInAddress(),
                                                     "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
    TInstalled installed(app.Exe);
    EXPECT_TRUE(app.WaitLog("Service", c.Expected, 120))
        << app.Log("Service") << scm_test::StatusText(installed.Service->H);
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
  const std::string holder = fixtures::HostPath(KARVO_EVENT_HOLDER);
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stop while waiting" : "earlier process ends");
    TAppFolder app(stopFirst ? "stopwaiting" : "holderends");
    ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
    ASSERT_TRUE(plat::StartProgram(holder, {"KARVOBackup.dll", stopFirst ? "60000" : "15000"}, app.Folder));
    ASSERT_TRUE(fixtures::WaitUntil([] { return plat::TEvent::Open("KARVOBackup.dll").Valid(); }, 10000))
        << "the holder has its event";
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
  ASSERT_TRUE(
      plat::StartProgram(fixtures::HostPath(KARVO_EVENT_HOLDER), {"KARVOBackup.dll", "120000", "45000"}, app.Folder));
  ASSERT_TRUE(fixtures::WaitUntil([] { return plat::TEvent::Open("KARVOBackup.dll").Valid(); }, 10000))
      << "the holder has its event";
  TInstalled installed(app.Exe);
  EXPECT_TRUE(
      app.WaitLog("Service", "Stop event name taken, the plug-in runs with a private event: KARVOBackup.dll", 60));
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

// An update server that trickles its configuration (a byte every 20 s) holds
// the update check, never the backups: the first PRunBackup comes at once.
TEST(KARVOServiceScm, ATricklingUpdateServerDelaysNoBackup) {
  ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server is not running";
  fixtures::SetStandInScript("{}");
  const std::string configPath = fixtures::UpdateServerRoot() + "patch\\KarvoService\\config";
  plat::ForceDirectories(plat::ExtractFilePath(configPath));
  ASSERT_TRUE(plat::WriteWholeFile(configPath, std::string(200, ';')));
  TAppFolder app("trickle");
  ASSERT_TRUE(plat::WriteWholeFile(
      app.Folder + "server.ini",
      fixtures::ServerIniText(fixtures::StandInAddress(),
                              "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "/mode/trickle\r\n")));
  const size_t before = Count(fixtures::StandInRecord(), "\"proc\": \"PRunBackup\"");
  const auto started = std::chrono::steady_clock::now();
  TInstalled installed(app.Exe);
  bool ran = false;
  while (!ran && std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ran = Count(fixtures::StandInRecord(), "\"proc\": \"PRunBackup\"") > before;
  }
  EXPECT_TRUE(ran) << "no PRunBackup within 90 s";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(app.Log("Service").find("Checking updates..."), std::string::npos);
  EXPECT_EQ(app.Log("Service").find("No updates found"), std::string::npos) << "the configuration still trickles";
  plat::RemoveFile(configPath);
}

namespace {
// The service's process id as the SCM reports it (0 when none).
DWORD ServicePid(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed)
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
  CopyFileW(plat::W(fixtures::HostPath(KARVO_CRASHING_PLUGIN)).c_str(),
            plat::W(app.Folder + "sdll\\Crasher.dll").c_str(), FALSE);
  CopyFileW(plat::W(fixtures::HostPath(KARVO_NOEXECUTE_PLUGIN)).c_str(),
            plat::W(app.Folder + "sdll\\NoExec.dll").c_str(), FALSE);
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
  fixtures::WaitUntil([&] { return !ReadBackupRecord(app.Folder).LastRun.empty(); }, 10000, 100);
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
  const std::wstring image = L"\"" + plat::W(fixtures::HostPath(KARVO_FAILING_SERVICE)) + L"\"";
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
  size_t checks = 0;
  EXPECT_TRUE(WaitNextVerifyCall(checks)) << "the install ends with the backup status check";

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
  if (config->lpServiceStartName && *config->lpServiceStartName) {
    EXPECT_EQ(plat::U(config->lpServiceStartName), "LocalSystem");
  }
  // A crashed service comes back: 1 minute, 1 minute, 10 minutes, reset after a day.
  ExpectProductFailureActions(service.H);

  ASSERT_TRUE(StartServiceW(service.H, 0, nullptr));
  ASSERT_TRUE(WaitState(service.H, SERVICE_RUNNING));
  const DWORD pid = ServicePid(service.H);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_PAUSED));
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_CONTINUE, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service.H, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitState(service.H, SERVICE_STOPPED));
  EXPECT_TRUE(WaitNextVerifyCall(checks)) << "the service run ends with the backup status check";
  // The removal below asks that no program hold the entry: Wine reports the
  // service stopped before its process, which holds it, has ended.
  EXPECT_TRUE(WaitProcessEnd(pid, 60000));

  const std::string trace = TraceText();
  EXPECT_GE(Count(trace, "Starting Service (Ver: 1.0.0.1)"), 2u) << trace;
  EXPECT_GE(Count(trace, "SQL Server address: " + fixtures::StandInAddress()), 2u) << trace;
  EXPECT_GE(Count(trace, "Stopping Service"), 2u) << trace;

  opened.reset();  // a service marked for deletion goes with its last handle
  ASSERT_EQ(plat::RunAndWait(Exe, {"-uninstall", "-silent"}), 0);
  EXPECT_TRUE(WaitNextVerifyCall(checks)) << "the removal ends with the backup status check";
  TSc gone(OpenServiceW(manager.H, L"KARVOService", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.H);

  // Outside the SCM the program returns and still writes its last line.
  const size_t before = Count(TraceText(), "Stopping Service");
  EXPECT_EQ(plat::RunAndWait(Exe, {}), 0);
  // Another run that ended meanwhile (seen twice under load, whose it is is
  // not known yet) writes its own last line: it is shown, not counted.
  const size_t after = Count(TraceText(), "Stopping Service");
  EXPECT_GE(after, before + 1) << TraceText();
  if (after > before + 1)
    std::printf("another run wrote its last line meanwhile:\n%s\n%s\n", TraceText().c_str(),
                fixtures::StandInRecord().c_str());
  EXPECT_TRUE(WaitNextVerifyCall(checks)) << "a start outside the SCM ends with the backup status check";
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
  const size_t asked = VerifyCalls();
  EXPECT_EQ(plat::RunAndWait(Exe, {}), 0);
  EXPECT_EQ(VerifyCalls(), asked);
  RemoveService();
}

namespace {

struct TRun {
  DWORD Code = 0xFFFFFFFF;
  std::string Output;
  std::chrono::steady_clock::duration Took{};
};

// Runs the program as an administrator's tool would, with its standard output
// captured through a pipe (as PowerShell captures a program's output).
TRun RunCaptured(const std::string& exe, const std::vector<std::string>& args) {
  TRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0)) return run;
  plat::TWinHandle reader(readRaw), writer(writeRaw);
  SetHandleInformation(reader.Get(), HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + plat::W(exe) + L"\"";
  for (const std::string& a : args) line += L" " + plat::W(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writer.Get();
  si.hStdError = writer.Get();
  PROCESS_INFORMATION pi{};
  const auto started = std::chrono::steady_clock::now();
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return run;
  plat::TWinHandle process(pi.hProcess), thread(pi.hThread);
  writer.Reset();  // the child holds the only write end: the read ends with it
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) run.Output.append(buffer, got);
  WaitForSingleObject(process.Get(), 60000);
  run.Took = std::chrono::steady_clock::now() - started;
  GetExitCodeProcess(process.Get(), &run.Code);
  return run;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The service's description as the SCM gives it, or from the registry where
// the SCM cannot answer.
std::string ServiceDescription(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + sizeof(SERVICE_DESCRIPTIONW));
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &needed)) {
    const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
    return d->lpDescription ? plat::U(d->lpDescription) : std::string();
  }
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KARVOService", L"Description",
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::string();
  return plat::U(value);
}

// Stops the service, lets its process end and starts it again; the new process's id.
DWORD Restart(SC_HANDLE service) {
  const DWORD pid = ServicePid(service);
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  WaitState(service, SERVICE_STOPPED);
  WaitProcessEnd(pid, 30000);
  if (!StartServiceW(service, 0, nullptr) || !WaitState(service, SERVICE_RUNNING)) return 0;
  return ServicePid(service);
}

}  // namespace

// The switches for a person at a prompt answer at once, before anything of
// the service runs: no trace log, no SCM dispatcher, no database.
TEST(KARVOServiceScm, HelpAndUnknownSwitchesAnswerAtOnceWithoutATrace) {
  TAppFolder app("help");
  const struct {
    std::vector<std::string> Args;
    DWORD Code;
  } cases[] = {{{"/?"}, 0},
               {{"/HELP"}, 0},
               {{"-help"}, 0},
               {{"/BOGUS"}, 1},
               {{"status"}, 1},
               {{"/JSON"}, 1},
               {{"/STATUS", "/INSTALL"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    const TRun run = RunCaptured(app.Exe, c.Args);
    EXPECT_EQ(run.Code, c.Code) << run.Output;
    EXPECT_LT(run.Took, std::chrono::seconds(2));
    EXPECT_TRUE(Has(run.Output, "/STATUS [/JSON]") && Has(run.Output, "/CHECK") && Has(run.Output, "/INSTALL") &&
                Has(run.Output, "/BACKUP") && Has(run.Output, "/TEST"))
        << run.Output;
    EXPECT_EQ(Has(run.Output, "Not understood: " + c.Args.front()), c.Code == 1) << run.Output;
  }
  EXPECT_FALSE(plat::DirectoryExists(app.Folder + "Logs")) << "nothing was traced";
}

// What an administrator sees of a running service, as the backups work, then
// fail, then cannot run at all; and an update check asked for at once.
TEST(KARVOServiceScm, StatusCheckAndRegistrationForAnAdministrator) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
  ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server is not running";
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})");  // main backup successful
  const std::string configPath = fixtures::UpdateServerRoot() + "patch\\KarvoService\\config";
  plat::ForceDirectories(plat::ExtractFilePath(configPath));
  // An offer older than what is installed: nothing to do.
  ASSERT_TRUE(plat::WriteWholeFile(configPath,
                                   "1v0v0r00;sdll\\KARVOBackup.dll;0.0.0.1;"
                                   "00000000000000000000000000000000;http://127.0.0.1:1/x\r\n"));
  TAppFolder app("status");
  ASSERT_TRUE(
      plat::WriteWholeFile(app.Folder + "server.ini",
                           fixtures::ServerIniText(fixtures::StandInAddress(),
                                                   "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
  // Installed as an earlier version did, then brought to this one by an update.
  TInstalled installed(app.Exe, true);
  SC_HANDLE service = installed.Service->H;

  // Healthy: the backup plug-in runs and has succeeded, a check has ended.
  ASSERT_TRUE(WaitState(service, SERVICE_RUNNING));
  DWORD pid = ServicePid(service);
  auto settled = [&](const std::string& lastRunBefore) {
    return fixtures::WaitUntil(
        [&] {
          const THostRecord host = ReadHostRecord(app.Folder);
          const TPluginRecord* backup = host.Find("KARVOBackup.dll");
          const std::string lastRun = ReadBackupRecord(app.Folder).LastRun;
          return host.ProcessId == pid && backup && backup->State == plugin_state::Running && !host.LastCheck.empty() &&
                 !lastRun.empty() && lastRun != lastRunBefore;
        },
        120000, 100);
  };
  ASSERT_TRUE(settled("")) << app.Log("Service") << app.Log("Backup");
  EXPECT_TRUE(Has(app.Log("Service"), "ODBC driver: FreeTDS")) << "the start names the driver";

  // The start made sure of what /INSTALL sets: registered as administrators expect it.
  EXPECT_EQ(ServiceDescription(service), "Backs up the KARVO databases and keeps the KARVO programs up to date");
  EXPECT_EQ(StartTypeOf(service), DWORD(SERVICE_AUTO_START));
  ExpectProductFailureActions(service);
  // The framework's own messages have their texts: the program's message table.
  EXPECT_EQ(plat::ExtractFileName(scm_test::EventMessageFile("KARVOService")), "KARVOService.exe");
  EXPECT_EQ(scm_test::EventMessageFile("KARVOService"), scm_test::EventMessageFile("KARVO Service"));
  const std::string traceBefore = app.Log("Service");
  TRun run = RunCaptured(app.Exe, {"/STATUS"});
  EXPECT_EQ(run.Code, 0u) << run.Output;
  EXPECT_LT(run.Took, std::chrono::seconds(2));
  for (const char* part : {"Health: ok", "State: running", "KARVOService.exe: 1.0.0.1",
                           "sdll\\KARVOBackup.dll: ", "KARVOBackup.dll: running", "Last check: ", "No updates found",
                           "Pinned keys: none", "Swap under way: no", "Rolled back: none"})
    EXPECT_TRUE(Has(run.Output, part)) << part << "\n" << run.Output;
  run = RunCaptured(app.Exe, {"/status", "/json"});
  EXPECT_EQ(run.Code, 0u) << run.Output;
  std::string parsed = fixtures::ParseJsonWithPython(run.Output);
  for (const std::string& line :
       {std::string("formatVersion=1"), std::string("health=\"ok\""), std::string("exitCode=0"),
        std::string("problems#=0"), std::string("service.state=\"running\""),
        "service.processId=" + std::to_string(pid), std::string("service.version=\"1.0.0.1\""),
        std::string("update.server=\"") + fixtures::UpdateServerUrl() + "\"", std::string("update.keysPinned=false"),
        std::string("update.lastCheckResult=\"No updates found\""), std::string("update.lastCheckFailed=false"),
        std::string("update.highestReleaseSerial=null"), std::string("update.swapPending=false"),
        std::string("update.rolledBack#=0"), std::string("backup.watchdog.alertRaised=false")})
    EXPECT_TRUE(Has(parsed, line + "\n")) << line << "\n" << parsed;
  EXPECT_EQ(app.Log("Service"), traceBefore) << "the status is only read";

  // Check now: the control code, then the switch that sends it and waits.
  const size_t checks = Count(app.Log("Service"), "Checking updates...");
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, 128, &status)) << GetLastError();
  EXPECT_TRUE(
      fixtures::WaitUntil([&] { return Count(app.Log("Service"), "Checking updates...") == checks + 1; }, 30000, 100));
  run = RunCaptured(app.Exe, {"/CHECK"});
  EXPECT_EQ(run.Code, 0u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Update check at ") && Has(run.Output, ": No updates found")) << run.Output;
  EXPECT_EQ(Count(app.Log("Service"), "Checking updates..."), checks + 2);

  // The stand-in reports a failed backup: a warning.
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 7}}})");  // main backup fail
  const std::string lastRun = ReadBackupRecord(app.Folder).LastRun;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next run's time differs
  ASSERT_NE(pid = Restart(service), 0u);
  ASSERT_TRUE(settled(lastRun)) << app.Log("Backup");
  run = RunCaptured(app.Exe, {"/STATUS"});
  EXPECT_EQ(run.Code, 1u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "warning: The last backup run failed: ")) << run.Output;

  // The backup plug-in is gone: failing.
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})");
  const DWORD old = ServicePid(service);
  SERVICE_STATUS stop{};
  ControlService(service, SERVICE_CONTROL_STOP, &stop);
  ASSERT_TRUE(WaitState(service, SERVICE_STOPPED));
  WaitProcessEnd(old, 30000);
  ASSERT_TRUE(plat::RemoveFile(app.Folder + "sdll\\KARVOBackup.dll"));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitState(service, SERVICE_RUNNING));
  pid = ServicePid(service);
  ASSERT_TRUE(fixtures::WaitUntil([&] { return ReadHostRecord(app.Folder).ProcessId == pid; }, 60000, 100));
  run = RunCaptured(app.Exe, {"/STATUS", "/JSON"});
  EXPECT_EQ(run.Code, 2u) << run.Output;
  parsed = fixtures::ParseJsonWithPython(run.Output);
  EXPECT_TRUE(Has(parsed, "health=\"failing\"\n") && Has(parsed, "exitCode=2\n")) << parsed;
  EXPECT_TRUE(Has(parsed, "problems[0].level=\"failing\"\n")) << parsed;
  EXPECT_TRUE(Has(parsed, "The backup plug-in is stopped")) << parsed;
  plat::RemoveFile(configPath);
}

namespace {
// A path as the system spells it (the scratch folders' may hold a doubled separator).
std::string Canonical(const std::string& path) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(plat::W(path).c_str(), MAX_PATH, full, nullptr);
  return length && length < MAX_PATH ? plat::U(std::wstring(full, length)) : path;
}

// The program the manager starts for the service, as registered.
std::string RegisteredImage(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  return QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed) && config->lpBinaryPathName
             ? plat::U(config->lpBinaryPathName)
             : std::string();
}
}  // namespace

// /INSTALL over the service of another folder points it here and says so; the
// other folder's /STATUS notices. /UNINSTALL stops a running service and
// removes it; over nothing, and while somebody holds the entry open, each
// fails with what to do.
TEST(KARVOServiceScm, InstallOverAnotherFoldersServiceRepointsItAndUninstallFailsLoudly) {
  RemoveService();
  TAppFolder old("installold"), fresh("installnew");
  const std::string oldExe = Canonical(old.Exe), freshExe = Canonical(fresh.Exe);
  for (const TAppFolder* app : {&old, &fresh})
    ASSERT_TRUE(plat::WriteWholeFile(app->Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  ASSERT_EQ(RunCaptured(old.Exe, {"/INSTALL", "/SILENT"}).Code, 0u);
  TSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  {
    TSc service(OpenServiceW(manager.H, L"KARVOService", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service.H && StartServiceW(service.H, 0, nullptr));
    ASSERT_TRUE(WaitState(service.H, SERVICE_RUNNING));
  }
  TRun run = RunCaptured(fresh.Exe, {"/INSTALL", "/SILENT"});
  EXPECT_EQ(run.Code, 0u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Service KARVOService re-pointed from \"" + oldExe + "\" to \"" + freshExe +
                                  "\"; it runs the old program until it is restarted: sc stop KARVOService, then sc "
                                  "start KARVOService"))
      << run.Output;
  {
    TSc service(OpenServiceW(manager.H, L"KARVOService", SERVICE_ALL_ACCESS));
    EXPECT_EQ(RegisteredImage(service.H), "\"" + freshExe + "\"");
  }
  run = RunCaptured(old.Exe, {"/STATUS"});
  EXPECT_EQ(run.Code, 2u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "failing: The service runs another program: " + freshExe + ", not this one (" + oldExe +
                                  "); make this folder the service's: \"" + oldExe + "\" /INSTALL"))
      << run.Output;
  EXPECT_TRUE(Has(run.Output, "Program: " + freshExe + " (not this program: " + oldExe + ")")) << run.Output;

  // Removed although it runs: stopped first, gone at once.
  run = RunCaptured(fresh.Exe, {"/UNINSTALL", "/SILENT"});
  EXPECT_EQ(run.Code, 0u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Service uninstalled successfully")) << run.Output;
  EXPECT_FALSE(TSc(OpenServiceW(manager.H, L"KARVOService", SERVICE_QUERY_STATUS)).H);
  run = RunCaptured(fresh.Exe, {"/UNINSTALL", "/SILENT"});
  EXPECT_EQ(run.Code, 1u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Service removal failed: the service KARVOService is not installed")) << run.Output;

  // An entry somebody holds open stays, marked for deletion, until they let go.
  ASSERT_EQ(RunCaptured(fresh.Exe, {"/INSTALL", "/SILENT"}).Code, 0u);
  {
    TSc holder(OpenServiceW(manager.H, L"KARVOService", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(holder.H);
    run = RunCaptured(fresh.Exe, {"/UNINSTALL", "/SILENT"});
    EXPECT_EQ(run.Code, 1u) << run.Output;
    EXPECT_TRUE(Has(run.Output, "Service marked for deletion, but still registered: a program has it open"))
        << run.Output;
    run = RunCaptured(fresh.Exe, {"/INSTALL", "/SILENT"});
    EXPECT_EQ(run.Code, 1u) << run.Output;
    EXPECT_TRUE(Has(run.Output, "the service KARVOService is still registered, marked for deletion")) << run.Output;
  }
  EXPECT_TRUE(fixtures::WaitUntil(
      [&] { return !TSc(OpenServiceW(manager.H, L"KARVOService", SERVICE_QUERY_STATUS)).H; }, 10000, 100))
      << "gone with the last handle";
  RemoveService();
}

// /CHECK on an update whose new backup plug-in cannot run: it waits past the
// check for the restarter, which rolls the update back, and exits 1 with the
// roll-back's reason; /STATUS then shows the update's story.
TEST(KARVOServiceScm, CheckOnAnUpdateThatIsRolledBackExitsWithTheReason) {
  ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server is not running";
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})");
  const std::string configPath = fixtures::UpdateServerRoot() + "patch\\KarvoService\\config";
  plat::ForceDirectories(plat::ExtractFilePath(configPath));
  ASSERT_TRUE(plat::WriteWholeFile(configPath,
                                   "1v0v0r00;sdll\\KARVOBackup.dll;0.0.0.1;"
                                   "00000000000000000000000000000000;http://127.0.0.1:1/x\r\n"));
  TAppFolder app("rolledback");
  ASSERT_TRUE(plat::WriteWholeFile(
      app.Folder + "server.ini",
      fixtures::ServerIniText(fixtures::StandInAddress(),
                              "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\nHealthSeconds=30\r\n")));
  TInstalled installed(app.Exe);
  ASSERT_TRUE(WaitState(installed.Service->H, SERVICE_RUNNING));
  const DWORD pid = ServicePid(installed.Service->H);
  // The backup plug-in runs and has run: the new version must do as much.
  ASSERT_TRUE(fixtures::WaitUntil(
      [&] {
        const THostRecord host = ReadHostRecord(app.Folder);
        const TPluginRecord* backup = host.Find("KARVOBackup.dll");
        return host.ProcessId == pid && backup && backup->State == plugin_state::Running && !host.LastCheck.empty() &&
               !ReadBackupRecord(app.Folder).LastRun.empty();
      },
      120000, 100))
      << app.Log("Service") << app.Log("Backup");

  std::string broken;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(KARVO_BROKEN_BACKUP_DLL), broken));
  const std::string served = fixtures::UpdateServerRoot() + "scmrolledback\\";
  plat::ForceDirectories(served);
  ASSERT_TRUE(plat::WriteWholeFile(served + "KARVOBackup.dll", broken));
  const std::string version = GetFileVersionString(fixtures::HostPath(KARVO_BROKEN_BACKUP_DLL));
  ASSERT_TRUE(plat::WriteWholeFile(configPath, "1v0v0r00;sdll\\KARVOBackup.dll;" + version + ";" + Md5OfString(broken) +
                                                   ";" + fixtures::UpdateServerUrl() +
                                                   "/scmrolledback/KARVOBackup.dll\r\n"));
  // No restarter beside the service yet: staged, and not taken over.
  TRun run = RunCaptured(app.Exe, {"/CHECK"});
  EXPECT_EQ(run.Code, 1u) << run.Output;
  EXPECT_TRUE(
      Has(run.Output, "Staged: sdll\\KARVOBackup.dll " + version + "; not installed, no restarter took it over"))
      << run.Output;
  EXPECT_TRUE(Has(run.Output, "Logs\\Service\\ says why")) << run.Output;

  ASSERT_TRUE(CopyFileW(plat::W(fixtures::HostPath(KARVO_RESTARTER_EXE)).c_str(),
                        plat::W(app.Folder + "KARVOServiceRestarter.exe").c_str(), FALSE));
  run = RunCaptured(app.Exe, {"/CHECK"});
  EXPECT_EQ(run.Code, 1u) << run.Output << app.Log("Restarter");
  EXPECT_TRUE(Has(run.Output, ": Staged: sdll\\KARVOBackup.dll " + version)) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Waiting for the restarter to install what was staged")) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Rolled back at ")) << run.Output;
  EXPECT_TRUE(Has(run.Output, "sdll\\KARVOBackup.dll 1.0.0.1 -> " + version +
                                  ": the plug-in KARVOBackup.dll is failed (it has no _Execute)"))
      << run.Output;
  EXPECT_TRUE(Has(run.Output, "these files are not offered to this installation again")) << run.Output;
  EXPECT_EQ(GetFileVersionString(app.Folder + "sdll\\KARVOBackup.dll"), "1.0.0.1") << "the old plug-in is back";

  run = RunCaptured(app.Exe, {"/STATUS"});
  EXPECT_TRUE(Has(run.Output, " rolled back: sdll\\KARVOBackup.dll 1.0.0.1 -> " + version)) << run.Output;
  EXPECT_TRUE(Has(run.Output, "Free on its drive: ")) << run.Output;
  plat::RemoveFile(configPath);
}

// Acting now: /TEST says why the connection fails, each fault in its own
// words, without a service; /BACKUP has the running service's backup plug-in
// call "PRunBackup" within seconds and prints that run's result.
TEST(KARVOServiceScm, TestAndBackupNowForAnAdministrator) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
  TAppFolder app("backupnow");
  const std::string address = fixtures::StandInAddress();
  const auto writeIni = [&](const std::string& server) {
    ASSERT_TRUE(plat::WriteWholeFile(app.Folder + "server.ini", fixtures::ServerIniText(server)));
  };
  const struct {
    const char* Name;
    const char* Script;
    std::string Address;
    DWORD Code;
    std::string Says;
  } tests[] = {
      {"works", "{}", address, 0, "Connection: works (login FendraUser, database FendraMDF)"},
      {"a refused login", R"({"password": "another one"})", address, 1,
       "Connection failed. Invalid SQL server address (" + address + "). Login failed for FendraUser ("},
      {"a stopped server", "{}", "127.0.0.1,1", 1,
       "Connection failed. Invalid SQL server address (127.0.0.1,1). Refused: "},
      {"a wrong port", R"({"not_sql_server": true})", address, 1,
       "Connection failed. Invalid SQL server address (" + address + "). Not a SQL Server: "},
  };
  for (const auto& t : tests) {
    SCOPED_TRACE(t.Name);
    fixtures::SetStandInScript(t.Script);
    writeIni(t.Address);
    const TRun run = RunCaptured(app.Exe, {"/TEST"});
    EXPECT_EQ(run.Code, t.Code) << run.Output;
    EXPECT_TRUE(Has(run.Output, t.Says)) << run.Output;
    EXPECT_TRUE(Has(run.Output, "ODBC driver: FreeTDS")) << run.Output;
  }
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})");  // main backup successful
  writeIni(address);
  TRun run = RunCaptured(app.Exe, {"/BACKUP"});
  EXPECT_EQ(run.Code, 2u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "cannot be reached")) << run.Output;

  TInstalled installed(app.Exe, true);
  SC_HANDLE service = installed.Service->H;
  ASSERT_TRUE(WaitState(service, SERVICE_RUNNING));
  const DWORD pid = ServicePid(service);
  ASSERT_TRUE(fixtures::WaitUntil(
      [&] {
        const THostRecord host = ReadHostRecord(app.Folder);
        const TPluginRecord* backup = host.Find("KARVOBackup.dll");
        return host.ProcessId == pid && backup && backup->State == plugin_state::Running &&
               !ReadBackupRecord(app.Folder).LastRun.empty();
      },
      120000, 100))
      << app.Log("Backup");
  const auto calls = [] { return Count(fixtures::StandInRecord(), "\"proc\": \"PRunBackup\""); };
  const size_t before = calls();
  run = RunCaptured(app.Exe, {"/BACKUP"});
  EXPECT_EQ(run.Code, 0u) << run.Output << app.Log("Backup");
  EXPECT_LT(run.Took, std::chrono::seconds(20));
  EXPECT_GT(calls(), before) << "PRunBackup called at once";
  EXPECT_TRUE(Has(run.Output, "Backup run requested, waiting for its outcome...")) << run.Output;
  EXPECT_TRUE(Has(run.Output, " succeeded: Database FendraMDF backup succcessful")) << run.Output;
  EXPECT_TRUE(Has(app.Log("Backup"), "Backup run requested")) << app.Log("Backup");
  EXPECT_EQ(ReadBackupRecord(app.Folder).RequestedRuns, 1u);

  fixtures::SetStandInScript(R"({"password": "another one"})");
  run = RunCaptured(app.Exe, {"/BACKUP"});
  EXPECT_EQ(run.Code, 1u) << run.Output;
  EXPECT_TRUE(Has(run.Output, " failed: Connection failed. Invalid SQL server address (" + address +
                                  "). Login failed for FendraUser ("))
      << run.Output;
  run = RunCaptured(app.Exe, {"/STATUS"});
  EXPECT_TRUE(Has(run.Output, "Login failed for FendraUser (")) << "/STATUS shows the reason: " << run.Output;
  fixtures::SetStandInScript("{}");

  SERVICE_STATUS stop{};
  ControlService(service, SERVICE_CONTROL_STOP, &stop);
  ASSERT_TRUE(WaitState(service, SERVICE_STOPPED));
  run = RunCaptured(app.Exe, {"/BACKUP"});
  EXPECT_EQ(run.Code, 2u) << run.Output;
  EXPECT_TRUE(Has(run.Output, "The service is not running")) << run.Output;
}
