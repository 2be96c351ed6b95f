// The service host's worker loop, plug-in hosting, update timer and hand-off,
// against the test plug-ins and a stand-in restarter.
#include "service/Functions.h"

#include "common/BackupNow.h"
#include "common/StatusRecord.h"
#include "update/UpdatePaths.h"
#include "update/FileSwap.h"
#include "common/Events.h"
#include "update/UpdatesBlocked.h"
#include "service/AdminStatus.h"
#include "service/UpdateCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/Com.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeObjectOwners.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Service.h"
#include "platform/Thread.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/ScriptedServiceManager.h"
#include "trace/XYTrace.h"

namespace {

// The host's surroundings in one test: the folder stands for the program
// folder; the check and the restarter's start are the test's (unset: the
// real ones); the owners of existing objects are the test's.
struct TTestEnvironment : IHostEnvironment {
  explicit TTestEnvironment(std::string folder) : Folder(std::move(folder)) {}
  std::string ProgramFolder() override { return Folder; }
  bool CheckForUpdates(TUpdateCheck& check) override { return Check ? Check(check) : check.CheckForUpdates(); }
  bool StartRestarter(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingFolder) override {
    return Start ? Start(program, args, workingFolder) : plat::StartProgram(program, args, workingFolder);
  }
  const plat::IObjectOwners& ObjectOwners() override { return Owners; }
  const std::string Folder;
  fixtures::TFakeObjectOwners Owners;
  std::function<bool(TUpdateCheck& check)> Check;
  std::function<bool(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingFolder)>
      Start;
};

class THostService : public plat::TService {
 public:
  explicit THostService(std::shared_ptr<IHostEnvironment> host = nullptr)
      : plat::TService(plat::TServiceIdentity{"KARVOTestHost", "KARVO Test Host"}), Host(std::move(host)) {}
  void Execute() override { RunService(*this, Host); }
  const std::shared_ptr<IHostEnvironment> Host;
};

std::string Read(const std::string& path) {
  std::string text;
  plat::ReadWholeFile(path, text);
  return text;
}

void Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(plat::ToPath(from), plat::ToPath(to), std::filesystem::copy_options::overwrite_existing);
}

// Waits (real time, bounded) until the file holds the text.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (Read(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The plug-in stopped and its library is gone: a test that ends sooner races
// its own process's exit against the plug-in thread's unload.
bool WaitStoppedAndUnloaded(const std::string& log) {
  const bool done = WaitForText(log, "stopped") && WaitForText(log, "unload");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the unload's own last steps
  return done;
}

// "thread=N" of the first line starting with what.
std::string ThreadOf(const std::string& log, const std::string& what) {
  size_t at = log.find(what);
  if (at == std::string::npos) return "?";
  size_t t = log.find("thread=", at);
  return log.substr(t + 7, log.find('\n', t) - t - 7);
}

bool ExpectedComOnPluginThread() {
  bool on = false;
  std::thread([&] {
    plat::TComInit com;
    on = fixtures::ComInitialisedOnThisThread();
  }).join();
  return on;
}

// Threads a run leaves behind (the update timer) may still use the clock
// after a test: clocks around RunService live as long as the process.
plat::TFakeClock& LongLivedClock() {
  // Never destroyed: the detached timer threads may still use it at exit.
  static plat::TFakeClock* clock = new plat::TFakeClock(plat::TFakeClock::FromUnixSeconds(0));
  return *clock;
}

// Points the trace log at a folder for one test.
struct TTraceScope {
  explicit TTraceScope(const std::string& dir) : Folder(dir + "Logs" + plat::PathDelim) {
    plat::ForceDirectories(Folder);
    SetTraceFolder(Folder);
    SetTraceLevel(TraceProgress);
  }
  ~TTraceScope() { SetTraceLevel(0); }
  int Count(const std::string& text) const {
    const std::string all = fixtures::ReadTraceFolder(Folder);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::string Folder;
};

const std::string Recorder = fixtures::HostPath(KARVO_RECORDER_PLUGIN);
const std::string NoExecute = fixtures::HostPath(KARVO_NOEXECUTE_PLUGIN);
const std::string Returning = fixtures::HostPath(KARVO_RETURNING_PLUGIN);

}  // namespace

TEST(FindPlugins, ListsDllFilesOnlyHiddenIncludedFoldersSkipped) {
  const std::string dir = fixtures::ScratchFolder("find");
  for (const char* name : {"a.dll", "B.DLL", ".hidden.dll", "notes.txt", "a.dll.bak"})
    plat::WriteWholeFile(dir + name, "x");
  plat::ForceDirectories(dir + "folder.dll");
  std::vector<std::string> found = FindPlugins(dir);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{dir + ".hidden.dll", dir + "B.DLL", dir + "a.dll"}));
  EXPECT_TRUE(FindPlugins(dir + "missing" + plat::PathDelim).empty());
  plat::RemoveTree(dir);
}

