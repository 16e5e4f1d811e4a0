#include "platform/http.h"

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace platform::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void global_init() {
  static std::once_flag once;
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

struct Exchange {
  Response response;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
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

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

Response request(std::string_view method, const std::string& url, std::string_view body, const Headers& headers,
                 const ClientOptions& options) {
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
    add_header(name + ": " + value);
  }
  // curl would otherwise wait for a 100 Continue before sending larger bodies.
  add_header("Expect:");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    throw std::runtime_error("libcurl handle could not be created");
  }
  CURL* c = easy.get();
  Exchange ex;
  ex.limit = options.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method_text(method);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  auto connect = options.connect_timeout.count() > 0 ? options.connect_timeout : options.timeout;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  if (method_text == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method_text == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method_text != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (method_text == "POST" || !body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ex.too_large) {
      throw HttpError(HttpError::Reason::kTooLarge,
                      "answer larger than " + std::to_string(options.max_response_bytes) + " bytes");
    }
    HttpError::Reason reason = reason_of(rc);
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (reason == HttpError::Reason::kTimeout) {
      text = "timed out after " + std::to_string(options.timeout.count()) + " ms: " + text;
    }
    throw HttpError(reason, text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

Response get(const std::string& url, const Headers& headers, const ClientOptions& options) {
  return request("GET", url, {}, headers, options);
}

Response get_json(const std::string& url, const Headers& headers, const ClientOptions& options) {
  Headers all = headers;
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

std::optional<std::string> ServerRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) {
      return v;
    }
  }
  return std::nullopt;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  bool tls = !options_.tls_cert_file.empty() || !options_.tls_key_file.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(options_.tls_cert_file.c_str(), options_.tls_key_file.c_str());
    if (!ssl->is_valid()) {
      throw std::runtime_error("TLS certificate or key file is unusable");
    }
    server_ = std::move(ssl);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  std::size_t threads = std::max<std::size_t>(1, options_.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(options_.max_request_bytes);
  server_->set_read_timeout(static_cast<time_t>(options_.read_timeout.count()), 0);
  server_->set_write_timeout(static_cast<time_t>(options_.write_timeout.count()), 0);
  // Exceptions never reach the peer: no texts, no headers from them.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.headers.clear();
    res.set_content("internal error", "text/plain; charset=utf-8");
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) {
      res.set_content("not found", "text/plain; charset=utf-8");
    }
  });
}

Server::~Server() {
  stop();
}

void Server::route(std::string_view method, const std::string& pattern, Handler handler) {
  if (started_) {
    // The route table is read by the worker threads without a lock.
    throw std::logic_error("routes are added before start");
  }
  auto wrapped = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    ServerRequest in;
    in.method = req.method;
    in.path = req.path;
    for (std::size_t i = 0; i < req.matches.size(); ++i) {
      in.matches.push_back(req.matches[i].str());
    }
    for (const auto& [k, v] : req.headers) {
      in.headers.emplace_back(k, v);
    }
    for (const auto& [k, v] : req.params) {
      in.query.emplace_back(k, v);
    }
    in.body = req.body;
    in.remote_addr = req.remote_addr;
    ServerResponse out;
    try {
      out = handler(in);
    } catch (...) {
      out = ServerResponse::text("internal error", 500);
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) {
      res.set_header(k, v);
    }
    res.set_content(out.body, out.content_type);
  };
  if (method == "GET") {
    server_->Get(pattern, wrapped);
  } else if (method == "POST") {
    server_->Post(pattern, wrapped);
  } else if (method == "PUT") {
    server_->Put(pattern, wrapped);
  } else if (method == "DELETE") {
    server_->Delete(pattern, wrapped);
  } else if (method == "PATCH") {
    server_->Patch(pattern, wrapped);
  } else if (method == "OPTIONS") {
    server_->Options(pattern, wrapped);
  } else {
    throw std::invalid_argument("unsupported route method");
  }
}

int Server::start(const std::string& host, int port) {
  if (started_) {
    throw std::logic_error("server already started");
  }
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    if (bound < 0) {
      throw std::runtime_error("cannot bind " + host);
    }
  } else if (!server_->bind_to_port(host, port)) {
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
  }
  host_ = host;
  port_ = bound;
  started_ = true;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished] {
    server_->listen_after_bind();
    finished->store(true);
  });
  // stop() only takes effect once the accept loop runs, so wait for it here;
  // the socket already accepts connections into its backlog meanwhile.
  while (!server_->is_running() && !finished->load()) {
    std::this_thread::yield();
  }
  return port_;
}

void Server::stop() {
  if (!started_) {
    return;
  }
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  started_ = false;
}

std::string Server::base_url() const {
  bool tls = !options_.tls_cert_file.empty();
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

httplib::Server& Server::native() {
  return *server_;
}

}  // namespace platform::http
