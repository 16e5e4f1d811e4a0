/*
 * Sends one HTTP request per call to a base address that the constructor checks, and turns the
 * answer into parsed JSON or a VudarirError. The member read is a fixed GET through the general
 * exchange, and chamber_fetch wraps a client in a function that can be called repeatedly. Address
 * and time-out are set at construction and only read by the calls.
 */
#include "kavzeledge/vudarir.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/http.h"
#include "platform/url.h"

namespace kavzeledge {

namespace {

std::string without_trailing_slash(std::string_view url) {
  std::string out(url);
  if (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

bool is_plain_base(const std::string& url) {
  auto parsed = platform::url::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->authority &&
         !parsed->authority->user && !parsed->query && !parsed->fragment;
}

}  // namespace

VudarirClient::VudarirClient(std::string_view base_url, std::chrono::milliseconds timeout)
    : base_url_(without_trailing_slash(base_url)), timeout_(timeout) {
  if (!is_plain_base(base_url_)) {
    throw VudarirError(CHAMBER_URL_INVALID, "the Vudarir address must be an http(s) address of a host");
  }
}

zeledge::Json VudarirClient::exchange(std::string_view method, std::string_view path, std::string_view body,
                                      const std::vector<std::pair<std::string, std::string>>& headers) const {
  platform::http::Headers all = headers;
  // A header given by the caller wins; the default is added only where it is missing.
  if (!platform::http::find_header(all, "Accept")) {
    all.emplace_back("Accept", "application/json");
  }
  if (!body.empty() && !platform::http::find_header(all, "Content-Type")) {
    all.emplace_back("Content-Type", "application/json");
  }
  platform::http::ClientOptions options;
  options.timeout = timeout_;
  platform::http::Response response;
  try {
    response = platform::http::request(method, base_url_ + std::string(path), body, all, options);
  } catch (const platform::http::HttpError& e) {
    throw VudarirError(CHAMBER_UNREACHABLE, e.what());
  }
  // Tested before parsing, so an HTML error page is reported with its status and not as bad JSON.
  if (response.status < 200 || response.status > 299) {
    throw VudarirError(CHAMBER_REFUSED, "the Vudarir answered HTTP " + std::to_string(response.status),
                       response.status);
  }
  try {
    return zeledge::parse_json(response.body);
  } catch (const zeledge::Error&) {
    throw VudarirError(CHAMBER_UNREACHABLE, "the Vudarir's answer is not JSON");
  }
}

zeledge::Json VudarirClient::read_members() const {
  return exchange("GET", CHAMBER_MEMBERS_PATH);
}

ChamberFetch chamber_fetch(std::string_view read_url) {
  // A bad address throws here, before a fetch exists; copies of the returned function share this
  // client and keep it alive.
  auto client = std::make_shared<const VudarirClient>(read_url);
  return [client] { return client->read_members(); };
}

}  // namespace kavzeledge