// Stop (through the handler's path) and shutdown (loop end only) both reach
// every plug-in; broken plug-ins end silently beside them.
TEST(RunService, HostsEachPluginOnItsOwnThreadAndStopsThem) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    const std::string dir = fixtures::ScratchFolder(shutdown ? "host-shutdown" : "host-stop");
    const std::string sdll = dir + "sdll" + plat::PathDelim;
    plat::ForceDirectories(sdll + "folder.dll");
    Copy(Recorder, sdll + "alpha.dll");
    Copy(Recorder, sdll + "beta.dll");
    Copy(Recorder, sdll + ".gamma.dll");
    Copy(NoExecute, sdll + "noexec.dll");
    plat::WriteWholeFile(sdll + "broken.dll", "not a library");
    auto host = std::make_shared<TTestEnvironment>(dir);
    std::atomic<int> checks{0};
    host->Check = [&](TUpdateCheck&) { return ++checks, false; };

    THostService service(host);
    std::thread worker([&] {
      service.BindServiceThread();
      service.ReportStatus(plat::TServiceState::Running);
      service.Execute();
    });
    for (const char* name : {"alpha.dll", "beta.dll", ".gamma.dll"})
      ASSERT_TRUE(WaitForText(sdll + name + ".log", "execute")) << name;
    ASSERT_TRUE(WaitForText(sdll + "noexec.dll.log", "unload"));
    for (int i = 0; i < 1000 && checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plat::TEvent alpha = plat::TEvent::Open("alpha.dll");
    ASSERT_TRUE(alpha.Valid());
    EXPECT_FALSE(alpha.IsSet());

    service.Controller(shutdown ? plat::ServiceControlShutdown : plat::ServiceControlStop);
    if (!shutdown) SignalStop();
    worker.join();
    EXPECT_TRUE(service.Terminated());
    EXPECT_TRUE(alpha.IsSet());
    EXPECT_EQ(checks, 1);

    const std::string com = ExpectedComOnPluginThread() ? "com=1" : "com=0";
    std::vector<std::string> threads;
    for (const char* name : {"alpha.dll", "beta.dll", ".gamma.dll"}) {
      SCOPED_TRACE(name);
      const std::string path = sdll + name + ".log";
      ASSERT_TRUE(WaitForText(path, "unload"));
      const std::string log = Read(path);
      EXPECT_NE(log.find(com), std::string::npos) << log;
      EXPECT_NE(log.find("set=0"), std::string::npos) << log;
      // Opened by its file name, it is the same event: set together.
      EXPECT_EQ(log.find("named=1") != std::string::npos, log.find("namedset=1") != std::string::npos) << log;
      EXPECT_EQ(log.find("waitfailed"), std::string::npos);
      const std::string thread = ThreadOf(log, "load");
      EXPECT_EQ(thread, ThreadOf(log, "execute"));
      EXPECT_EQ(thread, ThreadOf(log, "unload"));
      EXPECT_NE(thread, std::to_string(plat::CurrentThreadId()));
      threads.push_back(thread);
    }
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[1], threads[2]);
    const std::string noexec = Read(sdll + "noexec.dll.log");
    EXPECT_EQ(noexec.find("execute"), std::string::npos);
    EXPECT_EQ(ThreadOf(noexec, "load"), ThreadOf(noexec, "unload"));
  }
}

// What becomes of each plug-in is written: the trace line and event for one
// that did not start or ended on its own, and every state in the host's
// record, which says at the end that the run was stopped.
TEST(RunService, PluginsThatDoNotRunAreReportedAndRecorded) {
  const std::string dir = fixtures::ScratchFolder("report");
  const std::string sdll = dir + "sdll" + plat::PathDelim;
  plat::ForceDirectories(sdll);
  Copy(Recorder, sdll + "alpha.dll");
  Copy(NoExecute, sdll + "noexec.dll");
  Copy(Returning, sdll + "early.dll");
  plat::WriteWholeFile(sdll + "broken.dll", "not a library");
  TTraceScope trace(dir);
  auto host = std::make_shared<TTestEnvironment>(dir);
  host->Check = [](TUpdateCheck&) { return false; };
  fixtures::TRecordingEventSink events;

  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  ASSERT_TRUE(WaitForText(sdll + "alpha.dll.log", "execute"));
  ASSERT_TRUE(WaitForText(sdll + "early.dll.log", "unload"));
  ASSERT_TRUE(WaitForText(sdll + "noexec.dll.log", "unload"));
  for (int i = 0; i < 500 && trace.Count("broken.dll, it cannot be loaded") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const THostRecord running = ReadHostRecord(dir);
  EXPECT_EQ(running.ProcessId, plat::CurrentProcessId());
  EXPECT_TRUE(running.Stopped.empty());
  const std::pair<const char*, const char*> states[] = {{"alpha.dll", plugin_state::Running},
                                                        {"early.dll", plugin_state::Returned},
                                                        {"noexec.dll", plugin_state::Failed},
                                                        {"broken.dll", plugin_state::Failed}};
  for (const auto& st : states) {
    const TPluginRecord* p = running.Find(st.first);
    ASSERT_TRUE(p) << st.first;
    EXPECT_EQ(p->State, st.second) << st.first;
  }
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();

  EXPECT_EQ(trace.Count("Plug-in not started: noexec.dll, it has no _Execute"), 1);
  EXPECT_EQ(trace.Count("Plug-in not started: broken.dll, it cannot be loaded: "), 1);
  EXPECT_EQ(trace.Count("Plug-in ended before its stop: early.dll"), 1);
  EXPECT_EQ(trace.Count("alpha.dll"), 0) << "a plug-in that runs and stops is not worth a line";
  std::vector<std::string> ids;
  for (const auto& e : events.Events()) ids.push_back(std::to_string(e.Id) + " " + e.Strings.at(0).substr(0, 10));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1002 broken.dll", "1002 noexec.dll", "1003 early.dll"}));
  const THostRecord stopped = ReadHostRecord(dir);
  EXPECT_FALSE(stopped.Stopped.empty());
  ASSERT_TRUE(stopped.Find("alpha.dll"));
  EXPECT_EQ(stopped.Find("alpha.dll")->State, plugin_state::Stopped);
  EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "alpha.dll.log"));
  plat::RemoveTree(dir);
}

