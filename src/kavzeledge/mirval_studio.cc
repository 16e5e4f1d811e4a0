/*
 * Answers the company page's requests in two stages. handle() first checks, without the lock, the
 * Host, the target and, for a POST, the Origin, type and length; then, under the lock, it checks
 * the CSRF token and lets route() call the client. A failed check throws MirvalClientError, which
 * handle() turns into a JSON error with that status and code. After construction, csrf_ and
 * cancel_token_ are touched only under the lock, in step with the client's connection. csrf_ also
 * serves as the generation that ties an answer to the session it belongs to.
 */
#include "kavzeledge/mirval_studio.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/package_data.h"

namespace kavzeledge {

using platform::http::ServerRequest;
using platform::http::ServerResponse;
using zeledge::Json;

namespace {

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has. The casts are needed since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Every value of a header, one by one as the request carried them.
std::vector<std::string> all_headers(const ServerRequest& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : request.headers) {
    if (iequals(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

// A repeated header counts as absent: a request with two Host lines fails just like one with none,
// so no caller has to choose between them.
std::optional<std::string> only_header(const ServerRequest& request, std::string_view name) {
  std::vector<std::string> values = all_headers(request, name);
  if (values.size() != 1) {
    return std::nullopt;
  }
  return values.front();
}

ServerResponse answer(int status, std::string body, std::string type) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  r.headers = {{"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", COMPANY_CSP}};
  return r;
}

ServerResponse json_answer(int status, const Json& value) {
  return answer(status, zeledge::dumps(value, {.ensure_ascii = true, .compact = true}),
                "application/json; charset=utf-8");
}

ServerResponse error_answer(int status, const std::string& code) {
  return json_answer(status, Json{{"error", code}});
}

[[noreturn]] void refuse(const char* code, int status) {
  throw MirvalClientError(code, status);
}

// The limit of six characters keeps std::stoul from overflowing and still covers COMPANY_MAX_BODY,
// which has five digits.
bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view API_PREFIX = "/mirval/api/company/";

}  // namespace

CompanyAssets load_company_assets(const std::string& folder) {
  std::string dir = folder.empty() ? platform::package_data_dir("kavzeledge") : folder;
  CompanyAssets assets;
  try {
    assets.html = platform::read_file(dir + "/company.html");
    assets.js = platform::read_file(dir + "/company.js");
    assets.css = platform::read_file(dir + "/company.css");
  } catch (const std::exception&) {
    refuse(bridge_codes::ASSETS_REQUIRED, 403);
  }
  if (assets.js.find(COMPANY_SCRIPT_PATH_TEXT) == std::string::npos) {
    refuse(bridge_codes::ASSETS_TOO_OLD, 403);
  }
  return assets;
}

std::string new_csrf_token() {
  return platform::base64url_encode(platform::random_bytes(32));
}

MirvalBridge::MirvalBridge(std::shared_ptr<MirvalClient> client, const std::string& asset_folder)
    : client_(std::move(client)), assets_(load_company_assets(asset_folder)), csrf_(new_csrf_token()) {}

// The caller must hold mutex_.
void MirvalBridge::reset_locked() {
  client_->disconnect();
  cancel_token_.reset();
  csrf_ = new_csrf_token();
}

void MirvalBridge::answer_lost(const std::string& generation) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // If a request ended with token T1 and another has since rotated it to T2, a late call with T1
  // changes nothing. A request refused before the lock has an empty generation, which never
  // matches.
  if (platform::constant_time_equal(generation, csrf_)) {
    reset_locked();
  }
}

// Runs with mutex_ held by handle(). Connect and logout are handled here because they rotate
// tokens; whatever matches no case goes on to the client, with a body only for a POST.
Json MirvalBridge::route(const ServerRequest& request, const std::string& path, const std::optional<Json>& body) {
  const bool post = request.method == "POST";
  if (!post && path == "/api/company/mode") {
    // The members set below replace any of the same name in the client's reply. This is where a
    // freshly loaded page learns the current CSRF token.
    Json mode = client_->request("GET", path, std::nullopt);
    mode["authentication"] = "EDGE_WALLET";
    mode["member_id"] = client_->config().member_id;
    mode["upstream_audience"] = client_->config().origin;
    mode["csrf_token"] = csrf_;
    return mode;
  }
  if (post && (path == "/api/company/connect" || path == "/api/company/logout")) {
    if (!body || !body->is_object() || !body->empty()) {
      refuse(mirval_codes::REQUEST, 400);
    }
    if (path == "/api/company/connect") {
      // A cancel token is present from a successful connect until a logout or reset, so a second
      // connect in between gets 409.
      if (cancel_token_) {
        refuse(bridge_codes::LOGOUT_REQUIRED, 409);
      }
      Json result = client_->connect();
      // The token that started the connect stays good for logout only. If the page sent T1 and
      // never saw the answer with T2, it can still log out with T1.
      cancel_token_ = csrf_;
      csrf_ = new_csrf_token();
      result["csrf_token"] = csrf_;
      return result;
    }
    Json result = client_->disconnect();
    cancel_token_.reset();
    csrf_ = new_csrf_token();
    return result;
  }
  return client_->request(request.method, path, post ? body : std::nullopt);
}

ServerResponse MirvalBridge::handle(const ServerRequest& request, std::string* generation_out) {
  std::string generation;
  // Each return goes through here, the error paths included, so the caller receives the generation
  // as it stood at that moment.
  auto deliver = [&](ServerResponse r) {
    if (generation_out != nullptr) {
      *generation_out = generation;
    }
    return r;
  };
  try {
    const int port = port_.load();
    std::optional<std::string> host = only_header(request, "Host");
    if (port <= 0 || !host || *host != "127.0.0.1:" + std::to_string(port)) {
      refuse(bridge_codes::HOST, 403);
    }
    // Assets by the target exactly as sent: any query makes a path unknown.
    const std::string& target = request.target;
    if (request.method == "GET") {
      if (target == "/mirval/company/") {
        return deliver(answer(200, assets_.html, "text/html; charset=utf-8"));
      }
      if (target == "/mirval/company.js") {
        return deliver(answer(200, assets_.js, "text/javascript; charset=utf-8"));
      }
      if (target == "/mirval/company.css") {
        return deliver(answer(200, assets_.css, "text/css; charset=utf-8"));
      }
    }
    if (target.compare(0, API_PREFIX.size(), API_PREFIX) != 0) {
      refuse(mirval_codes::ROUTE, 404);
    }
    // "/mirval/api/company/mode" becomes "/api/company/mode", the form route() compares and the
    // client receives.
    const std::string path = target.substr(std::string_view("/mirval").size());
    std::optional<Json> body;
    const bool post = request.method == "POST";
    if (post) {
      std::optional<std::string> origin = only_header(request, "Origin");
      if (!origin || *origin != "http://" + *host) {
        refuse(bridge_codes::ORIGIN, 403);
      }
      std::optional<std::string> type = only_header(request, "Content-Type");
      // The type must match exactly, so "application/json; charset=utf-8" is refused too.
      if (!type || *type != "application/json" || !all_headers(request, "Transfer-Encoding").empty()) {
        refuse(bridge_codes::JSON, 400);
      }
      std::optional<std::string> length = only_header(request, "Content-Length");
      // is_digits() must come before std::stoul, which throws on text without a number. "70000"
      // passes is_digits() but exceeds 65536, and a smaller number must still equal the bytes
      // received.
      if (!length || !is_digits(*length) || std::stoul(*length) < 1 || std::stoul(*length) > COMPANY_MAX_BODY ||
          std::stoul(*length) != request.body.size()) {
        refuse(bridge_codes::BODY, 413);
      }
      body = strict_json(request.body, COMPANY_MAX_BODY);
    }

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Token check and client call share one lock. Of two connects sent with the same token, the
    // second finds it rotated and gets 403.
    generation = csrf_;
    try {
      if (post) {
        std::optional<std::string> csrf = only_header(request, "X-MIRVAL-CSRF");
        bool allowed =
            csrf &&
            (platform::constant_time_equal(*csrf, csrf_) ||
             (path == "/api/company/logout" && cancel_token_ && platform::constant_time_equal(*csrf, *cancel_token_)));
        if (!allowed) {
          refuse(bridge_codes::CSRF, 403);
        }
      }
      Json result = route(request, path, body);
      // Read again because connect and logout have rotated the token; answer_lost() would not
      // recognise the old one.
      generation = csrf_;
      return deliver(json_answer(200, result));
    } catch (const MirvalClientError&) {
      throw;
    } catch (const std::exception&) {
      // A MirvalClientError leaves the session alone, but after any other exception the client's
      // state is unknown, so the session is dropped if the token is still the one this request
      // began with.
      if (platform::constant_time_equal(generation, csrf_)) {
        reset_locked();
      }
      return deliver(error_answer(502, bridge_codes::UNAVAILABLE));
    }
  } catch (const MirvalClientError& e) {
    return deliver(error_answer(e.status(), e.code()));
  } catch (const std::exception&) {
    return deliver(error_answer(502, bridge_codes::UNAVAILABLE));
  }
}

}  // namespace kavzeledge
