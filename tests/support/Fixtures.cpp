/*
 * Test helpers over the surroundings of the suite: folders and ports published through environment
 * variables, the update server's request log, the service's UTF-16 trace files, scratch folders,
 * and Unix programs started from a Windows process under Wine. StateFolder turns a variable's
 * value into a host path ending in a separator. Port reads the "port" file in such a folder. Unix
 * programs give no usable exit code here, so each helper that starts one polls for a file the
 * program leaves behind.
 */
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <random>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace fixtures {

namespace {
// This process's part of the names of host folders: its id, which Wine
// prefixes running side by side each count on their own, and a random number.
const std::string& ProcessTag() {
  static const std::string tag =
      std::to_string(plat::CurrentProcessId()) + "-" + std::to_string(std::random_device()());
  return tag;
}
}  // namespace

std::string StateFolder(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset or empty variable gives an empty string, and Port then answers 0.
  if (!value || !*value) return std::string();
  std::string folder = fixtures::HostPath(value);
  if (folder.back() != '/' && folder.back() != '\\') folder += plat::PathDelim;
  return folder;
}

int Port(const char* variable) {
  std::string folder = StateFolder(variable);
  std::string text;
  // Port also answers 0 when the port file is missing or its text holds no number stoi can read.
  if (folder.empty() || !plat::ReadWholeFile(folder + "port", text)) return 0;
  try {
    return std::stoi(text);
  } catch (...) {
    return 0;
  }
}

std::string StandInFolder() { return StateFolder("KARVO_STANDIN_DIR"); }
// The address has the form "host,port"; with no port file it ends in ",0".
std::string StandInAddress() { return "127.0.0.1," + std::to_string(Port("KARVO_STANDIN_DIR")); }

void SetStandInScript(const std::string& json) {
  plat::WriteWholeFile(StandInFolder() + "script.json", json);
  // Removing the old record lets StandInRecord show only requests made under the new script.
  plat::RemoveFile(StandInFolder() + "record.jsonl");
}

std::string StandInRecord() {
  std::string text;
  plat::ReadWholeFile(StandInFolder() + "record.jsonl", text);
  return text;
}

std::string ServerIniText(const std::string& address, const std::string& more) {
  return "[Server]\r\nserver=" + address + "\r\nDriver=FreeTDS\r\n" + more;
}

std::string UpdateServerRoot() { return StateFolder("KARVO_UPDATE_ROOT"); }
std::string UpdateServerUrl() { return "http://127.0.0.1:" + std::to_string(Port("KARVO_UPDATE_DIR")); }

namespace {
std::string UpdateServerLog() {
  std::string log;
  plat::ReadWholeFile(StateFolder("KARVO_UPDATE_DIR") + "requests.log", log);
  return log;
}
}  // namespace

size_t UpdateServerLogSize() { return UpdateServerLog().size(); }

std::vector<std::string> UpdateServerAnswers(const std::string& path, size_t since) {
  const std::string log = UpdateServerLog();
  std::vector<std::string> statuses;
  // Lines "GET <target> <status>".
  for (size_t start = since, end; start < log.size() && (end = log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = log.substr(start, end - start);
    const std::string prefix = "GET " + path;
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const char next = line.size() > prefix.size() ? line[prefix.size()] : '\0';
    // The path must be followed by a space or "?", so "/a" does not match "GET /ab 200". "GET
    // /a?x=1 404" yields "404", the line's last word.
    if (next == ' ' || next == '?') statuses.push_back(line.substr(line.rfind(' ') + 1));
  }
  return statuses;
}

std::string ReadTraceFile(const std::string& path) {
  std::string bytes;
  if (!plat::ReadWholeFile(path, bytes)) return std::string();
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Each pair of bytes forms one UTF-16 unit, low byte first; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return plat::Utf16ToUtf8(text);
}

std::string ReadTraceFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "*.log"))
    if (!e.IsDirectory) names.push_back(e.Name);
  std::sort(names.begin(), names.end());  // "yyyy-MM-dd.log" sorts by day
  std::string all;
  for (const std::string& name : names) all += ReadTraceFile(folder + name);
  return all;
}