// Another process holds a plug-in's event: an earlier run that still ends
// (set), or somebody who wants to stop the plug-in at will (not set). The
// plug-in waits for the name without holding up the service thread, starts
// once it is free, and after half a minute runs with a private event that
// only the service sets; what the holder does with its event then does not
// stop it.
TEST(RunService, AStopEventNameHeldElsewhereDelaysItsPluginAtMostHalfAMinute) {
  struct TCase {
    const char* Name;
    bool HeldSet;
    uint64_t GoesAfterMs;  // 0: held for good
  } const cases[] = {
      {"earlier run ends within the half minute", true, 20000},
      {"earlier run holds it", true, 0},
      {"held by somebody else, set later", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = fixtures::ScratchFolder("stale-" + std::to_string(&c - cases));
    const std::string sdll = dir + "sdll" + plat::PathDelim;
    plat::ForceDirectories(sdll);
    Copy(Recorder, sdll + "stale.dll");
    Copy(Recorder, sdll + "fresh.dll");
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    host->Check = [](TUpdateCheck&) { return false; };
    auto held = std::make_shared<plat::TEvent>(plat::TEvent::Create("stale.dll"));
    if (c.HeldSet) held->Set();
    plat::TFakeClock& clock = LongLivedClock();
    plat::TClockOverride useClock(clock);
    if (c.GoesAfterMs) clock.At(clock.Now() + c.GoesAfterMs, [held] { held->Close(); });

    THostService service(host);
    std::thread worker([&] {
      service.BindServiceThread();
      service.ReportStatus(plat::TServiceState::Running);
      service.Execute();
    });
    // The other plug-in runs, and the service thread answers meanwhile.
    ASSERT_TRUE(WaitForText(sdll + "fresh.dll.log", "execute"));
    service.Controller(plat::ServiceControlPause);
    for (int i = 0; i < 1000 && service.State() != plat::TServiceState::Paused; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service.State(), plat::TServiceState::Paused);
    service.Controller(plat::ServiceControlContinue);
    ASSERT_TRUE(WaitForText(sdll + "stale.dll.log", "execute"));
    EXPECT_NE(Read(sdll + "stale.dll.log").find("set=0"), std::string::npos);
    if (!c.HeldSet) {
      held->Set();  // the holder's event is not the plug-in's
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(Read(sdll + "stale.dll.log").find("stopped"), std::string::npos);
    }
    service.Controller(plat::ServiceControlStop);
    SignalStop();
    worker.join();
    EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "stale.dll.log"));
    EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "fresh.dll.log"));
    EXPECT_EQ(trace.Count("Waiting for the stop event of an earlier run: stale.dll"), 1);
    EXPECT_EQ(trace.Count("Stop event name taken, the plug-in runs with a private event: stale.dll"),
              c.GoesAfterMs ? 0 : 1);
    EXPECT_EQ(trace.Count("cannot be created"), 0);
    held->Close();
  }
}

// The plug-ins run before the first check; files it stages go to the
// restarter, which stops the service as any stop does.
TEST(RunService, FilesStagedByTheFirstCheckHandOffToTheRestarter) {
  const std::string dir = fixtures::ScratchFolder("handoff");
  const std::string sdll = dir + "sdll" + plat::PathDelim;
  plat::ForceDirectories(sdll);
  Copy(Recorder, sdll + "alpha.dll");
  Copy(fixtures::HostPath(KARVO_TEST_RESTARTER), dir + kRestarterProgramName);
  auto host = std::make_shared<TTestEnvironment>(dir);
  host->Check = [](TUpdateCheck&) { return true; };

  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  ASSERT_TRUE(WaitForText(sdll + "alpha.dll.log", "execute"));
  ASSERT_TRUE(WaitForText(dir + "restarter.log", "cwd="));
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();
  EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "alpha.dll.log"));
  const std::string log = Read(dir + "restarter.log");
  const std::string args = std::string("args=1\n") + kRestarterSemaphoreName + "\ncwd=";
  ASSERT_EQ(log.substr(0, args.size()), args);
  const std::string cwd = log.substr(args.size(), log.size() - args.size() - 1);
  // The same folder, whatever separators the system doubles or drops.
  auto plain = [](std::string path) {
    std::string out;
    for (char c : path)
      if (!((c == '/' || c == '\\') && !out.empty() && (out.back() == '/' || out.back() == '\\'))) out += c;
    while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    return out;
  };
  EXPECT_EQ(plain(cwd), plain(dir));
  plat::RemoveTree(dir);
}

