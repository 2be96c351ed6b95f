// The bytes of an hourly update check that finds nothing new, for
// bench/conditional_bench.sh: unconditional, as before the cache of update
// files (its folder removed before every check), against conditional (the
// cache kept from the check before), in the same run on the same
// configuration of N entries. The update server is reached through a proxy
// that counts the bytes going each way into a file ("<up> <down>"). The
// program's own folder is the program folder the check works in; run it from
// a copy.
//   conditional_bench <proxy address> <served folder> <SQL Server address> <count file> <N> <rounds>
// Prints "unconditional <bytes per check>" and "conditional <bytes per check>".
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "update/UpdateConfig.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Program.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

bool Fail(const std::string& what) {
  std::fprintf(stderr, "conditional_bench: %s\n", what.c_str());
  return false;
}

// Both ways together, so far.
bool CountedBytes(const std::string& countFile, uint64_t& bytes) {
  std::string text;
  if (!plat::ReadWholeFile(countFile, text)) return false;
  std::istringstream in(text);
  uint64_t up = 0, down = 0;
  if (!(in >> up >> down)) return false;
  bytes = up + down;
  return true;
}

// A configuration as the publisher writes it, of n entries that all wait for
// a newer database than the stand-in's: a check finds nothing to do.
std::string Configuration(int n) {
  std::string config = "#release;20261212000000;2099-01-01T00:00:00Z;KarvoService\r\n";
  for (int i = 0; i < n; ++i) {
    const std::string name = "sdll\\Plugin" + std::to_string(i) + ".dll";
    const std::string md5 = Md5OfString(name);
    config += FormatUpdateEntry(
                  {"9v9v999r99", name, "1.0.0." + std::to_string(i), md5,
                   "http://updates.example.lan:8480/files/" + md5 + "/sdll/Plugin" + std::to_string(i) + ".dll"}) +
              "\r\n";
  }
  return config;
}

// The mean bytes of rounds checks; the cache is removed before each when fresh.
bool Measure(const std::string& program, const std::string& countFile, int rounds, bool fresh, uint64_t& mean) {
  uint64_t total = 0;
  for (int i = 0; i < rounds; ++i) {
    if (fresh) plat::RemoveTree(program + kUpdateCacheFolderName);
    uint64_t before = 0, after = 0;
    if (!CountedBytes(countFile, before)) return Fail("no byte count in " + countFile);
    TUpdateCheck check(program, plat::Clock());
    const bool staged = check.CheckForUpdates();
    if (!CountedBytes(countFile, after)) return Fail("no byte count in " + countFile);
    const TUpdateCheckOutcome outcome = check.Outcome();
    if (staged || outcome.Failed) return Fail("the check did not find nothing: " + outcome.Text);
    total += after - before;
  }
  mean = total / static_cast<uint64_t>(rounds);
  return true;
}

bool Run(const std::string& server, const std::string& served, const std::string& database,
         const std::string& countFile, int n, int rounds) {
  const std::string program = plat::ProgramFolder();
  for (const char* name : {"update", "update.cache", "Logs"}) plat::RemoveTree(program + name);
  plat::RemoveFile(program + kConfigFileName);
  if (!plat::WriteWholeFile(program + "server.ini", "[Server]\r\nDriver=FreeTDS\r\nserver=" + database +
                                                        "\r\n[Update]\r\nServer=" + server + "\r\n"))
    return Fail("cannot write server.ini");
  const std::string patch = served + "patch" + D + "KarvoService" + D;
  plat::ForceDirectories(patch);
  if (!plat::WriteWholeFile(patch + "config", Configuration(n))) return Fail("cannot write " + patch + "config");
  SetTraceFolder(program + "Logs" + D + "Service" + D);
  SetTraceLevel(TraceError);

  uint64_t unconditional = 0, conditional = 0;
  if (!Measure(program, countFile, rounds, true, unconditional)) return false;
  TUpdateCheck(program, plat::Clock()).CheckForUpdates();  // the cache of the check before
  if (!Measure(program, countFile, rounds, false, conditional)) return false;
  std::printf("unconditional %llu\nconditional %llu\n", static_cast<unsigned long long>(unconditional),
              static_cast<unsigned long long>(conditional));
  for (const char* name : {"update", "update.cache", "Logs"}) plat::RemoveTree(program + name);
  return true;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() != 6) {
    std::fprintf(stderr,
                 "usage: conditional_bench <proxy address> <served folder> <SQL Server address> <count file> <N> "
                 "<rounds>\n");
    return 2;
  }
  std::string served = args[1];
  if (served.empty() || served.back() != D[0]) served += D;
  const int rounds = std::atoi(args[5].c_str());
  if (rounds < 1) {
    Fail("rounds must be 1 or more");
    return 2;
  }
  return Run(args[0], served, args[2], args[3], std::atoi(args[4].c_str()), rounds) ? 0 : 1;
}
