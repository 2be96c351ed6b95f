#pragma once
// An HTTP client: one GET at a time into a sink, with a connect and a read
// time-out, redirects followed, and notifications about each response.
//
// http:// and https:// addresses. https uses the system's certificate checks
// (WinHTTP: the Windows certificate store; libcurl: its default authorities)
// with the host name checked. A redirect from https to an http address is not
// followed: Get fails. Protocols: WinHTTP takes the system's choice on
// Windows 8 and later (TLS 1.3 where the system has it) and TLS 1.1 and 1.2
// on Windows 7 and Server 2008 R2, and checks the certificate's revocation
// (a certificate whose revocation cannot be checked fails too); libcurl takes
// TLS 1.2 or later and checks no revocation (POSIX is for development).
//
// Notifications, per response received (a followed redirect is a response of
// its own): OnWorkBegin(announced length, 0 when the response announces none)
// once its headers are in; OnWork(cumulative byte count of its body) as data
// arrives; then, for a redirect that is followed, OnRedirect(next address);
// finally OnWorkEnd, also when the transfer then fails. StatusCode() already
// gives that response's status inside the notifications.
//
// Conditional GET: with validators set (SetValidators, those of a copy kept
// from an earlier answer) every request carries If-None-Match and
// If-Modified-Since, and a server whose file is still that copy answers 304
// (NotModified). A 304 is no failure and delivers no body: OnWorkBegin(0),
// OnWorkEnd, nothing reaches the sink, whatever length it announces for the
// copy it stands for. ResponseValidators() gives the ETag and Last-Modified
// of the latest response, for the next time. Without validators nothing of
// this is sent.
//
// Only the bodies of responses that are not followed as redirects reach the
// sink; they are streamed as they arrive, nothing holds a whole body. A
// followed redirect's own body is read and dropped, up to MaxRedirectBodyBytes:
// a longer one fails Get.
//
// Time: the connect and read time-outs limit each wait; the total time-out
// limits the whole Get, redirects included, on the platform clock
// (platform/Clock.h), whatever pace the server keeps. Once it has passed, Get
// fails within about a second (libcurl: its progress checks) or at the latest
// when the running wait ends (WinHTTP: each wait is shortened to the time
// left). While WinHTTP reads the response headers, Windows ends the wait after
// the time left; Wine limits only the wait for each piece of them.
//
// Threads: one object belongs to one thread at a time; the notifications run
// on the thread inside Get. Abort() may be called from a notification (or any
// thread): the transfer then stops at the next piece of data or time check.
//
// Backends: WinHTTP on Windows (no proxy), libcurl on POSIX.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plat {

// Receives the body. A false result stops the transfer with an error.
class THttpSink {
 public:
  virtual ~THttpSink() = default;
  virtual bool Write(const void* data, size_t size) = 0;
};

// What identifies one version of a resource: its ETag and Last-Modified
// values as the server sent them (quotes and "W/" included). Sent back as
// If-None-Match and If-Modified-Since.
struct THttpValidators {
  std::string ETag;
  std::string LastModified;
  bool Empty() const { return ETag.empty() && LastModified.empty(); }
};

class THttpEvents {
 public:
  virtual ~THttpEvents() = default;
  virtual void OnWorkBegin(int64_t announcedLength) = 0;
  virtual void OnWork(int64_t count) = 0;
  virtual void OnWorkEnd() = 0;
  virtual void OnRedirect(const std::string& location) = 0;
};

// Every failure of Get: address, connection, time-out, protocol, a body
// shorter than announced, the sink, too many redirects, an abort.
class THttpError : public std::runtime_error {
 public:
  explicit THttpError(const std::string& message) : std::runtime_error(message) {}
};