// A restarter that cannot be started, or that never signals: the service
// goes on (at start it starts its plug-ins) instead of standing down. The
// previous restarter is tried only after the installed one was started.
TEST(CheckUpdateAndRestart, RestarterThatDoesNotSignalLeavesTheServiceRunning) {
  for (bool starts : {false, true}) {
    SCOPED_TRACE(starts ? "started, silent" : "cannot start");
    const std::string dir = fixtures::ScratchFolder(starts ? "norestarter-silent" : "norestarter-missing");
    if (!starts) {
      ASSERT_TRUE(plat::WriteWholeFile(dir + kFallbackRestarterName, "the previous restarter"));
    }
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    int checks = 0;
    host->Check = [&](TUpdateCheck&) { return ++checks == 1; };
    std::vector<std::string> started;
    host->Start = [&](const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
      started.push_back(program + "|" + args.at(0) + "|" + folder);
      return starts;
    };
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
    plat::TClockOverride useClock(clock);
    EXPECT_FALSE(std::make_shared<THostRun>(host)->CheckUpdateAndRestart());
    EXPECT_EQ(clock.Now(), starts ? 60000u : 0u);  // no minute lost on a restarter that is not there
    EXPECT_EQ(trace.Count("The restarter did not signal; plug-ins are started"), 1)
        << fixtures::ReadTraceFolder(trace.Folder);
    EXPECT_FALSE(std::make_shared<THostRun>(host)->CheckUpdateAndRestart());  // nothing staged: no restarter
    EXPECT_EQ(started,
              (std::vector<std::string>{dir + kRestarterProgramName + "|" + kRestarterSemaphoreName + "|" + dir}));
    EXPECT_EQ(trace.Count("The restarter did not signal; plug-ins are started"), 1);
  }
}

// Each restarter object made first by another program. Made by another
// user: no hand-off, no restarter of any kind, "Updates blocked" in /STATUS,
// traced once an hour at most while it lasts, and over once the object is
// the suite's again. Made by the suite (a hand-off's semaphore still open
// elsewhere): no restarter either, as its count is not this hand-off's.
TEST(CheckUpdateAndRestart, RestarterObjectsMadeFirstByAnotherProgramHandNothingOff) {
  struct TCase {
    const char* Object;
    bool ForeignOwner;
  } cases[] = {
      {kRestarterSemaphoreName, true},
      {kRestarterMutexName, true},
      {kRestarterSemaphoreName, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Object) + (c.ForeignOwner ? ", another user's" : ", the suite's"));
    // A folder of each case's own: Windows keeps the last trace file open.
    const std::string dir = fixtures::ScratchFolder("foreign-object-" + std::to_string(&c - cases));
    ASSERT_TRUE(plat::WriteWholeFile(dir + kFallbackRestarterName, "the previous restarter"));
    TTraceScope trace(dir);
    fixtures::TRecordingEventSink events;
    auto host = std::make_shared<TTestEnvironment>(dir);
    if (c.ForeignOwner) host->Owners.Foreign.insert(c.Object);
    int checks = 0;
    host->Check = [&](TUpdateCheck&) { return ++checks, true; };
    std::vector<std::string> started;
    host->Start = [&](const std::string& program, const std::vector<std::string>&, const std::string&) {
      started.push_back(plat::ExtractFileName(program));
      plat::TSemaphore::Open(kRestarterSemaphoreName).Release();
      return true;
    };
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1765540800));
    plat::TClockOverride useClock(clock);
    // The other program's object.
    auto otherMutex = std::make_unique<plat::TNamedMutex>();
    auto otherSemaphore = std::make_unique<plat::TSemaphore>();
    if (std::string(c.Object) == kRestarterMutexName)
      *otherMutex = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
    else
      *otherSemaphore = plat::TSemaphore::Create(kRestarterSemaphoreName, 1, 1);
    const std::string held = std::string("Restarter object held by another user: ") + c.Object;

    auto run = std::make_shared<THostRun>(host);
    for (int hour = 0; hour < 3; ++hour) {
      EXPECT_FALSE(run->CheckUpdateAndRestart());
      clock.Advance(hour == 0 ? 1800000 : 1900000);  // the second check within the hour, the third after it
    }
    EXPECT_TRUE(started.empty()) << started.size();
    EXPECT_EQ(trace.Count(held), c.ForeignOwner ? 2 : 0);
    TUpdatesBlocked blocked;
    EXPECT_EQ(ReadUpdatesBlocked(dir, blocked), c.ForeignOwner);
    if (c.ForeignOwner) {
      EXPECT_EQ(blocked.Object, c.Object);
      const std::vector<plat::TEventRecord> recorded = events.Events();
      EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(),
                              [](const plat::TEventRecord& e) { return e.Id == EventUpdatesBlocked; }),
                2);
      TScriptedService service;
      service.Status.CurrentState = plat::kServiceRunning;
      TScriptedServiceManager manager(service);
      const TSuiteStatus status = ReadSuiteStatus(dir, manager, plat::Clock().UtcSeconds());
      EXPECT_EQ(status.Level(), StatusFailing);
      EXPECT_NE(StatusText(status).find(std::string("Updates blocked: the restarter object ") + c.Object),
                std::string::npos)
          << StatusText(status);
    } else {
      EXPECT_EQ(trace.Count("The hand-off semaphore exists already, no restarter is started"), 3);
    }
    // The object goes: the next check hands off to the installed restarter.
    otherMutex.reset();
    otherSemaphore.reset();
    host->Owners.Foreign.clear();
    EXPECT_TRUE(std::make_shared<THostRun>(host)->CheckUpdateAndRestart());
    EXPECT_EQ(started, (std::vector<std::string>{kRestarterProgramName}));
    EXPECT_FALSE(ReadUpdatesBlocked(dir, blocked));
    plat::RemoveTree(dir);
  }
}

