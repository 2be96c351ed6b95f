#pragma once
// The cache of the small files an update check fetches from the update server
// at every check (the configuration and its signature, the keys and freshness
// files beside them): for each name, in the folder "update.cache" of the
// program folder, the bytes last received and the ETag and Last-Modified they
// came with. A fetch through it asks the server with those validators, and
// when the server answers 304 Not Modified the kept bytes serve: an hourly
// check that finds nothing new downloads nothing.
//
// It saves transfers and nothing more. The bytes it gives, kept or downloaded,
// are for the caller to judge as before (the signature is checked the same
// way), and a cache that cannot be read or written, or holds a damaged file,
// only means an unconditional download.
//
// One check at a time uses it (the folder belongs to the running check).
#include <functional>
#include <string>

#include "service/DownloaderThread.h"

// What a fetch came to.
struct TUpdateFetch {
  // The file's current bytes are in Bytes (and in the fetch's file).
  bool Ok = false;
  // The server said the kept copy is current (304): Bytes are the kept ones
  // and nothing was downloaded.
  bool Unchanged = false;
  std::string Bytes;
  // For a failed fetch: the limit that ended the download, if one did, and why
  // it failed ("HTTP status 404", the client's error, ...).
  TDownloadLimit Limit = TDownloadLimit::None;
  std::string Reason;
};

// Runs a download thread to its end, as its caller runs every download (so
// that a stop can cancel it); false when it did not complete, with why in
// reason (empty when a stop kept it from starting).
using TRunDownload = std::function<bool(TDownloaderThread& thread, std::string& reason)>;

class TUpdateFileCache {
 public:
  // The cache of programFolder (ending in a separator); run runs its downloads.
  TUpdateFileCache(const std::string& programFolder, TRunDownload run);

  // Fetches url, the update server's file name ("config", "config.sig", ...),
  // into file within limits, as a download of it would: on success file holds
  // the bytes. When the cache holds a whole copy of name fetched from the same
  // address (the query does not count) and within limits.MaxBytes, the request
  // carries its validators:
  // - 200: the new bytes, kept with their validators in place of the old
  //   (written beside and renamed over, so a cut leaves the old copy whole;
  //   an answer with neither ETag nor Last-Modified drops it instead);
  //   Unchanged false.
  // - 304: the kept bytes, written to file; Unchanged true.
  // - 404: a failure, and the kept copy of name is dropped, so that a file the
  //   server withdrew is never served from the cache.
  // - any other failure: a failure as without the cache; the copy stays.
  // A name that is not a plain file name is fetched without the cache.
  TUpdateFetch Fetch(const std::string& name, const std::string& url, const std::string& file,
                     const TDownloadLimits& limits) const;

  // The name a file of the update server is kept under: the last part of the
  // url's path ("config.sig" for ".../patch/KarvoService/config.sig?id=...").
  static std::string NameOf(const std::string& url);

 private:
  struct TKept;
  bool Read(const std::string& name, const std::string& address, TKept& kept) const;
  void Keep(const std::string& name, const std::string& address, const plat::THttpValidators& validators,
            const std::string& bytes) const;
  void Forget(const std::string& name) const;
  // False when the folder is a link: not the check's own, nothing goes through it.
  bool Usable() const;

  std::string FFolder;
  TRunDownload FRun;
};
