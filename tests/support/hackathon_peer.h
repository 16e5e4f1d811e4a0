// A device as the hackathon client describes it, for the coordinator's
// tests: its own Ed25519 seed, requests as compact sorted JSON with the
// client's headers, the bearer token from activation, and confirmation by
// signing the domain followed by the proposal's compact sorted bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "platform/crypto.h"
#include "platform/http.h"
#include "zeledge/json.h"

namespace testsupport {

class HackathonPeer {
 public:
  explicit HackathonPeer(std::string api_url) : api_url_(std::move(api_url)), seed_(platform::random_bytes(32)) {}

  std::string public_key() const { return platform::to_hex(platform::Ed25519::public_key(seed_)); }
  const std::string& seed() const { return seed_; }
  const std::string& token() const { return token_; }

  // The status and the parsed reply (null when it is no JSON).
  struct Reply {
    long status = 0;
    zeledge::Json body;
    platform::http::Headers headers;
  };

  Reply request(const std::string& method, const std::string& path, const zeledge::Json* document,
                bool authorised = true) {
    platform::http::Headers headers{{"Accept", "application/json"}, {"User-Agent", "KAV-ZELedge (hackathon edge)"}};
    std::string body;
    if (document != nullptr) {
      body = zeledge::compact_sorted(*document);
      headers.emplace_back("Content-Type", "application/json");
    }
    if (authorised) {
      headers.emplace_back("Authorization", "Bearer " + token_);
    }
    platform::http::ClientOptions options;
    options.timeout = std::chrono::seconds(20);
    auto r = platform::http::request(method, api_url_ + path, body, headers, options);
    Reply out{r.status, nullptr, r.headers};
    try {
      out.body = zeledge::Json::parse(r.body);
    } catch (const std::exception&) {
      out.body = nullptr;
    }
    return out;
  }

  Reply activate(const std::string& code, const std::string& device_name = "laptop") {
    zeledge::Json doc = {{"code", code}, {"device_name", device_name}, {"public_key", public_key()}};
    Reply r = request("POST", "/activate", &doc, false);
    if (r.status == 200) {
      token_ = r.body["token"].get<std::string>();
    }
    return r;
  }
  Reply create_offer(const std::string& description, const std::string& amount, const std::string& currency) {
    zeledge::Json doc = {{"amount", amount}, {"currency", currency}, {"description", description}};
    return request("POST", "/offers", &doc);
  }
  Reply join(const std::string& join_code) {
    zeledge::Json doc = {{"join_code", join_code}};
    return request("POST", "/offers/join", &doc);
  }
  Reply deal(const std::string& deal_id) { return request("GET", "/deals/" + deal_id, nullptr); }
  Reply deals() { return request("GET", "/deals", nullptr); }

  static std::string signature_over(const std::string& seed, const zeledge::Json& proposal) {
    std::string message = std::string("KAV:HACKATHON:DEAL:V1\n") + zeledge::compact_sorted(proposal);
    return platform::to_hex(platform::Ed25519::sign(seed, message));
  }
  Reply confirm_with(const std::string& deal_id, const zeledge::Json& proposal, const std::string& signature) {
    zeledge::Json doc = {{"proposal_sha256", platform::sha256_hex(zeledge::compact_sorted(proposal))},
                         {"signature", signature}};
    return request("POST", "/deals/" + deal_id + "/confirm", &doc);
  }
  // GET the deal, sign its proposal, POST the confirmation.
  Reply confirm(const std::string& deal_id) {
    Reply d = deal(deal_id);
    return confirm_with(deal_id, d.body["proposal"], signature_over(seed_, d.body["proposal"]));
  }

 private:
  std::string api_url_;
  std::string seed_;
  std::string token_;
};

}  // namespace testsupport