// The installed restarter does not answer: the one an update replaced, kept
// beside it, is tried, and carries the hand-off when it answers.
TEST(CheckUpdateAndRestart, APreviousRestarterIsTriedWhenTheInstalledOneIsSilent) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "previous answers" : "previous silent too");
    const std::string dir = fixtures::ScratchFolder(answers ? "fallback-answers" : "fallback-silent");
    ASSERT_TRUE(plat::WriteWholeFile(dir + kFallbackRestarterName, "the previous restarter"));
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    host->Check = [](TUpdateCheck&) { return true; };
    std::vector<std::string> started;
    host->Start = [&](const std::string& program, const std::vector<std::string>&, const std::string&) {
      started.push_back(plat::ExtractFileName(program));
      if (answers && program == dir + kFallbackRestarterName) plat::TSemaphore::Open(kRestarterSemaphoreName).Release();
      return true;
    };
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
    plat::TClockOverride useClock(clock);
    EXPECT_EQ(std::make_shared<THostRun>(host)->CheckUpdateAndRestart(), answers);
    EXPECT_EQ(started, (std::vector<std::string>{kRestarterProgramName, kFallbackRestarterName}));
    EXPECT_EQ(
        trace.Count(std::string("The restarter did not signal; the previous one is tried: ") + kFallbackRestarterName),
        1);
    EXPECT_EQ(trace.Count("The restarter did not signal; plug-ins are started"), answers ? 0 : 1);
  }
}

// Holds the restarter mutex on a thread of its own, as a restarter at work
// does in its process: a Windows mutex is its thread's, which would get it again.
class TRestarterAtWork {
 public:
  void Begin() {
    FThread = std::thread([this] {
      const plat::TNamedMutex mutex = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
      FHeld.Set();
      FDone.WaitNative(plat::kInfinite);
    });
    FHeld.WaitNative(5000);
  }
  ~TRestarterAtWork() {
    FDone.Set();
    if (FThread.joinable()) FThread.join();
  }

 private:
  const plat::TEvent FHeld = plat::TEvent::Create(std::string());
  const plat::TEvent FDone = plat::TEvent::Create(std::string());
  std::thread FThread;
};