std::vector<std::string> TraceMessages(const std::string& folder) {
  std::vector<std::string> lines;
  const std::string all = ReadTraceFolder(folder);
  for (size_t start = 0; start < all.size();) {
    // A last line without its line end may still be being written.
    const size_t end = std::min(all.find("\r\n", start), all.size());
    // The nine characters of the time are cut off, and a line shorter than that is dropped.
    if (end - start >= 9) lines.push_back(all.substr(start + 9, end - start - 9));  // after "hh:mm:ss "
    start = end + 2;
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Overlapping matches count, because each search restarts one past the last hit: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ScratchFolder(const std::string& tag) {
  std::string folder = plat::FromPath(std::filesystem::temp_directory_path()) + plat::PathDelim + "karvo-" +
                       std::to_string(plat::CurrentProcessId()) + "-" + tag + plat::PathDelim;
  // Removing the folder first gives an empty folder even when an earlier run with the same id and
  // tag left files in it.
  plat::RemoveTree(folder);
  plat::ForceDirectories(folder);
  return folder;
}

std::string UnixScratchFolder(const std::string& tag) {
  std::string folder = fixtures::HostPath("/tmp/karvo-" + ProcessTag() + "-" + tag + "/");
  plat::RemoveTree(folder);
  plat::ForceDirectories(folder);
  return folder;
}

namespace {
// A host path on the Unix side's drive back as the Unix path.
std::string UnixPath(const std::string& hostPath) {
  // A path not on drive Z: comes back unchanged. "Z:\tmp\x\" becomes "/tmp/x": trailing slashes
  // are dropped, but a lone "/" is kept.
  if (hostPath.size() < 2 || (hostPath.compare(0, 2, "Z:") != 0 && hostPath.compare(0, 2, "z:") != 0)) return hostPath;
  std::string path = hostPath.substr(2);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

bool MakeSymlink(const std::string& target, const std::string& link) {
  // Under Wine a Unix program's process gives no exit code and a wait for it
  // may never end: the link itself tells.
  plat::StartProgram(fixtures::HostPath("/bin/ln"), {"-s", UnixPath(target), UnixPath(link)}, std::string());
  // Polls 50 times at 100 ms, about five seconds, for the link to appear.
  for (int i = 0; i < 50; ++i) {
    if (plat::FileExists(link) || plat::DirectoryExists(link)) return true;
    plat::SystemClock().Sleep(100);
  }
  return false;
}

std::string ParseJsonWithPython(const std::string& json) {
  static const char* const script =
      "import json, os, sys\n"
      "def flat(p, v, out):\n"
      "    if isinstance(v, dict):\n"
      "        for k, x in v.items(): flat(p + '.' + k if p else k, x, out)\n"
      "    elif isinstance(v, list):\n"
      "        out.append(p + '#=' + str(len(v)))\n"
      "        for i, x in enumerate(v): flat('%s[%d]' % (p, i), x, out)\n"
      "    else: out.append(p + '=' + json.dumps(v))\n"
      "try:\n"
      "    out = []\n"
      "    flat('', json.load(open(sys.argv[1], encoding='utf-8')), out)\n"
      "    text = '\\n'.join(out) + '\\n'\n"
      "except Exception as e: text = 'error: %s\\n' % e\n"
      "open(sys.argv[2] + '.tmp', 'w', encoding='utf-8').write(text)\n"
      "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n";
  // Under Wine a Unix program gives no exit code: its answer file tells when it is through.
  const std::string folder = UnixScratchFolder("json");
  const std::string input = folder + "in.json", answer = folder + "answer.txt", code = folder + "parse.py";
  // The script writes its answer to a .tmp file and renames it, so the answer file exists only
  // once it is complete.
  if (!plat::WriteWholeFile(input, json) || !plat::WriteWholeFile(code, script)) return std::string();
  plat::StartProgram(fixtures::HostPath("/usr/bin/python3"), {UnixPath(code), UnixPath(input), UnixPath(answer)},
                     std::string());
  std::string text;
  // Gives up after 100 polls of 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !plat::ReadWholeFile(answer, text); ++i) plat::SystemClock().Sleep(100);
  plat::RemoveTree(folder);
  return text;
}

bool RemoveSymlink(const std::string& link) {
  // A link to nothing is invisible to a Windows program under Wine: the
  // marker file tells when rm is through.
  const std::string marker = "/tmp/karvo-" + ProcessTag() + "-link-removed";
  // rm and touch run in one shell in that order, so the marker appears only after the link is
  // gone. The paths arrive as $0 and $1, so they need no quoting inside the command.
  plat::StartProgram(fixtures::HostPath("/bin/sh"), {"-c", "rm -f \"$0\"; touch \"$1\"", UnixPath(link), marker},
                     std::string());
  for (int i = 0; i < 50 && !plat::FileExists(fixtures::HostPath(marker)); ++i) plat::SystemClock().Sleep(100);
  // The result is whether the marker could be removed, which also clears it for the next call.
  return plat::RemoveFile(fixtures::HostPath(marker));
}

}  // namespace fixtures
