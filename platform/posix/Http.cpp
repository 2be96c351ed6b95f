// libcurl backend of the HTTP client. Redirects are followed by the shared
// loop, not by libcurl, so every response gets its own notifications. libcurl
// has no "no data for N ms" limit: the progress callback, which libcurl calls
// at least once a second even while nothing arrives, watches the time since
// the last data instead, and the total time-out.
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/Http.h"

namespace plat {

namespace {

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using TCurlPtr = std::unique_ptr<CURL, TCurlDeleter>;
struct TCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurlList = std::unique_ptr<curl_slist, TCurlListDeleter>;

using TSteady = std::chrono::steady_clock;

// The connections every client of the process shares: a file download after
// the configuration, and each one after it, goes over the connection the last
// one left open where the server keeps it (HTTP keep-alive). Lives as long as
// the process.
class TConnectionPool {
 public:
  TConnectionPool() : FShare(curl_share_init()) {
    if (!FShare) return;
    curl_share_setopt(FShare, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(FShare, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(FShare, CURLSHOPT_USERDATA, this);
    curl_share_setopt(FShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(FShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~TConnectionPool() {
    if (FShare) curl_share_cleanup(FShare);
  }
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;
  CURLSH* Share() const { return FShare; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<TConnectionPool*>(self)->FLocks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<TConnectionPool*>(self)->FLocks[data].unlock();
  }
  CURLSH* FShare;
  std::mutex FLocks[CURL_LOCK_DATA_LAST];
};

std::mutex AuthorityLock;
std::string& Authority() {
  static std::string file;
  return file;
}

std::string AuthorityFile() {
  std::lock_guard<std::mutex> lock(AuthorityLock);
  return Authority();
}

CURLSH* SharedConnections() {
  static TConnectionPool pool;
  return pool.Share();
}

bool StartsWithNoCase(const char* text, size_t size, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return size >= n && strncasecmp(text, prefix, n) == 0;
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

}  // namespace

struct THttpClient::TBackend {
  // State of one request, seen by the callbacks.
  THttpClient* Client = nullptr;
  THttpSink* Sink = nullptr;
  CURL* Curl = nullptr;
  std::string Location;
  bool HasLocation = false;
  THttpValidators Validators;  // of the response whose headers are coming in
  bool ReadTimedOut = false;
  bool TimeUp = false;
  curl_off_t LastCount = -1;
  TSteady::time_point LastData;

  // The transfer's options: GET of url without following redirects, the
  // TLS floor and the test authority if one is set, the shared connections,
  // and this record's callbacks.
  void Configure(const std::string& url, uint32_t connectTimeoutMs, curl_slist* headers, char* errorText) {
    CURL* c = Curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl checks the peer's certificate and host name unless told otherwise.
    // TLS 1.2 at least, the highest both sides have (1.3 included). OpenSSL
    // fetches no revocation lists: revocation is not checked on this backend.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const std::string authority = AuthorityFile();
    if (!authority.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, authority.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (CURLSH* share = SharedConnections()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    if (connectTimeoutMs) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TBackend::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    // Large receive pieces: fewer callbacks and file writes per megabyte.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TBackend::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TBackend::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  }

  // Why a transfer failed: what this side ended it for, else libcurl's words.
  std::string FailureText(CURLcode rc, const char* errorText) const {
    if (TimeUp) return Client->TimeUpText();
    if (ReadTimedOut) return "Read timed out";
    if (Client->FAborted) return "Transfer aborted";
    if (!Client->FError.empty()) return Client->FError;
    return errorText[0] ? errorText : curl_easy_strerror(rc);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* b = static_cast<TBackend*>(self);
    const size_t n = size * count;
    if (StartsWithNoCase(data, n, "HTTP/")) {
      b->HasLocation = false;  // a new response (an interim one included)
      b->Location.clear();
      b->Validators = THttpValidators();
    } else if (StartsWithNoCase(data, n, "Location:")) {
      b->Location = Trim(std::string(data + 9, n - 9));
      b->HasLocation = !b->Location.empty();
    } else if (StartsWithNoCase(data, n, "ETag:")) {
      b->Validators.ETag = Trim(std::string(data + 5, n - 5));
    } else if (StartsWithNoCase(data, n, "Last-Modified:")) {
      b->Validators.LastModified = Trim(std::string(data + 14, n - 14));
    } else if (Trim(std::string(data, n)).empty()) {
      long status = 0;
      curl_easy_getinfo(b->Curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        curl_off_t length = -1;
        curl_easy_getinfo(b->Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        b->Client->ResponseBegin(static_cast<int>(status), length, b->HasLocation, b->Validators);
        if (b->Client->FAborted) return 0;
      }
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* b = static_cast<TBackend*>(self);
    const size_t n = size * count;
    b->LastData = TSteady::now();
    return b->Client->ResponseData(*b->Sink, data, n) ? n : 0;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* b = static_cast<TBackend*>(self);
    if (b->Client->FAborted) return 1;
    if (b->Client->TimeUp()) {
      b->TimeUp = true;
      return 1;
    }
    const auto t = TSteady::now();
    // Connected (and TLS set up) once the request is on its way; a reused
    // connection reports no connect time at all.
    curl_off_t connected = 0;
    curl_easy_getinfo(b->Curl, CURLINFO_PRETRANSFER_TIME_T, &connected);
    if (connected == 0 || now != b->LastCount) {
      // Not connected yet (the connect time-out rules then) or data came.
      b->LastCount = now;
      if (connected == 0) b->LastData = t;
      return 0;
    }
    const uint32_t limit = b->Client->FReadTimeout;
    if (limit && t - b->LastData > std::chrono::milliseconds(limit)) {
      b->ReadTimedOut = true;
      return 1;
    }
    return 0;
  }
};

THttpClient::THttpClient() : FBackend(std::make_unique<TBackend>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

THttpClient::~THttpClient() = default;

void THttpClient::SetAuthorityFileForTesting(const std::string& pemFile) {
  std::lock_guard<std::mutex> lock(AuthorityLock);
  Authority() = pemFile;
}

void THttpClient::GetOnce(const std::string& url, THttpSink& sink, std::string& location) {
  TCurlPtr curl(curl_easy_init());
  if (!curl) throw THttpError("Could not create an HTTP session");
  TBackend& b = *FBackend;
  b = TBackend();
  b.Client = this;
  b.Sink = &sink;
  b.Curl = curl.get();
  b.LastData = TSteady::now();
  FInResponse = false;
  FError.clear();

  TCurlList headers;
  for (const std::string& line : ValidatorHeaders()) {
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (!more) throw THttpError("Could not make the request's headers");
    if (!headers) headers.reset(more);  // later lines are appended to the same list
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  b.Configure(url, FConnectTimeout, headers.get(), errorText);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    const std::string message = b.FailureText(rc, errorText);
    ResponseEnd(std::string());
    throw THttpError(message + ": " + url);
  }
  if (!FInResponse) throw THttpError("No answer: " + url);
  location = Follow() ? ResolveLocation(url, b.Location) : std::string();
  ResponseEnd(location);
}

}  // namespace plat
