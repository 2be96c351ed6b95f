#include "service/UpdateFileCache.h"

#include <utility>

#include "common/Md5.h"
#include "update/UpdatePaths.h"
#include "platform/File.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "trace/XYTrace.h"

// One kept file: a head of "key=value" lines under a first line naming the
// format, an empty line, then the bytes. The head gives the address the bytes
// came from, their validators, and their size and digest, so that a file cut
// short or damaged on disk is told from a whole one.
struct TUpdateFileCache::TKept {
  std::string Address;
  plat::THttpValidators Validators;
  std::string Bytes;
};

namespace {

const char* const kFormatLine = "KARVO update cache 1";
// A new copy is written under this prefix beside the old one, then renamed over it.
const char* const kPartPrefix = "~";

// A plain file name: letters, digits, ".", "-" and "_", not starting with ".".
bool IsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The address without its query (the fleet's report changes from check to check).
std::string AddressOf(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string Head(const std::string& address, const plat::THttpValidators& validators, const std::string& bytes) {
  return std::string(kFormatLine) + "\nurl=" + address + "\netag=" + validators.ETag +
         "\nlast-modified=" + validators.LastModified + "\nsize=" + std::to_string(bytes.size()) +
         "\nmd5=" + Md5OfString(bytes) + "\n\n";
}

// The kept file's parts; false unless it is whole.
bool Parse(const std::string& text, std::string& address, plat::THttpValidators& validators, std::string& bytes) {
  const size_t end = text.find("\n\n");
  if (end == std::string::npos) return false;
  std::string size, md5, format;
  size_t at = 0;
  for (bool first = true; at <= end; first = false) {
    const size_t next = text.find('\n', at);
    const std::string line = text.substr(at, next - at);
    at = next + 1;
    if (first) {
      format = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "url") address = value;
    if (key == "etag") validators.ETag = value;
    if (key == "last-modified") validators.LastModified = value;
    if (key == "size") size = value;
    if (key == "md5") md5 = value;
  }
  bytes = text.substr(end + 2);
  return format == kFormatLine && size == std::to_string(bytes.size()) && md5 == Md5OfString(bytes);
}

}  // namespace

TUpdateFileCache::TUpdateFileCache(const std::string& programFolder, TRunDownload run)
    : FFolder(programFolder + kUpdateCacheFolderName + plat::PathDelim), FRun(std::move(run)) {}

std::string TUpdateFileCache::NameOf(const std::string& url) {
  const std::string address = AddressOf(url);
  return address.substr(address.rfind('/') + 1);
}

bool TUpdateFileCache::Usable() const { return !plat::IsLink(FFolder.substr(0, FFolder.size() - 1)); }

bool TUpdateFileCache::Read(const std::string& name, const std::string& address, TKept& kept) const {
  const std::string path = FFolder + name;
  std::string text;
  if (!Usable() || !plat::FileExists(path) || !plat::ReadWholeFile(path, text)) return false;
  if (!Parse(text, kept.Address, kept.Validators, kept.Bytes)) {
    WriteTrace(TraceProgress, "Update cache file damaged, fetched in full: " + path);
    Forget(name);
    return false;
  }
  return kept.Address == address && !kept.Validators.Empty();
}

void TUpdateFileCache::Keep(const std::string& name, const std::string& address,
                            const plat::THttpValidators& validators, const std::string& bytes) const {
  // Bytes the server gave no validators for cannot be asked about: not kept.
  if (validators.Empty()) return Forget(name);
  const std::string path = FFolder + name, part = FFolder + kPartPrefix + name;
  bool kept = false;
  if (plat::ForceDirectories(FFolder) && Usable()) {
    plat::RemoveFile(part);
    const std::string text = Head(address, validators, bytes) + bytes;
    plat::TFile file = plat::TFile::CreateTruncate(part);
    kept = file && file.Write(text.data(), text.size()) && file.Flush();
    file.Close();
    kept = kept && plat::RenameFileOver(part, path);
    if (!kept) plat::RemoveFile(part);
  }
  if (!kept) WriteTrace(TraceProgress, "Could not keep an update file in the cache: " + path);
}

void TUpdateFileCache::Forget(const std::string& name) const {
  const std::string path = FFolder + name;
  if (Usable() && plat::FileExists(path) && !plat::RemoveFile(path))
    WriteTrace(TraceProgress, "Could not remove an update file from the cache: " + path);
}

TUpdateFetch TUpdateFileCache::Fetch(const std::string& name, const std::string& url, const std::string& file,
                                     const TDownloadLimits& limits) const {
  const bool cached = IsPlainName(name);
  const std::string address = AddressOf(url);
  TKept kept;
  const bool conditional =
      cached && Read(name, address, kept) && (!limits.MaxBytes || kept.Bytes.size() <= limits.MaxBytes);

  TUpdateFetch result;
  TDownloaderThread thread(url, file, TDownloaderThread::DefaultTimeout, limits);
  if (conditional) thread.SetValidators(kept.Validators);
  const bool done = FRun(thread, result.Reason);
  result.Limit = thread.LimitReached();
  if (!done) {
    if (cached && thread.StatusCode() == 404) Forget(name);
    return result;
  }
  if (thread.NotModified()) {
    if (!plat::WriteWholeFile(file, kept.Bytes)) {
      result.Reason = "could not write " + file;
      return result;
    }
    result.Ok = result.Unchanged = true;
    result.Bytes = std::move(kept.Bytes);
    return result;
  }
  if (!plat::ReadWholeFile(file, result.Bytes)) {
    result.Reason = "could not read " + file;
    return result;
  }
  result.Ok = true;
  if (cached) Keep(name, address, thread.Validators(), result.Bytes);
  return result;
}
