// karvo_publish: fills an update server's folder from a release folder.
//   karvo_publish --release DIR --base-url URL --db-version 4v3v001r00 --out DIR
//                 [--allow-unversioned a.b.c.d] [--sign-key key.pem | --unsigned]
//                 [--serial N] [--expires-days N] [--phase-days N] [--timestamp-days N]
//                 [--withdraw PATH:MD5]... [--keep N] [--dry-run]
//   karvo_publish report --log FILE... [--json]
// and keeps the trust files beside the configuration (tools/Ceremony.h):
//   karvo_publish root --out DIR --threshold K --key PUB.pem... [--sign KEY.pem...] [--partial]
//   karvo_publish keys --out DIR --release-key PUB.pem[:VERSION]... [--expires-days N]
//                      [--sign ROOTKEY.pem...] [--partial]
//   karvo_publish sign --file FILE --key KEY.pem
//   karvo_publish refresh --out DIR --sign-key RELEASEKEY.pem [--days N]
// Exit code 0 on success, 1 on a refused release or ceremony step (or a log
// that cannot be read, or logs of which no line was understood), 2 on wrong
// arguments.
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "platform/Clock.h"
#include "platform/Program.h"
#include "tools/Ceremony.h"
#include "tools/FleetReportTool.h"
#include "tools/Publish.h"

namespace {

// A whole number (days, a threshold, a version: up to 6 digits), or -1.
int32_t WholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<int32_t>(std::stol(text));
}

// karvo_publish report --log FILE... [--json]
int Report(const std::vector<std::string>& args) {
  std::vector<std::string> logs;
  bool json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--log" && i + 1 < args.size()) {
      // Every following argument up to the next option is a log file.
      while (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) logs.push_back(args[++i]);
    } else {
      logs.clear();
      break;
    }
  }
  if (logs.empty()) {
    std::fprintf(stderr, "usage: karvo_publish report --log FILE... [--json]\n");
    return 2;
  }
  TFleetReport report;
  std::string error;
  if (!BuildFleetReport(logs, plat::Clock().UtcSeconds(), report, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::fputs((json ? FleetReportJson(report) : FleetReportText(report)).c_str(), stdout);
  return 0;
}

// The options of a command after its name: each "--name" of flags stands
// alone, one of single takes one value, one of many the values up to the next
// "--" option (and may come again). False on another option, a missing value
// or a single one given twice.
using TOptions = std::map<std::string, std::vector<std::string>>;
bool ReadOptions(const std::vector<std::string>& args, const std::set<std::string>& flags,
                 const std::set<std::string>& single, const std::set<std::string>& many, TOptions& options) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& key = args[i];
    std::vector<std::string>& values = options[key];
    if (flags.count(key)) continue;
    const bool isMany = many.count(key) != 0;
    if ((!isMany && !single.count(key)) || (!isMany && !values.empty())) return false;
    const size_t before = values.size();
    while (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0 && (isMany || values.size() == before))
      values.push_back(args[++i]);
    if (values.size() == before) return false;
  }
  return true;
}

// The value of a single option; "" when not given.
std::string Value(const TOptions& options, const std::string& key) {
  const auto at = options.find(key);
  return at == options.end() || at->second.empty() ? std::string() : at->second.front();
}

std::vector<std::string> Values(const TOptions& options, const std::string& key) {
  const auto at = options.find(key);
  return at == options.end() ? std::vector<std::string>() : at->second;
}

