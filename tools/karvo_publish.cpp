// karvo_publish: fills an update server's folder from a release folder.
//   karvo_publish --release DIR --base-url URL --db-version 4v3v001r00 --out DIR
//                 [--allow-unversioned a.b.c.d] [--sign-key key.pem | --unsigned]
//                 [--serial N] [--expires-days N]
// Exit code 0 on success, 1 on a refused release, 2 on wrong arguments.
#include <cstdio>
#include <string>

#include "platform/Program.h"
#include "tools/Publish.h"

namespace {

// A whole number of days, or -1.
int32_t Days(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<int32_t>(std::stol(text));
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  TPublishOptions o;
  bool usable = true;
  for (size_t i = 0; i < args.size() && usable; ++i) {
    const std::string& key = args[i];
    if (key == "--unsigned") {
      o.Unsigned = true;
      continue;
    }
    if (i + 1 == args.size()) {
      usable = false;
      break;
    }
    const std::string& value = args[++i];
    if (key == "--release") o.ReleaseFolder = value;
    else if (key == "--base-url") o.BaseUrl = value;
    else if (key == "--db-version") o.RequiredDbVersion = value;
    else if (key == "--out") o.OutputFolder = value;
    else if (key == "--allow-unversioned") o.UnversionedVersion = value;
    else if (key == "--sign-key") o.SignKeyFile = value;
    else if (key == "--serial") o.Serial = value;
    else if (key == "--expires-days") o.ExpiresDays = Days(value);
    else {
      std::fprintf(stderr, "Unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (!usable || o.ReleaseFolder.empty() || o.OutputFolder.empty()) {
    std::fprintf(stderr,
                 "usage: karvo_publish --release DIR --base-url URL --db-version V --out DIR "
                 "[--allow-unversioned a.b.c.d] [--sign-key key.pem | --unsigned] [--serial N] "
                 "[--expires-days N]\n");
    return 2;
  }
  std::vector<TPublishedFile> files;
  std::string error;
  if (!Publish(o, files, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const TPublishedFile& f : files) std::printf("%s\n", ConfigLine(o.RequiredDbVersion, f).c_str());
  return 0;
}
