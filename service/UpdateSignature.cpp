#include "service/UpdateSignature.h"

#include <memory>

#include "platform/Crypto.h"
#include "platform/Files.h"
#include "service/DownloaderThread.h"
#include "trace/XYTrace.h"

namespace {

// The signature file's bytes; false when none usable arrived.
bool DownloadSignature(const std::string& url, const std::string& file, std::string& signature) {
  auto thread = std::make_unique<TDownloaderThread>(url, file);
  thread->Start();
  const bool downloaded = thread->WaitFor() != 0;
  thread.reset();
  // The download itself is not limited yet: an oversized answer is refused here.
  const bool usable = downloaded && plat::ReadWholeFile(file, signature) && !signature.empty() &&
                      signature.size() <= MaxSignatureBytes;
  plat::RemoveFile(file);
  return usable;
}

}  // namespace

bool AcceptUpdateConfig(const std::string& configFile, const std::string& configUrl) {
  const std::vector<std::string>& keys = PinnedUpdateKeys();
  if (keys.empty()) return true;

  std::string signature, config;
  const char* refusal = nullptr;
  if (!DownloadSignature(configUrl + ".sig", configFile + ".sig", signature))
    refusal = "Update configuration refused, no signature";
  else if (!plat::ReadWholeFile(configFile, config) || !plat::VerifySignature(config, signature, keys))
    refusal = "Update configuration refused, signature not valid";
  if (!refusal) return true;
  WriteTrace(TraceError, refusal);
  plat::RemoveFile(configFile);
  return false;
}