// A ceremony step's outcome: its report on stdout, or its refusal on stderr.
int Outcome(bool done, const TCeremonyReport& report, const std::string& error) {
  for (const std::string& line : report) std::printf("%s\n", line.c_str());
  if (done) return 0;
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

int Usage(const char* usage) {
  std::fprintf(stderr, "usage: %s\n", usage);
  return 2;
}

// karvo_publish root --out DIR --threshold K --key PUB.pem... [--sign KEY.pem...] [--partial]
int Root(const std::vector<std::string>& args) {
  TOptions o;
  TRootOptions root;
  const bool usable = ReadOptions(args, {"--partial"}, {"--out", "--threshold"}, {"--key", "--sign"}, o);
  root.OutputFolder = Value(o, "--out");
  root.Threshold = WholeNumber(Value(o, "--threshold"));
  root.KeyFiles = Values(o, "--key");
  root.SignKeyFiles = Values(o, "--sign");
  root.Partial = o.count("--partial") != 0;
  if (!usable || root.OutputFolder.empty() || root.Threshold < 0 || root.KeyFiles.empty())
    return Usage("karvo_publish root --out DIR --threshold K --key PUB.pem... [--sign KEY.pem...] [--partial]");
  TCeremonyReport report;
  std::string error;
  const bool done = WriteRootSet(root, report, error);
  return Outcome(done, report, error);
}

// karvo_publish keys --out DIR --release-key PUB.pem[:VERSION]... [--expires-days N] [--sign ROOTKEY.pem...]
// [--partial]
int Keys(const std::vector<std::string>& args) {
  const char* usage =
      "karvo_publish keys --out DIR --release-key PUB.pem[:VERSION]... [--expires-days N] [--sign ROOTKEY.pem...] "
      "[--partial]";
  TOptions o;
  TKeysOptions keys;
  const bool usable = ReadOptions(args, {"--partial"}, {"--out", "--expires-days"}, {"--release-key", "--sign"}, o);
  keys.OutputFolder = Value(o, "--out");
  if (o.count("--expires-days")) keys.ExpiresDays = WholeNumber(Value(o, "--expires-days"));
  keys.SignKeyFiles = Values(o, "--sign");
  keys.Partial = o.count("--partial") != 0;
  for (const std::string& value : Values(o, "--release-key")) {
    // A version after the last ':', when digits follow it (a Windows path has a ':' of its own).
    const size_t colon = value.rfind(':');
    const int32_t version = colon == std::string::npos ? -1 : WholeNumber(value.substr(colon + 1));
    if (version == 0) return Usage(usage);
    keys.ReleaseKeys.push_back(version > 0 ? TKeysOptions::TKeyFile{value.substr(0, colon), version}
                                           : TKeysOptions::TKeyFile{value, 0});
  }
  if (!usable || keys.OutputFolder.empty() || keys.ExpiresDays < 0 || keys.ReleaseKeys.empty()) return Usage(usage);
  TCeremonyReport report;
  std::string error;
  const bool done = WriteKeysFile(keys, report, error);
  return Outcome(done, report, error);
}

// karvo_publish sign --file FILE --key KEY.pem
int Sign(const std::vector<std::string>& args) {
  TOptions o;
  const bool usable = ReadOptions(args, {}, {"--file", "--key"}, {}, o);
  const std::string file = Value(o, "--file"), key = Value(o, "--key");
  if (!usable || file.empty() || key.empty()) return Usage("karvo_publish sign --file FILE --key KEY.pem");
  TCeremonyReport report;
  std::string error;
  const bool done = SignTrustFile(file, key, report, error);
  return Outcome(done, report, error);
}

// karvo_publish refresh --out DIR --sign-key RELEASEKEY.pem [--days N]
int Refresh(const std::vector<std::string>& args) {
  TOptions o;
  TRefreshOptions refresh;
  const bool usable = ReadOptions(args, {}, {"--out", "--sign-key", "--days"}, {}, o);
  refresh.OutputFolder = Value(o, "--out");
  refresh.SignKeyFile = Value(o, "--sign-key");
  if (o.count("--days")) refresh.Days = WholeNumber(Value(o, "--days"));
  if (!usable || refresh.OutputFolder.empty() || refresh.SignKeyFile.empty() || refresh.Days < 0)
    return Usage("karvo_publish refresh --out DIR --sign-key RELEASEKEY.pem [--days N]");
  TCeremonyReport report;
  std::string error;
  const bool done = RefreshTimestamp(refresh, report, error);
  return Outcome(done, report, error);
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"report", Report}, {"root", Root}, {"keys", Keys}, {"sign", Sign}, {"refresh", Refresh}};
  if (!args.empty() && commands.count(args[0])) return commands.at(args[0])(args);
  TPublishOptions o;
  bool usable = true;
  for (size_t i = 0; i < args.size() && usable; ++i) {
    const std::string& key = args[i];
    if (key == "--unsigned" || key == "--dry-run") {
      (key == "--unsigned" ? o.Unsigned : o.DryRun) = true;
      continue;
    }
    if (i + 1 == args.size()) {
      usable = false;
      break;
    }
    const std::string& value = args[++i];
    if (key == "--release")
      o.ReleaseFolder = value;
    else if (key == "--base-url")
      o.BaseUrl = value;
    else if (key == "--db-version")
      o.RequiredDbVersion = value;
    else if (key == "--out")
      o.OutputFolder = value;
    else if (key == "--allow-unversioned")
      o.UnversionedVersion = value;
    else if (key == "--sign-key")
      o.SignKeyFile = value;
    else if (key == "--serial")
      o.Serial = value;
    else if (key == "--expires-days")
      o.ExpiresDays = WholeNumber(value);
    else if (key == "--phase-days")
      o.PhaseDays = WholeNumber(value);
    else if (key == "--timestamp-days")
      o.TimestampDays = WholeNumber(value);
    else if (key == "--keep")
      o.Keep = WholeNumber(value);
    else if (key == "--withdraw") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--withdraw takes PATH:MD5, not %s\n", value.c_str());
        return 2;
      }
      o.Withdrawals.push_back({value.substr(0, colon), value.substr(colon + 1)});
    } else {
      std::fprintf(stderr, "Unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (!usable || o.ReleaseFolder.empty() || o.OutputFolder.empty()) {
    std::fprintf(stderr,
                 "usage: karvo_publish --release DIR --base-url URL --db-version V --out DIR "
                 "[--allow-unversioned a.b.c.d] [--sign-key key.pem | --unsigned] [--serial N] "
                 "[--expires-days N] [--phase-days N] [--timestamp-days N] [--withdraw PATH:MD5]... [--keep N] "
                 "[--dry-run]\n"
                 "       karvo_publish root|keys|sign|refresh|report ... (each says what it takes)\n");
    return 2;
  }
  std::vector<TUpdateEntry> files;
  std::string error;
  TPublishChanges changes;
  if (!Publish(o, files, error, &changes)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (o.DryRun) {
    for (const std::string& change : changes) std::printf("would %s\n", change.c_str());
    return 0;
  }
  for (const TUpdateEntry& f : files) std::printf("%s\n", FormatUpdateEntry(f).c_str());
  return 0;
}