// A new restarter (the previous one kept beside it) that signals and then
// does nothing: when its stop wait is over with the staged files still there
// and no restarter at work, the previous one is started to take over. One
// that stopped the service, took the staged files or is at work (the mutex)
// did its part.
TEST(CheckUpdateAndRestart, ANewRestarterThatSignalsAndDoesNothingIsReplacedByThePreviousOne) {
  struct TCase {
    const char* Name;
    std::function<void(THostRun& run, const std::string& dir, TRestarterAtWork& restarter)> Work;
    bool Replaced;
  } cases[] = {
      {"does nothing", [](THostRun&, const std::string&, TRestarterAtWork&) {}, true},
      {"stops the service", [](THostRun& run, const std::string&, TRestarterAtWork&) { run.Stop(); }, false},
      {"takes the staged files",
       [](THostRun&, const std::string& dir, TRestarterAtWork&) { plat::RemoveTree(dir + "update"); }, false},
      {"is at work", [](THostRun&, const std::string&, TRestarterAtWork& restarter) { restarter.Begin(); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = fixtures::ScratchFolder("newrestarter-idle-" + std::to_string(&c - cases));
    ASSERT_TRUE(plat::WriteWholeFile(dir + kFallbackRestarterName, "the previous restarter"));
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    host->Check = [&](TUpdateCheck&) {
      return plat::WriteWholeFile(dir + "update" + plat::PathDelim + "A.txt", "staged");
    };
    plat::ForceDirectories(dir + "update");
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
    plat::TClockOverride useClock(clock);
    auto run = std::make_shared<THostRun>(host);
    TRestarterAtWork restarterAtWork;
    std::vector<std::string> started;
    host->Start = [&](const std::string& program, const std::vector<std::string>& args, const std::string&) {
      started.push_back(plat::ExtractFileName(program) + " " + args.at(0));
      plat::TSemaphore::Open(kRestarterSemaphoreName).Release();
      if (started.size() == 1) clock.At(clock.Now() + 10000, [&] { c.Work(*run, dir, restarterAtWork); });
      return true;
    };
    EXPECT_TRUE(run->CheckUpdateAndRestart());
    std::vector<std::string> expected{std::string(kRestarterProgramName) + " " + kRestarterSemaphoreName};
    if (c.Replaced) expected.push_back(std::string(kFallbackRestarterName) + " " + kRestarterReplaceSwitch);
    EXPECT_EQ(started, expected);
    EXPECT_EQ(trace.Count(std::string("The new restarter signalled and did nothing; the previous one takes over: ") +
                          kFallbackRestarterName),
              c.Replaced ? 1 : 0);
    plat::RemoveTree(dir);
  }
}

// What goes wrong in the check at start never keeps the plug-ins from
// starting: an error leaving the check, a restarter that is missing.
TEST(RunService, UpdateProblemsAtStartStillStartThePlugins) {
  struct TCase {
    const char* Name;
    std::function<bool(TUpdateCheck&)> Check;
  };
  const TCase cases[] = {
      {"check throws", [](TUpdateCheck&) -> bool { throw std::runtime_error("out of memory"); }},
      {"check throws another kind", [](TUpdateCheck&) -> bool { throw 42; }},
      {"restarter missing", [](TUpdateCheck&) { return true; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = fixtures::ScratchFolder(std::string("startproblems-") + std::to_string(&c - cases));
    const std::string sdll = dir + "sdll" + plat::PathDelim;
    plat::ForceDirectories(sdll);
    Copy(Recorder, sdll + "alpha.dll");
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    host->Check = c.Check;
    THostService service(host);
    std::thread worker([&] { service.Execute(); });
    EXPECT_TRUE(WaitForText(sdll + "alpha.dll.log", "execute"));
    service.Controller(plat::ServiceControlStop);
    SignalStop();
    worker.join();
    EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "alpha.dll.log"));
    EXPECT_EQ(trace.Count("Update check failed: "), std::string(c.Name) != "restarter missing" ? 1 : 0);
  }
}

// A restarter killed half way through a swap: the service's start puts the
// old files back before anything else and asks the restarter for a restart,
// as its own program may be the new one.
TEST(RunService, SwapLeftHalfDoneIsUndoneAtStart) {
  // A restarter that is missing, and one that signals and then does nothing
  // (a broken one an update brought): either way the plug-ins run.
  for (bool signals : {false, true}) {
    SCOPED_TRACE(signals ? "restarter signals, does nothing" : "no restarter");
    const std::string dir = fixtures::ScratchFolder(signals ? "halfswap-signals" : "halfswap");
    const std::string sdll = dir + "sdll" + plat::PathDelim;
    plat::ForceDirectories(sdll);
    Copy(Recorder, sdll + "alpha.dll");
    ASSERT_TRUE(plat::WriteWholeFile(dir + "data.txt", "old"));
    ASSERT_TRUE(plat::WriteWholeFile(dir + "staged.txt", "new"));
    {
      TFileSwap swap(dir);
      swap.Begin({"data.txt"});
      swap.KeepInstalled("data.txt");
      swap.MoveIn(dir + "staged.txt", "data.txt");
    }  // no MarkInstalled: the restarter died here
    ASSERT_EQ(Read(dir + "data.txt"), "new");
    TTraceScope trace(dir);
    auto host = std::make_shared<TTestEnvironment>(dir);
    std::atomic<int> checks{0};
    int handOffs = 0;
    host->Check = [&](TUpdateCheck&) { return ++checks, false; };
    host->Start = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
      ++handOffs;
      if (signals) plat::TSemaphore::Open(kRestarterSemaphoreName).Release();
      return signals;
    };
    THostService service(host);
    std::thread worker([&] { service.Execute(); });
    for (int i = 0; i < 1000 && checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(WaitForText(sdll + "alpha.dll.log", "execute"));
    service.Controller(plat::ServiceControlStop);
    SignalStop();
    worker.join();
    EXPECT_EQ(Read(dir + "data.txt"), "old");
    EXPECT_EQ(trace.Count("Interrupted update rolled back"), 1);
    EXPECT_EQ(handOffs, 1);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "alpha.dll.log"));
  }
}

