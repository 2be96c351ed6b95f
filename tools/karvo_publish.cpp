// karvo_publish: fills an update server's folder from a release folder, reads
// the fleet from the server's access logs and keeps the trust files beside the
// configuration (tools/Ceremony.h); HelpText says how. Exit code 0 on success
// (and for --help), 1 on a refused release or ceremony step (a log that
// cannot be read, or logs of which no line was understood), 2 on wrong arguments.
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

// ProgramMain prints this whole text when --help, -h or /? appears anywhere among the arguments,
// even after a command name or as an option's value.
const char* const HelpText =
    "karvo_publish: fills an update server's folder from a release folder, and keeps its trust files.\n"
    "\n"
    "Publish a release:\n"
    "  karvo_publish --release DIR --base-url URL --db-version 4v3v001r00 --out DIR\n"
    "                [--sign-key KEY.pem [--expect-key PUB.pem]... | --unsigned] [--allow-unversioned a.b.c.d]\n"
    "                [--serial N] [--expires-days N] [--timestamp-days N] [--phase-days N [--canary-day]]\n"
    "                [--withdraw PATH:MD5]... [--keep N] [--dry-run]\n"
    "Publish the live release again, only to renew its expiry:\n"
    "  karvo_publish --renew --out DIR [--sign-key KEY.pem [--expect-key PUB.pem]... | --unsigned]\n"
    "                [--serial N] [--expires-days N] [--timestamp-days N] [--keep N] [--dry-run]\n"
    "Who runs which release, from the web server's access logs:\n"
    "  karvo_publish report --log FILE... [--json]\n"
    "The key ceremony, the trust files beside the configuration:\n"
    "  karvo_publish root --out DIR --threshold K --key PUB.pem... [--sign KEY.pem...] [--partial]\n"
    "  karvo_publish keys --out DIR --release-key PUB.pem[:VERSION]... [--expires-days N] [--sign ROOTKEY.pem...]\n"
    "                     [--partial]\n"
    "  karvo_publish sign --file FILE --key KEY.pem\n"
    "  karvo_publish refresh --out DIR --sign-key RELEASEKEY.pem [--days N]\n"
    "\n"
    "A publish:\n"
    "  --release DIR         the files to offer, laid out as the program folder\n"
    "  --base-url URL        where --out is served (http:// or https://)\n"
    "  --db-version V        the lowest database version the files need\n"
    "  --out DIR             the update server's folder\n"
    "  --sign-key KEY.pem    the release key that signs; --unsigned: no signature\n"
    "  --expect-key PUB.pem  a key the fleet pins: any other signing key is refused (may be repeated)\n"
    "  --allow-unversioned V the version of files without a version resource\n"
    "  --serial N            the release serial; default the UTC time as yyyymmddhhmmss, or one above the last\n"
    "  --expires-days N      the release expires N days from now (default 30): publish or --renew before\n"
    "  --timestamp-days N    the signed timestamp keeps the configuration fresh N days (default 3)\n"
    "  --phase-days N        roll out over N days, one group of installations a day; 0: every installation now.\n"
    "                        Without it a republish of the live release's files keeps their roll-out, and a\n"
    "                        release of other files is refused while that roll-out has not reached everyone\n"
    "  --canary-day          a new roll-out begins with a day for [Update] Rollout=early installations only\n"
    "  --withdraw PATH:MD5   installed copies with this digest go back to this release's file\n"
    "  --keep N              the last N releases (this one among them) keep their configurations in releases/\n"
    "                        and their files; older ones are removed (default 3)\n"
    "  --dry-run             print what the publish would do and change nothing\n"
    "A publish prints what it does: the serial and expiry, the roll-out's days, each file's version before and\n"
    "now, and the signing key's SHA-256 as KARVOService.exe /STATUS shows the keys a service pins.\n"
    "\n"
    "Exit codes: 0 done, 1 refused (nothing written) or a log unreadable, 2 wrong arguments.\n";

