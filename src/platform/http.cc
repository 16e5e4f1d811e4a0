/*
 * Speaks HTTP on both sides: blocking client calls over libcurl, and a server for GET and POST. On
 * the client side, request and KeptClient::request end in perform, which checks the arguments,
 * sets up the handle and lets the curl callbacks fill one Exchange. On the server side,
 * Server::start gives the connection loop a factory that makes one HttpSession per connection; the
 * session frames a request, and its work step runs Routes::dispatch and serializes the answer.
 * Routes must be added before start, because the sessions share the table without a lock.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <regex>

#include "platform/connection_loop.h"
#include "platform/process.h"
#include "platform/web.h"

namespace platform::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal walks b without knowing its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void global_init() {
  static std::once_flag once;
  // When the initialisation throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the curl callbacks of one transfer share. It lives on the stack of perform, which reads
// too_large afterwards to tell the size limit from other write errors.
struct Exchange {
  Response response;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit: with limit 10 and 8 bytes
  // held, 3 more make 11 and stop the transfer, while 2 more still fit.
  if (ex->response.body.size() + n > ex->limit) {
    ex->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  ex->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // The status line itself is not stored; perform asks curl for the status code. The blank line
  // that ends the head has no colon and falls through both branches.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue): only the last block counts.
    ex->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Curl takes a count other than the one it passed in as an error, so lines that are skipped are
  // reported as consumed too.
  return n;
}

HttpError::Reason reason_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Reason::kUrl;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Reason::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Reason::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Reason::kTls;
    default:
      return HttpError::Reason::kOther;
  }
}

// Whether a failed exchange is known not to have sent a request byte: the
// failure belongs to the connection phase and libcurl never reached the
// point of sending (no pre-transfer time, no request bytes counted). A
// time-out counts only while the TCP connection (or, for https, the TLS
// handshake) was still incomplete.
bool failed_before_request(CURL* c, CURLcode code, const std::string& url) {
  // Other codes can also arise after the request went out, so they answer false, the side on which
  // a caller must assume the server may have seen it.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      break;
    default:
      return false;
  }
  curl_off_t pretransfer = 0;
  long request_size = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
      curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size) != CURLE_OK || pretransfer != 0 || request_size != 0) {
    return false;
  }
  // A time-out can strike in any phase. For http a completed TCP connection already gives false;
  // for https the answer stays true until the TLS handshake has a finish time.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_off_t tls_done = 0;
    if (curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK ||
        curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_done) != CURLE_OK) {
      return false;
    }
    const bool https = url.size() >= 8 && iequals(std::string_view(url).substr(0, 8), "https://");
    return connected == 0 || (https && tls_done == 0);
  }
  return true;
}

// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" with empty parts: any host,
// any port, to this host at the same port.
std::string connect_to_rule(const std::string& host) {
  // A colon would shift the fields of the rule, so a host with a port and a bare IPv6 address are
  // both refused.
  if (host.empty() || host.find_first_of("/:") != std::string::npos || has_line_break(host) ||
      host.find(' ') != std::string::npos) {
    throw std::invalid_argument("connect-to host must be a host name or address without port or scheme");
  }
  // The host "backend" gives "::backend:".
  return "::" + host + ":";
}

}  // namespace

// Compares names without regard to case and returns the first match; later headers of the same
// name are not looked at.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

// The one exchange behind both client entry points. Arguments are checked before the handle is
// touched; bad ones throw std::invalid_argument, a failed transfer throws HttpError. An HTTP error
// status such as 404 is no failure here and comes back as a normal Response.
Response perform(CURL* c, std::string_view method, const std::string& url, std::string_view body,
                 const Headers& headers, const ClientOptions& options) {
  global_init();
  if (options.timeout.count() <= 0) {
    // libcurl reads zero as "wait forever"; every call here has a bound.
    throw std::invalid_argument("HTTP time-out must be positive");
  }
  if (method.empty() || has_line_break(method) || method.find(' ') != std::string_view::npos) {
    throw std::invalid_argument("bad HTTP method");
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&list](const std::string& line) {
    // Append copies the text and returns the head of the list, or null with the old list intact.
    // So ownership is given up only after success: resetting without the release would free the
    // very list that next points to.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      throw std::bad_alloc();
    }
    list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      throw std::invalid_argument("HTTP header names and values must be single lines");
    }
    // curl drops "Name:" with nothing after it; "Name;" sends it empty.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise wait for a 100 Continue before sending larger bodies.
  add_header("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (!options.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, connect_to_rule(options.connect_to).c_str()));
    if (!connect_to) {
      throw std::bad_alloc();
    }
  }

  // Clears the options of the previous request on a kept handle, such as its method and body,
  // while curl keeps the handle's open connections for reuse.
  curl_easy_reset(c);
  Exchange ex;
  ex.limit = options.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method_text(method);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Another scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which reason_of reports as kUrl.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed to the caller as its 3xx answer, with the Location header among the
  // response headers.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Requests to the local machine go direct even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Zero would select libcurl's own connect default, so an unset connect time-out falls back to
  // the bound of the whole call.
  auto connect = options.connect_timeout.count() > 0 ? options.connect_timeout : options.timeout;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl compare the certificate's name with the host in the URL; the peer check
  // alone only proves the chain.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Curl does not copy this list, nor the connect-to list below, so both owners must live until
  // the transfer has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (connect_to) {
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  }

  // GET and HEAD ignore body. HEAD needs NOBODY, or curl would wait for content that never comes.
  // For other methods CUSTOMREQUEST only replaces the word sent: a PUT with a body is built like a
  // POST, a DELETE without one like a GET.
  if (method_text == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method_text == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method_text != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (method_text == "POST" || !body.empty()) {
      // The size is given explicitly because a string_view need not end in a null byte and may
      // contain some. Curl keeps only the pointer, so body must stay valid through the transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Tested first: the stop made by on_body reaches us as a plain write error, which reason_of
    // would turn into kOther.
    if (ex.too_large) {
      throw HttpError(HttpError::Reason::kTooLarge,
                      "answer larger than " + std::to_string(options.max_response_bytes) + " bytes");
    }
    HttpError::Reason reason = reason_of(rc);
    // The error buffer holds the details of this transfer when curl wrote any; otherwise the
    // general text for the code is used.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (reason == HttpError::Reason::kTimeout) {
      text = "timed out after " + std::to_string(options.timeout.count()) + " ms: " + text;
    }
    // Reads the timings of this transfer from the handle, so it must run before the handle is
    // reset or used again.
    throw HttpError(reason, text, failed_before_request(c, rc, url));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

}  // namespace

// Makes a fresh handle for one exchange and frees it afterwards, also on an exception, so no
// connection is kept for a later call.
Response request(std::string_view method, const std::string& url, std::string_view body, const Headers& headers,
                 const ClientOptions& options) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    throw std::runtime_error("libcurl handle could not be created");
  }
  return perform(easy.get(), method, url, body, headers, options);
}

// The curl handle of a KeptClient. It exists from the first request until close() or the end of
// the client.
struct KeptClient::Handle {
  std::unique_ptr<CURL, EasyDeleter> easy;
};

KeptClient::KeptClient(ClientOptions options) : options_(std::move(options)) {}
KeptClient::~KeptClient() = default;

// Creates the handle on first use and runs later requests on the same one, so an open connection
// can be reused. A failed exchange leaves the handle in place.
Response KeptClient::request(std::string_view method, const std::string& url, std::string_view body,
                             const Headers& headers) {
  global_init();
  if (!handle_) {
    handle_ = std::make_unique<Handle>();
    handle_->easy.reset(curl_easy_init());
    if (!handle_->easy) {
      // Drops the half-made Handle; otherwise the next call would find handle_ set and pass a null
      // curl handle to perform.
      handle_.reset();
      throw std::runtime_error("libcurl handle could not be created");
    }
  }
  return perform(handle_->easy.get(), method, url, body, headers, options_);
}

// Ends the kept connections with the handle; a later request simply makes a new one.
void KeptClient::close() {
  handle_.reset();
}

Response get(const std::string& url, const Headers& headers, const ClientOptions& options) {
  return request("GET", url, {}, headers, options);
}

Response get_json(const std::string& url, const Headers& headers, const ClientOptions& options) {
  Headers all = headers;
  // The default is added only when the caller gave no such header, in whatever case, so the
  // caller's choice wins and the name is not sent twice.
  if (!find_header(all, "Accept")) {
    all.emplace_back("Accept", "application/json");
  }
  return request("GET", url, {}, all, options);
}

Response post_json(const std::string& url, std::string_view json_body, const Headers& headers,
                   const ClientOptions& options) {
  Headers all = headers;
  if (!find_header(all, "Content-Type")) {
    all.emplace_back("Content-Type", "application/json");
  }
  if (!find_header(all, "Accept")) {
    all.emplace_back("Accept", "application/json");
  }
  return request("POST", url, json_body, all, options);
}

// ---------------------------------------------------------------- server

namespace {

// A head larger than this is refused (431) rather than buffered on.
constexpr std::size_t MAX_HEAD_BYTES = 65536;
// The 100th header line is still accepted; the 101st makes read_head answer 431.
constexpr std::size_t MAX_HEADER_LINES = 100;

// Handlers may use codes that are not listed: 418 is sent as "418 Status", since clients act on
// the number.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Narrows the view and copies nothing, so the result is valid only as long as the text behind s.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Percent-decoding of a path: "+" stays "+", a broken escape stays as written.
std::string decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal: "%2F" gives 2 * 16 + 15 = 47, a slash, while
    // "a%4" stays as it is. Skipping past the escape means the text is decoded once, so "%2541"
    // becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Looks for one item in a comma-separated header value, ignoring case and blanks around items. In
// "keep-alive, Close" the comma is at 10, the next item starts at 11, and " Close" is trimmed and
// matches "close".
bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t comma = list.find(',', i);
    std::string_view item =
        trim_ows(list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (iequals(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    i = comma + 1;
  }
  return false;
}

// The answers used when the server options give no refusal function.
ServerResponse default_refusal(int status) {
  switch (status) {
    case 413:
      return ServerResponse::text(REFUSED_BODY_TEXT, 413);
    case 431:
      return ServerResponse::text("request head too large", 431);
    case 501:
      return ServerResponse::text("not implemented", 501);
    default:
      return ServerResponse::text("bad request", status);
  }
}

// The bytes of one answer; header values that could split the answer make
// it the fixed 500.
std::string serialize(ServerResponse response, bool close) {
  auto bad = [](const std::string& s) { return has_line_break(s); };
  bool unsafe = bad(response.content_type);
  for (const auto& [k, v] : response.headers) {
    unsafe = unsafe || bad(k) || bad(v) || k.empty() || k.find(':') != std::string::npos;
  }
  // The whole answer is replaced, headers included, so nothing of the rejected one is sent.
  if (unsafe) {
    response = ServerResponse::text("internal error", 500);
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  // Taken from the actual body, because on a connection that stays open the client finds the end
  // of the answer only by this number.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [k, v] : response.headers) {
    // The framing headers are written by this function alone. A handler's own copy would repeat or
    // contradict them, so it is dropped without an error.
    if (iequals(k, "Content-Length") || iequals(k, "Content-Type") || iequals(k, "Connection") ||
        iequals(k, "Transfer-Encoding")) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace

// The route table. Server::route fills it before the start; afterwards the sessions and their work
// steps share it read-only.
struct Server::Routes {
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::vector<Route> routes;

  // Tries the routes in the order they were added and runs the first whose method matches and
  // whose pattern covers the whole path. A known path with another method gives 404 like an
  // unknown one.
  ServerResponse dispatch(ServerRequest& request) const {
    for (const auto& r : routes) {
      std::smatch m;
      if (r.method == request.method && std::regex_match(request.path, m, r.pattern)) {
        // Entry 0 is the whole path and entry i the i-th group; a group that took no part becomes
        // an empty string, so the numbering holds.
        for (std::size_t i = 0; i < m.size(); ++i) {
          request.matches.push_back(m[i].str());
        }
        // A throwing handler costs its client a fixed 500 and does not disturb the worker that
        // runs it.
        try {
          return r.handler(request);
        } catch (...) {
          return ServerResponse::text("internal error", 500);
        }
      }
    }
    return ServerResponse::text("not found", 404);
  }
};

// Owns the OpenSSL context. The server and the transport factory share it, so it lives until the
// last of them lets go.
struct Server::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
    }
  }
};

namespace {

// Carries one connection's bytes through OpenSSL. Each operation makes a single attempt and, when
// it cannot finish, failure() tells the loop which socket event to wait for or that the connection
// is over.
class TlsTransport : public net::Transport {
 public:
  TlsTransport(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) {
      throw std::runtime_error("TLS session could not be made");
    }
    // Puts the session in the server role, which SSL_do_handshake needs to know beforehand.
    SSL_set_accept_state(ssl_);
  }
  ~TlsTransport() override { SSL_free(ssl_); }
  Io handshake() override {
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // would turn a plain "try again" into a failure. The same holds for read and write.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    return rc == 1 ? Io::done : failure(rc);
  }
  Io read(char* buf, std::size_t size, std::size_t& got) override {
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_, buf, size, &got);
    return rc == 1 ? Io::done : failure(rc);
  }
  Io write(const char* data, std::size_t size, std::size_t& put) override {
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_, data, size, &put);
    return rc == 1 ? Io::done : failure(rc);
  }
  // Bytes already decrypted inside OpenSSL. The socket no longer reports them as readable, so a
  // wait on the socket alone could leave them unnoticed.
  std::size_t pending() const override { return static_cast<std::size_t>(SSL_pending(ssl_)); }

 private:
  // The direction is OpenSSL's, not the caller's: a write may need to read from the socket first,
  // and a read may need to write.
  Io failure(int rc) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return Io::want_read;
      case SSL_ERROR_WANT_WRITE:
        return Io::want_write;
      case SSL_ERROR_ZERO_RETURN:
        return Io::closed;
      default:
        // Empties the queue, so this failure is not blamed on the next connection served by the
        // thread.
        ERR_clear_error();
        return Io::failed;
    }
  }
  SSL* ssl_;
};

// One connection's HTTP/1.x: frames a head and its body, refuses what the
// server does not take, and hands a complete request to the routes.
class HttpSession : public net::Session {
 public:
  // The options are borrowed, not copied: they belong to the Server and must outlive the session.
  HttpSession(std::shared_ptr<const Server::Routes> routes, const ServerOptions* options, std::string remote)
      : routes_(std::move(routes)), options_(options), remote_(std::move(remote)) {}

  // Takes at most one request per call. While a head or body is incomplete it returns an empty
  // step, and bytes not consumed stay after pos, to be seen again with more input. A following
  // request already in the buffer is left there for a later call.
  net::Step on_input(const std::string& in, std::size_t& pos) override {
    if (!have_head_) {
      // Resumes where the last search ended, less three bytes, because the four-byte end mark may
      // be split between reads. After 100 bytes ending in "\r\n\r" the search starts again at 97.
      std::size_t end = in.find("\r\n\r\n", pos + (scanned_ > 3 ? scanned_ - 3 : 0));
      if (end == std::string::npos) {
        scanned_ = in.size() - pos;
        // Bounds a head whose end has not arrived; the check below covers one that arrives
        // complete but too long.
        if (scanned_ > MAX_HEAD_BYTES) {
          return refuse(431);
        }
        return {};
      }
      const std::size_t head_len = end + 4 - pos;
      if (head_len > MAX_HEAD_BYTES) {
        return refuse(431);
      }
      // The head is passed without the blank line that ends it, so its last header line has no
      // line break.
      if (int status = read_head(std::string_view(in).substr(pos, end - pos)); status != 0) {
        return refuse(status);
      }
      pos += head_len;
      scanned_ = 0;
      // From here until the body is complete, calls skip the head and only wait for body_length_
      // bytes.
      have_head_ = true;
    }
    if (in.size() - pos < body_length_) {
      return {};
    }
    request_.body.assign(in, pos, body_length_);
    pos += body_length_;
    have_head_ = false;
    net::Step step;
    step.kind = net::Step::Kind::work;
    step.close_after = close_;
    // The step takes the request and copies what else it needs, so it can run on a worker thread
    // without touching the session's own fields.
    step.work = [routes = routes_, options = options_, request = std::move(request_), close = close_]() mutable {
      ServerResponse response = routes->dispatch(request);
      if (options->logger) {
        // A failing logger must not cost the client its answer.
        try {
          options->logger(request, response);
        } catch (...) {
        }
      }
      return serialize(std::move(response), close);
    };
    // Starts the next request empty. refuse() looks at the method to decide about logging, and a
    // moved-from request has no dependable content.
    request_ = ServerRequest{};
    return step;
  }

  net::Step on_end(const std::string& in, std::size_t& pos) override {
    if (!have_head_ && in.size() == pos) {
      return net::Step::closing();
    }
    // A head or body cut short: nothing to answer.
    return net::Step::closing();
  }

 private:
  // Answers without running a handler and closes the connection, since the start of a next request
  // can no longer be found in the input.
  net::Step refuse(int status) {
    ServerResponse response = options_->refusal ? options_->refusal(status) : default_refusal(status);
    // The status chosen here overrides the one set by the refusal function, which thus decides
    // only the content.
    response.status = status;
    // Only a request whose request line was accepted is logged. A 501 or 413 appears in the log, a
    // 431 for an overlong head does not.
    if (options_->logger && !request_.method.empty()) {
      try {
        options_->logger(request_, response);
      } catch (...) {
      }
    }
    net::Step step;
    step.kind = net::Step::Kind::reply;
    step.reply = serialize(std::move(response), true);
    step.close_after = true;
    return step;
  }

  // 0 when the head is read and its body acceptable, else the status to
  // refuse it with.
  int read_head(std::string_view head) {
    // Also forgets the previous request, so an early 400 leaves the method empty.
    request_ = ServerRequest{};
    request_.remote_addr = remote_;
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The line must hold exactly two blanks: in "GET /a HTTP/1.1" they are at 3 and 6, and a third
    // one or an empty method gives 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos || sp1 == 0) {
      return 400;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (char c : method) {
      if (!is_token_char(c)) {
        return 400;
      }
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      return 400;
    }
    for (char c : target) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f) {
        return 400;
      }
    }
    // Stored before the headers are read, so that a later refusal can still be logged with method
    // and target.
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = std::string(version);
    std::size_t q = target.find('?');
    // The query is split off before decoding, so an escaped question mark, "%3F", stays part of
    // the path.
    request_.path = decode_path(target.substr(0, q));
    if (q != std::string_view::npos) {
      request_.query = web::decode_form(target.substr(q + 1));
    }
    std::size_t lines = 0;
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      std::size_t colon = h.find(':');
      if (++lines > MAX_HEADER_LINES) {
        return 431;
      }
      if (colon == std::string_view::npos || colon == 0) {
        return 400;
      }
      for (char c : h.substr(0, colon)) {
        if (!is_token_char(c)) {
          return 400;  // also a folded line, which starts with a blank
        }
      }
      std::string_view value = trim_ows(h.substr(colon + 1));
      // The lines were split at "\r\n" only, so a lone carriage return or line feed would still be
      // inside the value here.
      for (char c : value) {
        if (c == '\0' || c == '\r' || c == '\n') {
          return 400;
        }
      }
      request_.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    // Checked after the headers, so the logger sees the full request even for a method that is
    // refused.
    if (request_.method != "GET" && request_.method != "POST") {
      return 501;
    }
    // Only the form that starts with a slash is served; an absolute URL, "*" or an empty target
    // gives 400.
    if (target.empty() || target.front() != '/') {
      return 400;
    }
    const bool v11 = request_.version == "HTTP/1.1";
    // HTTP/1.1 keeps the connection open by default and HTTP/1.0 closes it; a Connection header
    // below can change either.
    close_ = !v11;
    std::size_t lengths = 0;
    std::string_view length;
    for (const auto& [k, v] : request_.headers) {
      // Bodies are framed by Content-Length alone. The end of a chunked body would not be found,
      // so such a request is refused.
      if (iequals(k, "Transfer-Encoding")) {
        return 413;
      }
      if (iequals(k, "Content-Length")) {
        ++lengths;
        length = v;
      }
      if (iequals(k, "Connection")) {
        // When one header names both, close wins.
        if (has_token(v, "close")) {
          close_ = true;
        } else if (has_token(v, "keep-alive")) {
          close_ = false;
        }
      }
    }
    body_length_ = 0;
    // Even two equal lengths are refused, so there is never a choice about where the body ends.
    if (lengths > 1) {
      return 413;
    }
    if (lengths == 1) {
      // Nineteen digits stay below 10^19, which fits in 64 bits (about 1.8 * 10^19), so the sum
      // below cannot overflow; twenty digits could.
      if (length.empty() || length.size() > 19) {
        return 413;
      }
      std::uint64_t n = 0;
      for (char c : length) {
        // Accepts bare digits only, so "+5" and "5, 5" are refused; "12" builds up as 1, then 1 *
        // 10 + 2.
        if (c < '0' || c > '9') {
          return 413;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Refused from the announced length, before the session waits for the body.
      if (n > options_->max_request_bytes) {
        return 413;
      }
      body_length_ = static_cast<std::size_t>(n);
    }
    // Without a Content-Length the body length stays 0, so a POST that gives none is handled with
    // an empty body.
    return 0;
  }

  std::shared_ptr<const Server::Routes> routes_;
  const ServerOptions* options_;
  std::string remote_;
  ServerRequest request_;
  bool have_head_ = false;
  // Whether the connection ends after the current answer; read_head sets it anew for each request.
  bool close_ = false;
  std::size_t body_length_ = 0;
  std::size_t scanned_ = 0;  // bytes of the head already searched for its end
};

}  // namespace

// Names are compared exactly, case included, and the first match wins. A name present with an
// empty value gives an empty string, not nothing.
std::optional<std::string> ServerRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) {
      return v;
    }
  }
  return std::nullopt;
}

Server::Server(ServerOptions options) : options_(std::move(options)), routes_(std::make_shared<Routes>()) {
  // Either file name switches TLS on, so giving only one fails in the constructor and does not
  // fall back to plain HTTP.
  bool tls = !options_.tls_cert_file.empty() || !options_.tls_key_file.empty();
  if (tls) {
    tls_ = std::make_shared<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls_->ctx, options_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, options_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_->ctx) != 1) {
      ERR_clear_error();
      throw std::runtime_error("TLS certificate or key file is unusable");
    }
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
    // A write may report only part of the data as sent, and a retry may pass the rest from another
    // address, as happens when the output buffer moves.
    SSL_CTX_set_mode(tls_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
}

Server::~Server() {
  // The sessions point into options_, so the loop is stopped before the members go away.
  stop();
}

void Server::route(std::string_view method, const std::string& pattern, Handler handler) {
  if (started_) {
    // The route table is read by the worker threads without a lock.
    throw std::logic_error("routes are added before start");
  }
  // The same two methods that read_head lets through; a route for another could never be reached.
  if (method != "GET" && method != "POST") {
    throw std::invalid_argument("unsupported route method");
  }
  // The pattern is compiled here, so a malformed one throws std::regex_error during setup and not
  // while a request is served.
  routes_->routes.push_back({std::string(method), std::regex(pattern), std::move(handler)});
}

// Opens the listener, describes the connection loop and starts it. Returns the port reported by
// the listener, which base_url uses as well. started_ is set last, so after an exception the
// server does not count as running.
int Server::start(const std::string& host, int port) {
  if (started_) {
    throw std::logic_error("server already started");
  }
  net::Listener listener = net::listen_on(host, port);
  if (tls_) {
    // OpenSSL writes to the socket with write(2): a vanished peer must be an
    // error code, not a signal that ends the process.
    ignore_sigpipe();
  }
  net::LoopOptions loop;
  // Zero threads would leave no one to run the handlers, so at least one worker is used.
  loop.workers = std::max<std::size_t>(1, options_.threads);
  loop.max_connections = options_.max_connections;
  loop.request_deadline = options_.read_timeout;
  loop.write_deadline = options_.write_timeout;
  loop.thread_name = "http-server";
  std::shared_ptr<const Routes> routes = routes_;
  const ServerOptions* opts = &options_;
  loop.make_session = [routes, opts](const std::string& remote) {
    return std::make_unique<HttpSession>(routes, opts, remote);
  };
  if (tls_) {
    auto tls = tls_;
    // The factory holds its own share of the context, so the context stays valid for as long as
    // the loop can make transports.
    loop.make_transport = [tls](int fd) { return std::make_unique<TlsTransport>(tls->ctx, fd); };
  }
  loop_ = std::make_unique<net::ConnectionLoop>(std::move(loop));
  loop_->start(listener.fd);
  host_ = host;
  port_ = listener.port;
  started_ = true;
  return port_;
}

// Does nothing when the server is not running, so the destructor may follow an explicit stop.
// Afterwards routes can be added and start called again, which builds a new loop.
void Server::stop() {
  if (!started_) {
    return;
  }
  loop_->stop();
  loop_.reset();
  started_ = false;
}

std::string Server::base_url() const {
  bool tls = !options_.tls_cert_file.empty();
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

}  // namespace platform::http