// A stop while the check at start runs: it is answered at once, the check is
// cancelled and nothing is handed off.
TEST(RunService, StopDuringTheCheckAtStartNeverHandsOff) {
  const std::string dir = fixtures::ScratchFolder("stopincheck");
  const std::string sdll = dir + "sdll" + plat::PathDelim;
  plat::ForceDirectories(sdll);
  Copy(Recorder, sdll + "alpha.dll");
  auto host = std::make_shared<TTestEnvironment>(dir);
  std::atomic<bool> checking{false};
  host->Check = [&](TUpdateCheck& check) {
    checking = true;
    while (!check.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;  // staged before it saw the stop
  };
  std::atomic<int> handOffs{0};
  host->Start = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
    return ++handOffs, true;
  };
  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  while (!checking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(WaitForText(sdll + "alpha.dll.log", "execute")) << "the plug-ins do not wait for the check";
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();
  EXPECT_TRUE(service.Terminated());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the check's thread sees the stop
  EXPECT_EQ(handOffs, 0);
  EXPECT_TRUE(WaitStoppedAndUnloaded(sdll + "alpha.dll.log"));
}

// Control 128's request: a check at once on the timer's thread, counted in
// the status record; the hour then counts from it, and the stop still ends
// the timer. A request after the stop does nothing.
TEST(RunService, ACheckAskedForRunsAtOnceOnTheTimersThread) {
  const std::string dir = fixtures::ScratchFolder("checknow");
  plat::ForceDirectories(dir + "sdll" + plat::PathDelim);
  auto host = std::make_shared<TTestEnvironment>(dir);
  std::atomic<int> checks{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
  host->Check = [&](TUpdateCheck&) {
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.insert(std::this_thread::get_id());
    }
    ++checks;
    return false;
  };
  auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && checks < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return checks == n;
  };
  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  ASSERT_TRUE(waitFor(1)) << "the check at start";
  for (int n = 2; n <= 3; ++n) {
    RequestUpdateCheck();
    EXPECT_TRUE(waitFor(n));
  }
  EXPECT_EQ(threads.size(), 1u) << "every check on the timer's thread";
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();
  RequestUpdateCheck();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(ReadHostRecord(dir).Checks, 3u);
}

// Control 129's request: the run's backup-now event, there before the
// plug-ins start, is set for the backup plug-in to take; nothing is set once
// the run stops.
TEST(RunService, ABackupRunAskedForSetsTheBackupNowEvent) {
  const std::string dir = fixtures::ScratchFolder("backupnow");
  plat::ForceDirectories(dir + "sdll" + plat::PathDelim);
  Copy(Recorder, dir + "sdll" + plat::PathDelim + "recorder.dll");
  auto host = std::make_shared<TTestEnvironment>(dir);
  host->Check = [](TUpdateCheck&) { return false; };
  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  ASSERT_TRUE(WaitForText(dir + "sdll" + plat::PathDelim + "recorder.dll.log", "execute"));
  const plat::TEvent now = plat::TEvent::Open(kBackupNowEventName);
  ASSERT_TRUE(now.Valid()) << "the run made it";
  EXPECT_FALSE(now.IsSet());
  RequestBackupRun();
  EXPECT_TRUE(now.IsSet());
  now.Reset();  // as the plug-in takes it
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();
  RequestBackupRun();
  EXPECT_FALSE(now.IsSet()) << "the stopped run asks for nothing";
  EXPECT_TRUE(WaitStoppedAndUnloaded(dir + "sdll" + plat::PathDelim + "recorder.dll.log"));
}

// A hand-off owns update\ from its manifest on: a check due or asked for
// while a restarter is at work, or just after one signalled, does nothing to
// the staged files and says so.
TEST(RunService, ChecksWhileAHandOffIsUnderWayLeaveTheStagedFilesAlone) {
  const std::string dir = fixtures::ScratchFolder("handoff-owns-update");
  plat::ForceDirectories(dir + "sdll" + plat::PathDelim);
  const std::string staged = dir + "update" + plat::PathDelim + "KARVOService.exe";
  TTraceScope trace(dir);
  auto host = std::make_shared<TTestEnvironment>(dir);
  std::atomic<int> checks{0};
  host->Check = [&](TUpdateCheck&) {
    // What a check does first: it empties the staging folder, then stages.
    plat::RemoveTree(dir + "update");
    plat::ForceDirectories(dir + "update");
    plat::WriteWholeFile(staged, "staged by check " + std::to_string(++checks));
    return true;
  };
  host->Start = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
    plat::TSemaphore::Open(kRestarterSemaphoreName).Release();
    return true;
  };
  const auto waitForSkips = [&](int n) {
    for (int i = 0; i < 1000 && trace.Count("Update check skipped, a hand-off is under way") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return trace.Count("Update check skipped, a hand-off is under way") == n;
  };
  // A restarter at work: the check at start is skipped.
  plat::TNamedMutex restarter = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
  ASSERT_TRUE(restarter.Held()) << "no other restarter may run beside the tests";
  THostService service(host);
  std::thread worker([&] { service.Execute(); });
  EXPECT_TRUE(waitForSkips(1));
  EXPECT_EQ(checks, 0);
  restarter.Release();
  // Once it is done a check runs and hands off; a check asked for right
  // after, while the new restarter is on its way, is skipped.
  RequestUpdateCheck();
  for (int i = 0; i < 1000 && checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RequestUpdateCheck();
  EXPECT_TRUE(waitForSkips(2));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Read(staged), "staged by check 1");
  service.Controller(plat::ServiceControlStop);
  SignalStop();
  worker.join();
  plat::RemoveTree(dir);
}

