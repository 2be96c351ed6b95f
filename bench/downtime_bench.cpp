// An update's downtime for the installed service KARVOService, for
// bench/downtime_bench.sh: from the restarter's start to the new service
// process running, with N small staged files; against a bare loop of the same
// N renames followed by a start of the same service. Polls the service
// control manager every millisecond.
//   downtime_bench <program folder> <N> <rounds>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "update/UpdateManifest.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/ServiceManager.h"
#include "service/KARVOService.h"

namespace {

const std::string D = plat::PathDelim;

// Waits until the service runs in a process other than notIn; its process id,
// 0 when that did not come within the limit.
uint32_t WaitRunning(plat::IServiceHandle& service, uint32_t notIn, uint64_t limitMs) {
  const uint64_t until = plat::Clock().MonotonicMs() + limitMs;
  plat::TServiceStatus status;
  while (plat::Clock().MonotonicMs() < until) {
    if (service.QueryStatus(status) && status.CurrentState == plat::kServiceRunning && status.ProcessId != 0 &&
        status.ProcessId != notIn)
      return status.ProcessId;
    plat::Clock().Sleep(1);
  }
  return 0;
}

bool WaitStopped(plat::IServiceHandle& service, uint64_t limitMs) {
  const uint64_t until = plat::Clock().MonotonicMs() + limitMs;
  plat::TServiceStatus status;
  while (plat::Clock().MonotonicMs() < until) {
    if (service.QueryStatus(status) && status.CurrentState == plat::kServiceStopped) return true;
    plat::Clock().Sleep(1);
  }
  return false;
}

std::string Content(int i, int round) {
  return std::string(13 * 1024, static_cast<char>('a' + (i + round) % 26)) + std::to_string(round);
}

std::string Name(int i) { return "B" + std::to_string(i) + ".dat"; }

// N files for data\ in folder (ending in a separator), with a manifest when asked.
void Stage(const std::string& folder, int n, int round, bool manifest) {
  plat::ForceDirectories(folder + "data");
  std::vector<TManifestEntry> entries;
  for (int i = 0; i < n; ++i) {
    const std::string content = Content(i, round);
    plat::WriteWholeFile(folder + "data" + D + Name(i), content);
    entries.push_back({"data\\" + Name(i), "1.0.0." + std::to_string(round), Md5OfString(content)});
  }
  if (manifest) WriteUpdateManifest(folder, entries);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Fail(const char* what) {
  std::fprintf(stderr, "downtime_bench: %s\n", what);
  return 1;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: downtime_bench <program folder> <N> <rounds>\n");
    return 2;
  }
  std::string program = args[0];
  if (program.back() != D[0]) program += D;
  const int n = std::atoi(args[1].c_str()), rounds = std::atoi(args[2].c_str());
  auto manager = plat::SystemServiceManager().OpenManager();
  auto service = manager ? manager->OpenServiceByName(kServiceName) : nullptr;
  if (!service) return Fail("KARVOService is not installed");
  std::string error;
  plat::TServiceStatus status;
  if (service->QueryStatus(status) && status.CurrentState != plat::kServiceRunning) service->Start(error);
  uint32_t process = WaitRunning(*service, 0, 60000);
  if (!process) return Fail("the service does not run");

  std::vector<double> downtimes, peers;
  for (int round = 1; round <= rounds; ++round) {
    // The update: N files staged, the restarter started as the service would.
    Stage(program + kStagingFolderName + D, n, round, true);
    const uint64_t start = plat::Clock().MonotonicMs();
    if (!plat::StartProgram(program + kRestarterProgramName, {}, program)) return Fail("no restarter");
    process = WaitRunning(*service, process, 120000);
    if (!process) return Fail("the service did not come back");
    downtimes.push_back(static_cast<double>(plat::Clock().MonotonicMs() - start));
    // The restarter commits after the health window (HealthSeconds=0 here).
    for (int i = 0; i < 6000 && plat::DirectoryExists(program + kSwapFolderName); ++i) plat::Clock().Sleep(10);

    // The peer: the same renames with the service stopped, then its start.
    Stage(program + "peer" + D, n, round + rounds, false);
    service->SendStop();
    if (!WaitStopped(*service, 60000)) return Fail("the service did not stop");
    const uint64_t peerStart = plat::Clock().MonotonicMs();
    for (int i = 0; i < n; ++i)
      plat::RenameFileOver(program + "peer" + D + "data" + D + Name(i), program + "data" + D + Name(i));
    if (!service->Start(error)) return Fail("the service did not start");
    process = WaitRunning(*service, process, 60000);
    if (!process) return Fail("the service did not run");
    peers.push_back(static_cast<double>(plat::Clock().MonotonicMs() - peerStart));
  }
  std::printf("downtime %.1f\npeer %.1f\n", Median(downtimes), Median(peers));
  return 0;
}
