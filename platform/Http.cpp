// The parts of the HTTP client both backends share: the redirect loop, the
// per-response notifications and resolving a Location value.
#include "platform/Http.h"

#include "platform/Clock.h"
#include "platform/Text.h"

namespace plat {

namespace {
// Case-insensitive prefix test; a url shorter than the scheme never matches.
bool HasScheme(const std::string& url, const std::string& scheme) {
  return url.size() >= scheme.size() && SameTextAscii(url.substr(0, scheme.size()), scheme);
}
}  // namespace

void THttpClient::Get(const std::string& url, THttpSink& sink) {
  // Per-Get state is reset so an earlier abort or response does not carry over; the start time
  // anchors the total time-out for every hop.
  FAborted = false;
  FStatusCode = 0;
  FResponseValidators = THttpValidators();
  FStartedAt = Clock().MonotonicMs();
  std::string current = url;
  // Hops is checked only after a response names a new location, so MaxRedirects 15 lets 15
  // redirects through and the 16th answer's location throws.
  for (int hops = 0;; ++hops) {
    // Both backends must refuse the same addresses (libcurl would guess a scheme).
    if (!HasScheme(current, "http://") && !IsHttpsUrl(current))
      throw THttpError("Not a valid http or https address: " + current);
    // Checked before every request, the first included.
    if (TimeUp()) throw THttpError(TimeUpText() + ": " + current);
    std::string location;
    GetOnce(current, sink, location);
    // GetOnce leaves location empty for any answer that is not followed, whatever its status.
    if (location.empty()) return;
    if (hops >= MaxRedirects) throw THttpError("Too many redirects: " + url);
    // What was asked for over TLS must not go on in the clear.
    if (IsHttpsUrl(current) && !IsHttpsUrl(location))
      throw THttpError("Redirect from https to http refused: " + current + " to " + location);
    current = location;
  }
}

bool THttpClient::IsHttpsUrl(const std::string& url) { return HasScheme(url, "https://"); }

// A total of 0 means no limit; a 5000 ms limit started at 1000 is up at 6000.
bool THttpClient::TimeUp() const { return FTotalTimeout && Clock().MonotonicMs() - FStartedAt >= FTotalTimeout; }

uint32_t THttpClient::TimeLeft() const {
  const uint64_t spent = Clock().MonotonicMs() - FStartedAt;
  // Clamped to 0 instead of wrapping; otherwise the value is below FTotalTimeout, so it fits in 32
  // bits.
  return spent >= FTotalTimeout ? 0 : static_cast<uint32_t>(FTotalTimeout - spent);
}

std::string THttpClient::TimeUpText() const { return "Not complete within " + std::to_string(FTotalTimeout) + " ms"; }

bool THttpClient::IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Control characters and DEL are refused because they could break the header line; an empty value
// is refused so that nothing is sent for it.
bool THttpClient::IsValidatorValue(const std::string& value) {
  if (value.empty() || value.size() > MaxValidatorLength) return false;
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<std::string> THttpClient::ValidatorHeaders() const {
  std::vector<std::string> lines;
  if (IsValidatorValue(FValidators.ETag)) lines.push_back("If-None-Match: " + FValidators.ETag);
  if (IsValidatorValue(FValidators.LastModified)) lines.push_back("If-Modified-Since: " + FValidators.LastModified);
  return lines;
}

void THttpClient::ResponseBegin(int status, int64_t announced, bool hasLocation, const THttpValidators& validators) {
  FStatusCode = status;
  // Cleared first, so a response without validators does not keep those of an earlier hop.
  FResponseValidators = THttpValidators();
  if (IsValidatorValue(validators.ETag)) FResponseValidators.ETag = validators.ETag;
  if (IsValidatorValue(validators.LastModified)) FResponseValidators.LastModified = validators.LastModified;
  // A 302 with a Location is followed when redirects are on; a 300, or a 302 without Location, is
  // final and its body goes to the sink.
  FFollow = FHandleRedirects && hasLocation && IsRedirectStatus(status);
  FInResponse = true;
  FCount = 0;
  // A 304 may announce the length of the copy it stands for; it has no body.
  if (FEvents) FEvents->OnWorkBegin(announced > 0 && status != NotModified ? announced : 0);
}

bool THttpClient::ResponseData(THttpSink& sink, const void* data, size_t size) {
  if (FAborted) {
    FError = "Transfer aborted";
    return false;
  }
  // A redirect's own body is read and dropped, but only so much of it.
  if (FFollow && FCount + static_cast<int64_t>(size) > MaxRedirectBodyBytes) {
    FError = "Redirect body larger than " + std::to_string(MaxRedirectBodyBytes / 1024) + " KiB";
    return false;
  }
  // Empty pieces never reach the sink.
  if (!FFollow && size > 0 && !sink.Write(data, size)) {
    FError = "Could not write the received data";
    return false;
  }
  FCount += static_cast<int64_t>(size);
  if (FEvents) FEvents->OnWork(FCount);
  // Checked again because OnWork may have called Abort.
  if (FAborted) {
    FError = "Transfer aborted";
    return false;
  }
  if (TimeUp()) {
    FError = TimeUpText();
    return false;
  }
  return true;
}

void THttpClient::ResponseEnd(const std::string& redirectTo) {
  // Sends the end notifications once per response, even when this is called more than once for it.
  if (!FInResponse) return;
  FInResponse = false;
  if (!redirectTo.empty() && FEvents) FEvents->OnRedirect(redirectTo);
  if (FEvents) FEvents->OnWorkEnd();
}

std::string THttpClient::ResolveLocation(const std::string& base, const std::string& location) {
  const size_t schemeEnd = location.find("://");
  if (schemeEnd != std::string::npos && location.find_first_of("/?#") > schemeEnd) return location;
  const size_t baseScheme = base.find("://");
  const size_t hostStart = baseScheme == std::string::npos ? 0 : baseScheme + 3;
  if (location.compare(0, 2, "//") == 0) return base.substr(0, hostStart - 2) + location;
  const size_t pathStart = base.find_first_of("/?#", hostStart);
  const std::string origin = base.substr(0, pathStart);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  // The base's query and fragment never carry over.
  path = path.substr(0, path.find_first_of("?#"));
  if (!location.empty() && location[0] == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace plat
