// WinHTTP backend of the HTTP client (synchronous mode, no proxy). WinHTTP's
// own redirect handling is switched off so that the shared loop sees and
// announces every response. The receive time-out of WinHTTP is the read
// time-out: it limits every wait for the answer and for each piece of body.
// The calls are synchronous, so the total time-out works through the same
// waits: before each call they are cut to the time left.
#include "platform/win32/WinSupport.h"

#include <winhttp.h>

#include <cwchar>
#include <vector>

#include "platform/Http.h"

namespace plat {

namespace {

struct TInternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using TInternet = std::unique_ptr<void, TInternetDeleter>;

std::string WinHttpErrorText(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return "Timed out";
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) return "Could not connect";
  if (code == ERROR_WINHTTP_CONNECTION_ERROR) return "Connection broken";
  if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED) return "Host name not resolved";
  if (code == ERROR_WINHTTP_SECURE_FAILURE) return "Server certificate not accepted";
  std::string text = SystemErrorMessage(code);
  return "WinHTTP error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

// A response header as text; false when the answer has none.
bool QueryHeader(HINTERNET request, DWORD which, std::wstring& value) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return false;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  value.assign(buffer.data(), bytes / sizeof(wchar_t));
  return true;
}

// Windows 7 / Server 2008 R2 (6.1) or older. Without a manifest later Windows
// versions report 6.2 at least, which is all this asks.
bool IsWindows7OrOlder() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 1;
  DWORDLONG condition = 0;
  VER_SET_CONDITION(condition, VER_MAJORVERSION, VER_LESS_EQUAL);
  VER_SET_CONDITION(condition, VER_MINORVERSION, VER_LESS_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION, condition) != FALSE;
}

// The session every client of the process shares: WinHTTP keeps its
// connections per session, so a file download after the configuration, and
// each one after it, goes over the connection the last one left open where the
// server keeps it (HTTP keep-alive). Lives as long as the process.
struct TSharedSession {
  TInternet Handle;
  DWORD Error = 0;  // why it could not be opened