class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Milliseconds; 0 means the backend's own default. The read time-out is the
  // longest wait for any data once connected.
  void SetConnectTimeout(uint32_t ms) { FConnectTimeout = ms; }
  void SetReadTimeout(uint32_t ms) { FReadTimeout = ms; }
  // Milliseconds for the whole Get; 0: no limit.
  void SetTotalTimeout(uint32_t ms) { FTotalTimeout = ms; }
  // Whether 301, 302, 303, 307 and 308 answers with a Location are followed
  // (at most MaxRedirects in a row).
  void SetHandleRedirects(bool on) { FHandleRedirects = on; }
  static constexpr int MaxRedirects = 15;
  static constexpr int64_t MaxRedirectBodyBytes = 64 * 1024;
  void SetEvents(THttpEvents* events) { FEvents = events; }
  // Validators sent with every request of the following Gets, redirects
  // included; empty (the default): unconditional requests. A value no header
  // line can carry (control characters, longer than MaxValidatorLength) is
  // not sent, and none such is taken from a response.
  void SetValidators(const THttpValidators& validators) { FValidators = validators; }
  static constexpr size_t MaxValidatorLength = 1024;
  static constexpr int NotModified = 304;

  // GET of an http:// or https:// address, body into sink. Throws THttpError on
  // failure; any other address fails alike, before anything is sent.
  // Whatever status the server answers is no failure here: see StatusCode().
  void Get(const std::string& url, THttpSink& sink);
  // Status of the latest response (0 before any).
  int StatusCode() const { return FStatusCode; }
  // ETag and Last-Modified of the latest response; empty where it sent none.
  const THttpValidators& ResponseValidators() const { return FResponseValidators; }
  void Abort() { FAborted = true; }

  // The authorities every client of the process trusts from now on for https:
  // the certificates in this PEM file in place of the system's ("" : the
  // system's again). Only tests set it, for their own authority. libcurl only:
  // WinHTTP always takes the system's store, where the tests on Windows put
  // their authority; there the call does nothing.
  static void SetAuthorityFileForTesting(const std::string& pemFile);

  // The address a Location header value refers to, seen from base.
  static std::string ResolveLocation(const std::string& base, const std::string& location);
  static bool IsRedirectStatus(int status);
  static bool IsHttpsUrl(const std::string& url);

 private:
  // One request, no redirect handling (backend). Fills location when the
  // answer is a redirect to follow.
  void GetOnce(const std::string& url, THttpSink& sink, std::string& location);

  // The request header lines ("Name: value", no line end) that carry the
  // validators set, for the backends to send.
  std::vector<std::string> ValidatorHeaders() const;
  // Whether a response header's value may be kept as a validator.
  static bool IsValidatorValue(const std::string& value);

  // Response bookkeeping the backends share. Begin decides whether the answer
  // is a redirect to follow and takes its validators (a 304's announced length
  // counts as none); Data passes a body piece on (false: stop, with FError
  // set); End sends the last notifications.
  void ResponseBegin(int status, int64_t announced, bool hasLocation, const THttpValidators& validators);
  bool ResponseData(THttpSink& sink, const void* data, size_t size);
  void ResponseEnd(const std::string& redirectTo);
  bool Follow() const { return FFollow; }
  // The total time-out, where one is set: whether it has passed, the
  // milliseconds left of it, and the error text once it has passed.
  bool TimeUp() const;
  uint32_t TimeLeft() const;
  std::string TimeUpText() const;

  struct TBackend;
  std::unique_ptr<TBackend> FBackend;
  THttpEvents* FEvents = nullptr;
  uint32_t FConnectTimeout = 0;
  uint32_t FReadTimeout = 0;
  uint32_t FTotalTimeout = 0;
  uint64_t FStartedAt = 0;
  bool FHandleRedirects = true;
  int FStatusCode = 0;
  THttpValidators FValidators;
  THttpValidators FResponseValidators;
  std::atomic<bool> FAborted{false};
  bool FInResponse = false;
  bool FFollow = false;
  int64_t FCount = 0;
  std::string FError;
};

}  // namespace plat
