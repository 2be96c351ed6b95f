// The update road's costs for N small files, for bench/update_bench.sh, which
// runs the peers (curl, md5sum) on the same files. The program's own folder is
// the program folder the check and the swap work in; run it from a copy.
//   update_bench <update server address> <served folder> <SQL Server address> <N>
// Prints one line per measure, "<name> <milliseconds>":
//   stage      a check that downloads and stages the N files
//   check      the steady check after they are installed (nothing to do)
//   check10k   the same with a 10,000-line rolled-back record
//   digests    GetFileMD5 of the N installed files
//   swap       the swap of N staged files over N installed ones (plan, keep,
//              move in, installed mark, commit)
//   renames    a bare loop of the same N renames over existing files
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "update/RolledBack.h"
#include "update/UpdateConfig.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Program.h"
#include "update/FileSwap.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Print(const char* name, double ms) { std::printf("%s %.1f\n", name, ms); }

// 13 KB that differ from file to file.
std::string Content(int i, const char* tag) {
  std::string text(13 * 1024, ' ');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (char& c : text) c = static_cast<char>('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
  return text + tag;
}

std::string Name(int i) { return "B" + std::to_string(i) + ".dll"; }

bool Fail(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  return false;
}

bool Run(const std::string& server, const std::string& served, const std::string& database, int n) {
  const std::string program = plat::ProgramFolder();
  for (const char* name : {"update", "sdll", "tmp", "update.swap", "Logs"}) plat::RemoveTree(program + name);
  plat::RemoveFile(program + "config");
  plat::RemoveFile(program + "update.rolledback");
  if (!plat::WriteWholeFile(program + "server.ini", "[Server]\r\nDriver=FreeTDS\r\nserver=" + database +
                                                        "\r\n[Update]\r\nServer=" + server + "\r\n"))
    return Fail("cannot write server.ini");
  // The offer: N files, each 13 KB.
  const std::string files = served + "bench" + D;
  plat::RemoveTree(files);
  plat::ForceDirectories(files);
  plat::ForceDirectories(served + "patch" + D + "KarvoService");
  std::string config;
  for (int i = 0; i < n; ++i) {
    const std::string content = Content(i, "new");
    plat::WriteWholeFile(files + Name(i), content);
    config += FormatUpdateEntry(
                  {"1v0v0r00", "sdll\\" + Name(i), "1.0.0.0", Md5OfString(content), server + "/bench/" + Name(i)}) +
              "\r\n";
  }
  plat::WriteWholeFile(served + "patch" + D + "KarvoService" + D + "config", config);
  SetTraceFolder(program + "Logs" + D + "Service" + D);
  SetTraceLevel(TraceError);

  bool staged = false;
  Print("stage", Milliseconds([&] { staged = TUpdateCheck(program, plat::Clock()).CheckForUpdates(); }));
  if (!staged || !plat::FileExists(program + "update" + D + "sdll" + D + Name(n - 1)))
    return Fail("the check staged nothing; see " + program + "Logs");
  // Installed as the restarter would leave them.
  plat::RemoveFile(program + "update" + D + "update.manifest");
  plat::ForceDirectories(program + "sdll");
  for (int i = 0; i < n; ++i)
    plat::RenameFile(program + "update" + D + "sdll" + D + Name(i), program + "sdll" + D + Name(i));
  plat::RemoveTree(program + "update");
  bool again = true;
  Print("check", Milliseconds([&] { again = TUpdateCheck(program, plat::Clock()).CheckForUpdates(); }));
  if (again) return Fail("the steady check found something to do");
  std::vector<TRolledBackKey> record;
  for (int i = 0; i < 10000; ++i)
    record.push_back({"sdll\\Gone" + std::to_string(i) + ".dll", "1.0.0.0", Md5OfString(std::to_string(i))});
  RecordRolledBack(program, record);
  Print("check10k", Milliseconds([&] { TUpdateCheck(program, plat::Clock()).CheckForUpdates(); }));

  std::vector<std::string> installed;
  for (int i = 0; i < n; ++i) installed.push_back(program + "sdll" + D + Name(i));
  Print("digests", Milliseconds([&] {
          for (const std::string& path : installed) GetFileMD5(path);
        }));

  // The swap of N staged files over the installed ones.
  const std::string staging = program + "update" + D + "sdll" + D;
  auto stage = [&](const char* tag) {
    plat::ForceDirectories(staging);
    for (int i = 0; i < n; ++i) plat::WriteWholeFile(staging + Name(i), Content(i, tag));
  };
  stage("newer");
  std::vector<std::string> relatives;
  for (int i = 0; i < n; ++i) relatives.push_back("sdll" + D + Name(i));
  Print("swap", Milliseconds([&] {
          TFileSwap swap(program);
          swap.Begin(relatives);
          for (const std::string& relative : relatives) {
            swap.CreateFolder(plat::ExtractFilePath(relative));
            swap.KeepInstalled(relative);
            swap.MoveIn(program + "update" + D + relative, relative);
          }
          swap.MarkInstalled();
          swap.Commit();
        }));
  stage("newest");
  Print("renames", Milliseconds([&] {
          for (const std::string& relative : relatives)
            plat::RenameFileOver(program + "update" + D + relative, program + relative);
        }));
  for (const char* name : {"update", "sdll", "tmp", "update.swap", "Logs"}) plat::RemoveTree(program + name);
  plat::RemoveTree(files);
  return true;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: update_bench <update server address> <served folder> <SQL Server address> <N>\n");
    return 2;
  }
  std::string served = args[1];
  if (served.empty() || served.back() != D[0]) served += D;
  return Run(args[0], served, args[2], std::atoi(args[3].c_str())) ? 0 : 1;
}