// The road's mark that it stopped the service (which the recovery task acts
// on) is spent once the service runs with no restarter at work; a start the
// restarter itself makes keeps it until the restarter is done.
TEST(RunService, TheRoadsStopMarkIsSpentOnceTheServiceRunsWithNoRestarterAtWork) {
  const std::string dir = fixtures::ScratchFolder("stop-mark");
  plat::ForceDirectories(dir + "sdll" + plat::PathDelim);
  TTraceScope trace(dir);
  auto host = std::make_shared<TTestEnvironment>(dir);
  std::atomic<int> checks{0};
  host->Check = [&](TUpdateCheck&) { return ++checks, false; };
  const auto serveOnce = [&] {
    THostService service(host);
    std::thread worker([&] { service.Execute(); });
    for (int i = 0; i < 1000 && checks == 0 && trace.Count("a hand-off is under way") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service.Controller(plat::ServiceControlStop);
    SignalStop();
    worker.join();
  };
  std::string mark;
  ASSERT_TRUE(plat::WriteMachineValue(kStoppedForUpdateValue, "stopped for an update since then"));
  {
    plat::TNamedMutex restarter = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
    ASSERT_TRUE(restarter.Held()) << "no other restarter may run beside the tests";
    serveOnce();
  }
  EXPECT_TRUE(plat::ReadMachineValue(kStoppedForUpdateValue, mark)) << "started by the restarter at work";
  serveOnce();
  EXPECT_FALSE(plat::ReadMachineValue(kStoppedForUpdateValue, mark));
  plat::RemoveTree(dir);
}

namespace {
// A clock whose waits fail at once, as on a broken handle.
class TFailingWaitClock : public plat::TFakeClock {
 public:
  TFailingWaitClock() : plat::TFakeClock(plat::TFakeClock::FromUnixSeconds(0)) {}
  plat::TWaitResult Wait(const plat::TWaitable&, uint32_t) override { return plat::TWaitResult::Failed; }
};
}  // namespace

// Check times: at once, then an hour after each check ends; errors leaving a
// check do not end the timer; the set event ends it.
TEST(UpdateTimerThread, ChecksHourlyAfterEachCheckEndsAndSurvivesErrors) {
  auto host = std::make_shared<TTestEnvironment>(fixtures::ScratchFolder("timer"));
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
  plat::TClockOverride useClock(clock);
  plat::TEvent selfUpdate = plat::TEvent::Create(std::string());
  std::vector<uint64_t> times;
  host->Check = [&](TUpdateCheck&) -> bool {
    times.push_back(clock.Now());
    switch (times.size()) {
      case 1: clock.Sleep(600000); return false;  // a slow check moves the next one back
      case 2: throw std::runtime_error("config broken");
      case 3: throw 42;
      default: selfUpdate.Set(); return false;
    }
  };
  std::make_shared<THostRun>(host)->UpdateTimer(selfUpdate.Duplicate());
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 4200000, 7800000, 11400000}));
  EXPECT_EQ(clock.Now(), 11400000u);
}

TEST(UpdateTimerThread, StopEndsTheHourlyWaitAtOnce) {
  struct TCase {
    uint64_t stopAt;
    std::vector<uint64_t> checks;
    uint64_t endsAt;
  };
  for (const TCase& c : {TCase{5400000, {0, 3600000}, 5400000}, TCase{1800000, {0}, 1800000}}) {
    SCOPED_TRACE(c.stopAt);
    auto host = std::make_shared<TTestEnvironment>(fixtures::ScratchFolder("timerstop"));
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
    plat::TClockOverride useClock(clock);
    plat::TEvent selfUpdate = plat::TEvent::Create(std::string());
    std::vector<uint64_t> times;
    host->Check = [&](TUpdateCheck&) { return times.push_back(clock.Now()), false; };
    clock.At(c.stopAt, [&] { selfUpdate.Set(); });
    std::make_shared<THostRun>(host)->UpdateTimer(selfUpdate.Duplicate());
    EXPECT_EQ(times, c.checks);
    EXPECT_EQ(clock.Now(), c.endsAt);
  }
}

TEST(UpdateTimerThread, FailedWaitNeverLeadsToBackToBackChecks) {
  auto host = std::make_shared<TTestEnvironment>(fixtures::ScratchFolder("timerfail"));
  TFailingWaitClock clock;
  plat::TClockOverride useClock(clock);
  plat::TEvent selfUpdate = plat::TEvent::Create(std::string());
  std::vector<uint64_t> times;
  host->Check = [&](TUpdateCheck&) {
    times.push_back(clock.Now());
    if (times.size() == 3) selfUpdate.Set();
    return false;
  };
  std::make_shared<THostRun>(host)->UpdateTimer(selfUpdate.Duplicate());
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 3600000, 7200000}));
}

// The control handler's SignalStop against the worker loop's release step.
TEST(SignalStop, RacesTheReleaseStepSafely) {
  const std::string dir = fixtures::ScratchFolder("race");
  const std::string sdll = dir + "sdll" + plat::PathDelim;
  plat::ForceDirectories(sdll);
  for (const char* name : {"r1.dll", "r2.dll", "r3.dll"}) plat::WriteWholeFile(sdll + name, "no library");
  auto host = std::make_shared<TTestEnvironment>(dir);
  host->Check = [](TUpdateCheck&) { return false; };
  plat::TClockOverride useClock(LongLivedClock());
  for (int i = 0; i < 200; ++i) {
    THostService service(host);
    std::thread worker([&] { service.Execute(); });
    if (i % 2) std::this_thread::yield();
    service.Controller(plat::ServiceControlStop);
    SignalStop();
    SignalStop();
    worker.join();
    SignalStop();
  }
  plat::RemoveTree(dir);
}
