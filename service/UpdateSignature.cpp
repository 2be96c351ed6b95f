#include "service/UpdateSignature.h"

#include "platform/Crypto.h"
#include "platform/Files.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"

namespace {

// The signature file's bytes; false when none arrived.
bool DownloadSignature(const std::string& url, const std::string& file, const TUpdateDownload& download,
                       std::string& signature) {
  TDownloadLimits limits;
  limits.MaxBytes = MaxSignatureBytes;
  limits.DeadlineMs = ConfigDeadlineMs;
  TDownloadLimit limit = TDownloadLimit::None;
  const bool usable = download(url, file, limits, limit) && plat::ReadWholeFile(file, signature) && !signature.empty();
  plat::RemoveFile(file);
  return usable;
}

}  // namespace

bool AcceptUpdateConfig(const std::string& config, const std::string& configUrl, const std::string& signatureFile,
                        const TUpdateDownload& download) {
  const std::vector<std::string>& keys = PinnedUpdateKeys();
  if (keys.empty()) return true;

  std::string signature;
  const char* refusal = nullptr;
  if (!DownloadSignature(configUrl + ".sig", signatureFile, download, signature))
    refusal = "Update configuration refused, no signature";
  else if (!plat::VerifySignature(config, signature, keys))
    refusal = "Update configuration refused, signature not valid";
  if (!refusal) return true;
  // A stop that cancelled the download is no fault of the server's.
  if (!UpdateChecksCancelled()) WriteTrace(TraceError, refusal);
  return false;
}
