#pragma once
// The update configuration's signature. A build may pin update keys
// (KARVO_UPDATE_PUBLIC_KEY in CMake). Without one the configuration is taken
// as it comes. With one, "config.sig" is fetched from beside the configuration
// on the update server and the configuration counts only when that file holds
// an RSA PKCS#1 v1.5 SHA-256 signature over the configuration's exact bytes by
// one of the pinned keys (what "openssl dgst -sha256 -sign" writes), and
// when its release line (common/ReleaseLine.h) is for this product, not
// expired and not older than the highest release accepted before on this
// machine: a replayed or frozen old configuration is not taken.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/DownloaderThread.h"

// The PEM public keys pinned in this build; empty when none. Each program
// links exactly one generated definition (karvo_update_keys in CMake).
const std::vector<std::string>& PinnedUpdateKeys();

// The largest signature file taken.
constexpr uint64_t MaxSignatureBytes = 64 * 1024;

// How the check downloads: url into file within limits; false when the
// download failed, with the limit that ended it, if any, in limit.
using TUpdateDownload = std::function<bool(const std::string& url, const std::string& file,
                                           const TDownloadLimits& limits, TDownloadLimit& limit)>;

// Decides on the bytes of a configuration downloaded from configUrl: the
// very bytes the check then reads its entries from. Without pinned keys only
// the entries are looked at (below). With them: the signature is downloaded with
// download from configUrl + ".sig" into signatureFile (at most
// MaxSignatureBytes, within kConfigDeadlineMs; removed again afterwards) and
// checked against config. When it is missing, empty, larger than
// MaxSignatureBytes or cannot be downloaded, "Update configuration refused, no
// signature" is traced (level 10); when it does not verify, "Update
// configuration refused, signature not valid"; the result is false. A check
// cancelled meanwhile (cancelled() says so) is refused without a trace. Then
// the release line:
// "Update configuration refused, no release line" (none, or not of its form),
// ", for another product", ", expired" (its time has come), ", older than the
// one accepted before" (a serial below the highest accepted; an equal one is
// taken), each at level 10 with the result false. Last, with keys or without,
// the entries: one whose path no update may write (IsReservedUpdatePath, read
// as the check reads entries) refuses the configuration with "Update
// configuration refused, reserved path: <path as written>" (level 10), before
// any of its files is downloaded. Once taken, its serial becomes the highest
// accepted where it is higher.
// Every accepted configuration, with keys or without, is recorded as the last
// accepted (for ReportStaleUpdateConfig). Without keys a release line is not
// looked at: nothing vouches for it. refusal, when given, receives the
// refusal's text, empty for a configuration taken.
bool AcceptUpdateConfig(const std::string& config, const std::string& configUrl, const std::string& signatureFile,
                        const TUpdateDownload& download, const std::function<bool()>& cancelled,
                        std::string* refusal = nullptr);

// After a check that accepted no configuration from configUrl (a configured
// update server): when none has been accepted for server.ini [Update]
// StaleDays (default 14; 0 or less: never reported), counted from the last
// acceptance or else from the first such check, "No update configuration
// accepted for <n> days from <configUrl>" is traced (level 10) and event 1005
// reported, at most once a day.
void ReportStaleUpdateConfig(const std::string& configUrl);

// Default of server.ini [Update] StaleDays.
constexpr int32_t DefaultStaleDays = 14;
