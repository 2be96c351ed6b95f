// karvo_publish: fills an update server's folder from a release folder.
//   karvo_publish --release DIR --base-url URL --db-version 4v3v001r00 --out DIR
//                 [--allow-unversioned a.b.c.d] [--sign-key key.pem | --unsigned]
//                 [--serial N] [--expires-days N] [--phase-days N]
//                 [--withdraw PATH:MD5]... [--keep N] [--dry-run]
//   karvo_publish report --log FILE... [--json]
// Exit code 0 on success, 1 on a refused release (or an unreadable log), 2 on
// wrong arguments.
#include <cstdio>
#include <string>

#include "platform/Clock.h"
#include "platform/Program.h"
#include "tools/FleetReportTool.h"
#include "tools/Publish.h"

namespace {

// A whole number of days, or -1.
int32_t Days(const std::string& text) {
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

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "report") return Report(args);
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
      o.ExpiresDays = Days(value);
    else if (key == "--phase-days")
      o.PhaseDays = Days(value);
    else if (key == "--keep")
      o.Keep = Days(value);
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
                 "[--expires-days N] [--phase-days N] [--withdraw PATH:MD5]... [--keep N] [--dry-run]\n");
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