  TSharedSession() {
    Handle.reset(
        WinHttpOpen(L"KARVO", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!Handle) {
      Error = GetLastError();
      return;
    }
    // Windows 8 and later choose the protocols by the system's policy (TLS 1.3
    // where the system has it, not 1.0 or 1.1 where an administrator turned
    // them off): they are left alone. Windows 7 and Server 2008 R2 offer only
    // SSL 3 and TLS 1.0 unless asked: there TLS 1.1 and 1.2 (which need update
    // KB3140245; without it the option is refused and the defaults stay).
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (IsWindows7OrOlder())
      WinHttpSetOption(Handle.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
};

const TSharedSession& SharedSession() {
  static const TSharedSession session;
  return session;
}

}  // namespace

struct THttpClient::TBackend {};

namespace {

// Where a request goes: the host, port and path (with the query) of an
// http or https address.
struct TTarget {
  std::wstring Host;
  INTERNET_PORT Port = 0;
  std::wstring Path;
  bool Secure = false;
};

TTarget CrackUrl(const std::string& url) {
  const std::wstring wideUrl = W(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
    throw THttpError("Not a valid http or https address: " + url);
  TTarget target;
  target.Secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.Port = parts.nPort;
  target.Path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.Path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.Path.empty()) target.Path = L"/";
  return target;
}

}  // namespace

THttpClient::THttpClient() : FBackend(std::make_unique<TBackend>()) {}

THttpClient::~THttpClient() = default;

void THttpClient::SetAuthorityFileForTesting(const std::string&) {}

void THttpClient::GetOnce(const std::string& url, THttpSink& sink, std::string& location) {
  FInResponse = false;
  FError.clear();
  const TSharedSession& session = SharedSession();
  if (!session.Handle) throw THttpError("Could not create an HTTP session: " + WinHttpErrorText(session.Error));

  const TTarget target = CrackUrl(url);
  auto fail = [&](const std::string& what) {
    ResponseEnd(std::string());
    // A wait cut to the time left ends as a plain time-out: say what ended it.
    throw THttpError((TimeUp() ? TimeUpText() : what) + ": " + url);
  };

  TInternet connection(WinHttpConnect(session.Handle.get(), target.Host.c_str(), target.Port, 0));
  if (!connection) fail(WinHttpErrorText(GetLastError()));
  TInternet request(WinHttpOpenRequest(connection.get(), L"GET", target.Path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, target.Secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) fail(WinHttpErrorText(GetLastError()));
  const uint32_t connectMs = FConnectTimeout ? FConnectTimeout : 60000;
  const uint32_t readMs = FReadTimeout ? FReadTimeout : 30000;
  // Sets the waits of the next call; a wait cut to the time left gets a
  // little more, so that when it runs out the time is up by the clock too.
  auto limitWaits = [&] {
    const uint32_t left = FTotalTimeout ? TimeLeft() : 0;
    if (FTotalTimeout && left == 0) fail(TimeUpText());
    auto cut = [&](uint32_t ms) { return static_cast<int>(FTotalTimeout && left < ms ? left + 100 : ms); };
    WinHttpSetTimeouts(request.get(), cut(connectMs), cut(connectMs), cut(readMs), cut(readMs));
    // The limit for all of the response headers (Windows; Wine takes it for each piece).
    DWORD headersMs = static_cast<DWORD>(cut(readMs));
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs, sizeof(headersMs));
  };
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  // A revoked server certificate is refused, as is one whose revocation
  // cannot be checked.
  DWORD feature = WINHTTP_ENABLE_SSL_REVOCATION;
  if (target.Secure && !WinHttpSetOption(request.get(), WINHTTP_OPTION_ENABLE_FEATURE, &feature, sizeof(feature)))
    fail("Certificate revocation checks not available: " + WinHttpErrorText(GetLastError()));

  for (const std::string& line : ValidatorHeaders())
    if (!WinHttpAddRequestHeaders(request.get(), W(line).c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      fail(WinHttpErrorText(GetLastError()));

  limitWaits();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    fail(WinHttpErrorText(GetLastError()));
  limitWaits();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) fail(WinHttpErrorText(GetLastError()));

  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  int64_t announced = 0;
  std::wstring text;
  if (QueryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, text))
    announced = std::wcstoll(text.c_str(), nullptr, 10);
  // A 304 may announce the length of the copy it stands for: it has no body.
  if (static_cast<int>(status) == NotModified) announced = 0;
  std::wstring wideLocation;
  const bool hasLocation = QueryHeader(request.get(), WINHTTP_QUERY_LOCATION, wideLocation) && !wideLocation.empty();
  THttpValidators validators;
  if (QueryHeader(request.get(), WINHTTP_QUERY_ETAG, text)) validators.ETag = U(text);
  if (QueryHeader(request.get(), WINHTTP_QUERY_LAST_MODIFIED, text)) validators.LastModified = U(text);

  ResponseBegin(static_cast<int>(status), announced, hasLocation, validators);
  if (FAborted) fail("Transfer aborted");

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Ask what has arrived first and read only that: a read for more than has
    // arrived would wait for the rest and lose the part it holds on a time-out.
    DWORD available = 0;
    limitWaits();
    if (!WinHttpQueryDataAvailable(request.get(), &available)) fail(WinHttpErrorText(GetLastError()));
    if (available == 0) break;
    DWORD got = 0;
    const DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    if (!WinHttpReadData(request.get(), buffer.data(), want, &got)) fail(WinHttpErrorText(GetLastError()));
    if (got == 0) break;
    if (!ResponseData(sink, buffer.data(), got)) fail(FError);
  }
  if (announced > 0 && FCount < announced) fail("Connection closed before the whole body arrived");

  location = Follow() ? ResolveLocation(url, U(wideLocation)) : std::string();
  ResponseEnd(location);
}

}  // namespace plat
