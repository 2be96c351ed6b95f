#include "service/DownloaderThread.h"

#include <stdexcept>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace {
// How often, in bytes written, the free space is looked at again.
constexpr uint64_t FreeSpaceCheckBytes = 1024 * 1024;

// Whether the volume of path keeps at least minFree bytes once more are taken.
bool LeavesFree(const std::string& path, uint64_t more, uint64_t minFree) {
  uint64_t free = 0;
  if (!plat::DiskFreeBytes(path, free)) return true;  // not told: the writes themselves fail on a full disk
  return free >= more && free - more >= minFree;
}

bool IsSuccessStatus(int status) { return status >= 200 && status < 300; }
}  // namespace

TNoPresizeFileStream::TNoPresizeFileStream(const std::string& fileName, const TDownloadLimits& limits)
    : FFile(plat::TFile::CreateTruncate(fileName)), FFileName(fileName), FLimits(limits) {
  if (!FFile) throw std::runtime_error("Cannot create file \"" + fileName + "\"");
}

bool TNoPresizeFileStream::Write(const void* data, size_t size) {
  if (FLimits.MaxBytes && FWritten + size > FLimits.MaxBytes) {
    FRefused = TDownloadLimit::Size;
    return false;
  }
  if (FLimits.MinFreeBytes && (FWritten == 0 || FWritten - FFreeCheckedAt >= FreeSpaceCheckBytes)) {
    FFreeCheckedAt = FWritten;
    if (!LeavesFree(FFileName, size, FLimits.MinFreeBytes)) {
      FRefused = TDownloadLimit::FreeSpace;
      return false;
    }
  }
  if (!FFile.Write(data, size)) return false;
  FWritten += size;
  return true;
}

TDownloaderThread::TDownloaderThread(const std::string& url, const std::string& destination, uint32_t timeoutMs,
                                     TDownloadLimits limits)
    : FClient(std::make_unique<plat::THttpClient>()), FDestination(destination), FUrl(url), FLimits(limits) {
  FClient->SetReadTimeout(timeoutMs);
  FClient->SetConnectTimeout(timeoutMs);
  FClient->SetHandleRedirects(true);
  FClient->SetTotalTimeout(limits.DeadlineMs);
  FClient->SetEvents(this);
}

TDownloaderThread::~TDownloaderThread() {
  // The transfer uses the members: it must be over before they go.
  WaitFor();
}

void TDownloaderThread::Cancel() {
  Terminate();
  FClient->Abort();
}

void TDownloaderThread::SetValidators(const plat::THttpValidators& validators) {
  FClient->SetValidators(validators);
  FConditional = !validators.Empty();
}

void TDownloaderThread::Execute() {
  FStartedAt = plat::Clock().MonotonicMs();
  TNoPresizeFileStream stream(FDestination, FLimits);
  if (Terminated()) return;
  try {
    FClient->Get(FUrl, stream);
  } catch (...) {
    if (FLimitReached == TDownloadLimit::None) FLimitReached = stream.Refused();
    if (FLimitReached == TDownloadLimit::None && PastDeadline()) FLimitReached = TDownloadLimit::Deadline;
    throw;
  }
}

bool TDownloaderThread::PastDeadline() const {
  return FLimits.DeadlineMs && plat::Clock().MonotonicMs() - FStartedAt >= FLimits.DeadlineMs;
}

void TDownloaderThread::StopAt(TDownloadLimit limit) {
  if (FLimitReached == TDownloadLimit::None) FLimitReached = limit;
  FClient->Abort();
}

void TDownloaderThread::Refuse(const std::string& reason) {
  FRefusal = reason;
  FClient->Abort();
}

std::string TDownloaderThread::FailureReason() const {
  if (!FRefusal.empty()) return FRefusal;
  if (!FatalError().empty()) return FatalError();
  const int status = FClient->StatusCode();
  if (!IsSuccessStatus(status)) return "HTTP status " + std::to_string(status);
  return "transfer not complete";
}

void TDownloaderThread::ClientWorkBegin(int64_t workCountMax) {
  FWorkCountMax = workCountMax;
  // The count belongs to this response: one that delivers nothing must not
  // inherit the previous response's count.
  FWorkCount = 0;
  if (Terminated()) {
    FClient->Abort();
    return;
  }
  const int status = FClient->StatusCode();
  if (plat::THttpClient::IsRedirectStatus(status)) return;
  // The owner's copy is still the server's: no body comes, nothing to refuse.
  if (FConditional && status == plat::THttpClient::NotModified) return;
  // An error page is no download, and a body without an announced length can
  // never count as complete: neither is worth writing to disk.
  if (!IsSuccessStatus(status)) {
    Refuse("HTTP status " + std::to_string(status));
  } else if (workCountMax == 0) {
    Refuse("empty, or no size announced");
  } else if (FLimits.MaxBytes && static_cast<uint64_t>(workCountMax) > FLimits.MaxBytes) {
    StopAt(TDownloadLimit::Size);
  } else if (FLimits.MinFreeBytes &&
             !LeavesFree(FDestination, static_cast<uint64_t>(workCountMax), FLimits.MinFreeBytes)) {
    StopAt(TDownloadLimit::FreeSpace);
  }
}

void TDownloaderThread::ClientWork(int64_t workCount) {
  if (Terminated()) {
    FClient->Abort();
    return;
  }
  FWorkCount = workCount;
}

void TDownloaderThread::ClientWorkEnd() {
  if (FRedirected) {
    FRedirected = false;
    return;
  }
  const int status = FClient->StatusCode();
  FNotModified = FConditional && status == plat::THttpClient::NotModified;
  // An error page that arrives whole is still no download.
  const bool complete = IsSuccessStatus(status) && FWorkCountMax != 0 && FWorkCount >= FWorkCountMax;
  SetReturnValue(complete || FNotModified ? 1 : 0);
}

void TDownloaderThread::ClientRedirect() { FRedirected = true; }
