#pragma once
// One HTTP download into one file on a thread of its own. The owner
// constructs it, calls Start, then WaitFor, which gives 1 when the transfer
// completed and 0 when it did not, and destroys it afterwards.
//
// The members are written by the downloader thread only and read by the owner
// after WaitFor; Cancel() may come from any thread and ends the transfer at
// its next piece of data or time check. A deadline (TDownloadLimits) is the
// HTTP client's total time-out: it ends the transfer whatever pace the server
// keeps.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/File.h"
#include "platform/Http.h"
#include "platform/Thread.h"

// What a download may take. A download that would pass one of them fails.
struct TDownloadLimits {
  uint64_t MaxBytes = 0;      // the body's size; 0: no limit
  uint32_t DeadlineMs = 0;    // the whole transfer, from Start; 0: no limit
  uint64_t MinFreeBytes = 0;  // left free on the destination's volume; 0: not watched
};

// Which limit ended a download.
enum class TDownloadLimit { None, Size, FreeSpace, Deadline };

// The download's file: created (or emptied) at once, others may read it but
// not write it meanwhile. Its length is always what has been written so far:
// it is never grown to an announced size ahead of the data. A write that
// would pass the size limit or leave too little free space is refused, so the
// file never holds more than the limits allow.
class TNoPresizeFileStream : public plat::THttpSink {
 public:
  // Throws std::runtime_error when the file cannot be created.
  TNoPresizeFileStream(const std::string& fileName, const TDownloadLimits& limits = TDownloadLimits());
  bool Write(const void* data, size_t size) override;
  // The limit that refused a write, or None.
  TDownloadLimit Refused() const { return FRefused; }

 private:
  plat::TFile FFile;
  std::string FFileName;
  TDownloadLimits FLimits;
  uint64_t FWritten = 0;
  uint64_t FFreeCheckedAt = 0;
  TDownloadLimit FRefused = TDownloadLimit::None;
};

class TDownloaderThread : public plat::TThread, private plat::THttpEvents {
 public:
  // Both time-outs of a download, in milliseconds.
  static constexpr uint32_t DefaultTimeout = 30000;

  // Constructed not running; timeoutMs sets the connect and the read time-out.
  TDownloaderThread(const std::string& url, const std::string& destination, uint32_t timeoutMs = DefaultTimeout,
                    TDownloadLimits limits = TDownloadLimits());
  ~TDownloaderThread() override;

  // Ends the transfer soon; any thread.
  void Cancel();

  // Makes the download conditional (before Start): the validators of a copy
  // the owner keeps go with the request, and a 304 answer counts as done
  // (WaitFor gives 1) with NotModified() true and the destination left empty.
  // Without them a 304 is a failed download like any other status.
  void SetValidators(const plat::THttpValidators& validators);
  // For the owner, after WaitFor: whether the server answered that the
  // owner's copy is current, the final response's status (0 when none came)
  // and its validators.
  bool NotModified() const { return FNotModified; }
  int StatusCode() const { return FClient->StatusCode(); }
  const plat::THttpValidators& Validators() const { return FClient->ResponseValidators(); }

  // The limit that ended the download (for the owner, after WaitFor).
  TDownloadLimit LimitReached() const { return FLimitReached; }
  // Why a failed download failed, for the owner's trace (after WaitFor):
  // "HTTP status 404", "empty, or no size announced" or the client's error text. A
  // limit that ended it is told by LimitReached instead.
  std::string FailureReason() const;

 protected:
  void Execute() override;

 private:
  void OnWorkBegin(int64_t announcedLength) override { ClientWorkBegin(announcedLength); }
  void OnWork(int64_t count) override { ClientWork(count); }
  void OnWorkEnd() override { ClientWorkEnd(); }
  void OnRedirect(const std::string&) override { ClientRedirect(); }

  void ClientWorkBegin(int64_t workCountMax);
  void ClientWork(int64_t workCount);
  void ClientWorkEnd();
  void ClientRedirect();
  // Ends the transfer for a limit.
  void StopAt(TDownloadLimit limit);
  // Ends the transfer of a response that cannot be the download.
  void Refuse(const std::string& reason);
  bool PastDeadline() const;

  std::unique_ptr<plat::THttpClient> FClient;
  std::string FDestination;
  std::string FUrl;
  TDownloadLimits FLimits;
  uint64_t FStartedAt = 0;
  int64_t FWorkCountMax = 0;
  int64_t FWorkCount = 0;
  bool FRedirected = false;
  bool FConditional = false;
  bool FNotModified = false;
  TDownloadLimit FLimitReached = TDownloadLimit::None;
  std::string FRefusal;
};