// A whole number (days, a threshold, a version: up to 6 digits), or -1.
int32_t WholeNumber(const std::string& text) {
  // Six digits keep std::stol within int32_t (at most 999999) and rule out signs and spaces, so
  // "", "+3" or "1234567" give -1, which Root, Keys and Refresh refuse as wrong arguments.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<int32_t>(std::stol(text));
}

// karvo_publish report --log FILE... [--json]
int Report(const std::vector<std::string>& args) {
  std::vector<std::string> logs;
  bool json = false;
  // Reading starts at index 1, past the command name "report"; --log may come more than once and
  // each time adds its files.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--log" && i + 1 < args.size()) {
      // Every following argument up to the next option is a log file.
      while (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) logs.push_back(args[++i]);
    } else {
      // Any other argument, or a --log with nothing usable after it, empties the list so that the
      // usage message and exit code 2 follow.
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
  // The report is built against the current UTC time; when it cannot be built, only its error is
  // printed and the exit code is 1.
  if (!BuildFleetReport(logs, plat::Clock().UtcSeconds(), report, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Nothing reaches stdout until the whole report was built, in JSON with --json and as text
  // otherwise.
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
    // options[key] creates the entry before any check, so a flag given on its own still shows in
    // options.count, which is how the callers test --partial.
    std::vector<std::string>& values = options[key];
    if (flags.count(key)) continue;
    const bool isMany = many.count(key) != 0;
    // Refuses a key that is in neither single nor many, and a single key that already holds a
    // value, e.g. "--out A --out B".
    if ((!isMany && !single.count(key)) || (!isMany && !values.empty())) return false;
    const size_t before = values.size();
    // Takes values up to the next argument beginning with "--", but a single key stops after one,
    // so in "--out A B" the B is read next as a key and refused; no value can itself begin with
    // "--".
    while (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0 && (isMany || values.size() == before))
      values.push_back(args[++i]);
    // A key with no value after it, such as a trailing "--out" or "--key --sign", fails here.
    if (values.size() == before) return false;
  }
  return true;
}

// The value of a single option; "" when not given.
std::string Value(const TOptions& options, const std::string& key) {
  // A flag's entry holds no values, so it also gives "".
  const auto at = options.find(key);
  return at == options.end() || at->second.empty() ? std::string() : at->second.front();
}

// All values of a many option in the order given, across its repeats; empty when it was not given.
std::vector<std::string> Values(const TOptions& options, const std::string& key) {
  const auto at = options.find(key);
  return at == options.end() ? std::vector<std::string>() : at->second;
}

// A ceremony step's outcome: its report on stdout, or its refusal on stderr.
int Outcome(bool done, const TCeremonyReport& report, const std::string& error) {
  // The step's report lines are printed even when it failed, before its error.
  for (const std::string& line : report) std::printf("%s\n", line.c_str());
  if (done) return 0;
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

// Exit code 2 marks wrong arguments in every command.
int Usage(const char* usage) {
  std::fprintf(stderr, "usage: %s\n(karvo_publish --help tells more)\n", usage);
  return 2;
}

// karvo_publish root --out DIR --threshold K --key PUB.pem... [--sign KEY.pem...] [--partial]
int Root(const std::vector<std::string>& args) {
  TOptions o;
  TRootOptions root;
  // The fields are filled even when reading failed; usable is tested together with the required
  // fields below, so each wrong-argument case gets the same usage text.
  const bool usable = ReadOptions(args, {"--partial"}, {"--out", "--threshold"}, {"--key", "--sign"}, o);
  root.OutputFolder = Value(o, "--out");
  // A missing or unreadable --threshold gives -1 and the usage message; 0 passes this check and is
  // left to WriteRootSet.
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
  // Assigned only when given, so TKeysOptions keeps its own default otherwise; a given but
  // unreadable value becomes -1 and is refused below.
  if (o.count("--expires-days")) keys.ExpiresDays = WholeNumber(Value(o, "--expires-days"));
  keys.SignKeyFiles = Values(o, "--sign");
  keys.Partial = o.count("--partial") != 0;
  for (const std::string& value : Values(o, "--release-key")) {
    // A version after the last ':', when digits follow it (a Windows path has a ':' of its own).
    const size_t colon = value.rfind(':');
    // "C:\keys\r.pem:2" gives version 2 and the file "C:\keys\r.pem"; for "C:\keys\r.pem" the text
    // after the colon gives -1, so the whole value is the file, with version 0.
    const int32_t version = colon == std::string::npos ? -1 : WholeNumber(value.substr(colon + 1));
    // An explicit ":0" is refused at once, since 0 is what a key without a version gets.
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
  // Both options are single and both are required; this command has no flags and no many options.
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
  // As in Keys, --days is assigned only when given, and an unreadable value becomes -1 and gives
  // the usage message.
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
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      std::fputs(HelpText, stdout);
      return 0;
    }
  }
  // A first argument naming a command hands the whole list, the name included, to that command,
  // which reads its options from index 1.
  const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"report", Report}, {"root", Root}, {"keys", Keys}, {"sign", Sign}, {"refresh", Refresh}};
  if (!args.empty() && commands.count(args[0])) return commands.at(args[0])(args);
  TPublishOptions o;
  bool usable = true;
  // Anything else is a publish, and there is no command name, so this loop starts at index 0 and
  // stops at the first unusable argument.
  for (size_t i = 0; i < args.size() && usable; ++i) {
    const std::string& key = args[i];
    // These four keys take no value and only set their field to true, so repeating one changes
    // nothing.
    const std::map<std::string, bool*> flags = {
        {"--unsigned", &o.Unsigned}, {"--dry-run", &o.DryRun}, {"--canary-day", &o.CanaryDay}, {"--renew", &o.Renew}};
    if (flags.count(key)) {
      *flags.at(key) = true;
      continue;
    }
    // Every other key needs a value, so any key in last place, even an unknown one, gives the
    // usage message rather than the unknown-option one.
    if (i + 1 == args.size()) {
      usable = false;
      break;
    }
    // The next argument is taken whatever it looks like, so "--out --dry-run" sets OutputFolder to
    // "--dry-run".
    const std::string& value = args[++i];
    // Unlike ReadOptions, a repeated option here overwrites its earlier value, and only
    // --expect-key and --withdraw gather several; the day, phase and keep counts go through
    // WholeNumber, so an unreadable one reaches Publish as -1.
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
    else if (key == "--expect-key")
      o.ExpectedKeyFiles.push_back(value);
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
      // The last ':' splits, so "C:\x.dll:abc" keeps the drive's colon in the path and gives the
      // digest "abc"; the digest's form is not checked here.
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--withdraw takes PATH:MD5, not %s\n", value.c_str());
        return 2;
      }
      o.Withdrawals.push_back({value.substr(0, colon), value.substr(colon + 1)});
    } else {
      // An unknown key ends the run at once with exit code 2, after its supposed value was already
      // consumed.
      std::fprintf(stderr, "Unknown option %s (karvo_publish --help lists them)\n", key.c_str());
      return 2;
    }
  }
  // --out is always required and --release only when not renewing; --base-url and --db-version are
  // not checked here but left to Publish.
  if (!usable || o.OutputFolder.empty() || (o.ReleaseFolder.empty() && !o.Renew))
    return Usage(
        "karvo_publish --release DIR --base-url URL --db-version V --out DIR [options]\n"
        "       karvo_publish --renew --out DIR [options]\n"
        "       karvo_publish report|root|keys|sign|refresh ...");
  std::vector<TUpdateEntry> files;
  std::string error;
  TPublishReport report;
  // A refused publish prints only its error, with exit code 1; the summary, warnings and changes
  // are printed only after success.
  if (!Publish(o, files, error, &report)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const std::string& line : report.Summary) std::printf("%s\n", line.c_str());
  // Warnings go to stderr, so stdout carries just the summary and, on a dry run, the changes.
  for (const std::string& warning : report.Warnings) std::fprintf(stderr, "Warning: %s\n", warning.c_str());
  if (o.DryRun) {
    // On a dry run each change Publish would make is printed with "would" before it, and a closing
    // line says nothing changed.
    for (const std::string& change : report.Changes) std::printf("would %s\n", change.c_str());
    std::printf("Dry run: nothing changed\n");
  }
  return 0;
}
