#pragma once
// The update configuration's signature and the trust it rests on.
//
// A build may pin keys (CMake): offline root keys with a threshold K of N
// (KARVO_ROOT_PUBLIC_KEYS, KARVO_ROOT_THRESHOLD), and release keys
// (KARVO_UPDATE_PUBLIC_KEY), each of which is then its own root. Without any
// the configuration is taken as it comes. With them the configuration counts
// only when "config.sig" beside it on the update server holds an RSA PKCS#1
// v1.5 SHA-256 signature over its exact bytes (what "openssl dgst -sha256
// -sign" writes) by a release key in force: a pinned release key, or one that
// the keys file beside it names, unexpired, in a keys file that the root set's
// threshold signed (update/TrustFiles.h). Publishing a new keys file revokes
// a leaked release key at every installation's next check. A newer root set
// (root.<n>) is followed when the current one's threshold and its own signed
// it; the highest is kept where only administrators write.
//
// Then its release line (update/ReleaseLine.h): for this product, not
// expired, not from the future, and, against what the same release key had
// accepted before on this machine, not older, and not the same serial with
// other bytes: a replayed or run-ahead configuration is not taken, and a
// rotation to a new key starts its serials anew. A build with root keys also
// asks for the configuration's timestamp, signed by a release key in force,
// naming its digest and not expired: a frozen server is noticed within days.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/TrustFiles.h"
#include "service/DownloaderThread.h"

// The PEM public keys pinned in this build: release keys, root keys and the
// root keys' threshold (0 without root keys). Each program links exactly one
// generated definition (karvo_update_keys in CMake).
const std::vector<std::string>& PinnedUpdateKeys();
const std::vector<std::string>& PinnedRootKeys();
int32_t PinnedRootThreshold();
// Whether this build checks its update configuration at all.
bool UpdateKeysPinned();
// The root set in force on this machine: the highest one followed, or the
// one built in (the pinned release keys, one to sign, where there are no root
// keys; no keys at all in a build without keys).
TRootSet RootSetInForce();

// The machine value of a release key's trust (kKeySerialPrefix or
// kKeyDigestPrefix in update/UpdatePaths.h).
std::string TrustValueName(const char* prefix, const std::string& fingerprint);

// How the check downloads: url into file within limits; false when the
// download failed, with the limit that ended it, if any, in limit. unchanged
// says that the server answered that the file is still the copy kept from
// before (a 304; service/UpdateFileCache.h).
using TUpdateDownload = std::function<bool(const std::string& url, const std::string& file,
                                           const TDownloadLimits& limits, TDownloadLimit& limit, bool& unchanged)>;

// Decides on the bytes of a configuration downloaded from configUrl: the
// very bytes the check then reads its entries from. Without pinned keys:
// true, nothing else happens. With them the files beside it (config.sig;
// root.<n>, keys and timestamp with their signatures) are downloaded with
// download (each at most kMaxTrustFileBytes, within kConfigDeadlineMs; through
// signatureFile, removed again afterwards) and checked as above. A newer root
// set or keys file that is refused is traced ("Update root refused, ...",
// "Update keys refused, ...") and the ones before stay in force. The
// configuration's refusals, each traced at level 10 with the result false:
// "Update configuration refused, no signature" (missing, empty, too large or
// not downloaded), ", signature not valid" (by no release key in force),
// ", no release line" (none, or not of its form), ", for another product",
// ", expired", ", from the future" (ReleaseSerialFromTheFuture), ", older than
// the one accepted before", ", changed under the same serial", ", not fresh"
// (a build with root keys: the timestamp is missing, not signed by a release
// key in force, names other bytes or has expired; the first time until one is
// accepted again also event 1104 with the address). A check cancelled
// meanwhile (cancelled() says so) is refused without a trace. Last, with keys
// or without, the entries: one whose path no update may write
// (IsReservedUpdatePath, read as the check reads entries) refuses the
// configuration with "Update configuration refused, reserved path: <path as
// written>" (level 10), before any of its files is downloaded. Once taken, the
// serial and the digest are kept for the release key that signed it.
// Every accepted configuration, with keys or without, is recorded as the last
// accepted (for ReportStaleUpdateConfig). Without keys a release line is not
// looked at: nothing vouches for it. refusal, when given, receives the
// refusal's text, empty for a configuration taken.
//
// A file the server answered unchanged, whose bytes are exactly those this
// machine accepted before (their SHA-256 kept with the trust: the keys file's,
// the timestamp's, and the configuration's for the release key that signed
// it), is not checked against its signatures again: an hourly check that
// finds nothing costs no download and no signature check. Expiries, serials
// and the keys in force are looked at all the same. configUnchanged: the
// configuration itself was answered so.
bool AcceptUpdateConfig(const std::string& config, bool configUnchanged, const std::string& configUrl,
                        const std::string& signatureFile, const TUpdateDownload& download,
                        const std::function<bool()>& cancelled, std::string* refusal = nullptr);

// After a check that accepted no configuration from configUrl (a configured
// update server): when none has been accepted for server.ini [Update]
// StaleDays (0 or less: never reported), counted from the last
// acceptance or else from the first such check, "No update configuration
// accepted for <n> days from <configUrl>" is traced (level 10) and event 1005
// reported, at most once a day.
void ReportStaleUpdateConfig(const std::string& configUrl);
