// A Studio served from fixtures for the browser tests: a core over a data
// folder (model profile, notices, a promotion strip), the real edge worker
// as its edge client and book source, and a session token. It prints
// {"ready": URL} and then answers lines on standard input until its end:
//   pid                 -> {"pid": the worker child's id, or null}
//   sample ID NUMBER    -> an import request of a contract with the worker's peer
// Usage: studio_shell_fixture --data DIR --token TOKEN
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "kavzeledge/edge_process.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_server.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

using zeledge::Json;

namespace {

Json sample_request(kavzeledge::EdgeProcess& edge, const std::string& id, const std::string& number) {
  Json status = edge.status();
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = number;
  f.doc_date = "2026-07-20";
  f.amount = "100.00";
  f.currency = "EUR";
  Json request = Json::object();
  request["id"] = id;
  request["system"] = "DUZI-ZOVOZO";
  request["contract_no"] = number;
  request["counterparty_id"] = status["simulation_peer"];
  request["role"] = "BUYER";
  request["period"] = "2026-07";
  request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--data") {
      data = argv[i + 1];
    } else if (flag == "--token") {
      token = argv[i + 1];
    }
  }
  if (data.empty() || token.empty()) {
    std::cerr << "usage: studio_shell_fixture --data DIR --token TOKEN\n";
    return 2;
  }
  kavzeledge::EdgeProcessOptions edge_options;
  edge_options.command = {std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker"};
  auto edge = std::make_shared<kavzeledge::EdgeProcess>(data + "/edge", edge_options);

  kavzeledge::StudioSources sources;
  sources.profile_path = data + "/model-profile.json";
  sources.notices_path = data + "/steward-notices.jsonl";
  sources.member_label = "urn:zeledge:member:fixture";
  sources.book_fetch = [edge] { return edge->book(); };
  sources.promo_fetch = [] {
    Json promos = Json::array();
    for (int i = 1; i <= 5; ++i) {
      promos.push_back(Json{{"title", "Offer " + std::to_string(i)},
                            {"giver", "Fixture giver"},
                            {"blurb", "A <b>free</b> trial"},
                            {"claim_url", "https://claims.example/" + std::to_string(i)}});
    }
    return promos;
  };
  auto core = std::make_shared<kavzeledge::StudioCore>(std::move(sources));

  kavzeledge::StudioServeOptions options;
  options.port = 0;
  options.session_token = token;
  options.edge = edge;
  auto server = kavzeledge::serve(core, options);
  std::cout << zeledge::dumps(Json{{"ready", server->base_url() + "/desktop-session?token=" + token}}) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    try {
      if (command == "pid") {
        auto pid = edge->child_pid();
        std::cout << zeledge::dumps(Json{{"pid", pid ? Json(static_cast<long long>(*pid)) : Json()}}) << std::endl;
      } else if (command == "sample") {
        std::string id;
        std::string number;
        words >> id >> number;
        std::cout << zeledge::dumps(sample_request(*edge, id, number)) << std::endl;
      } else {
        std::cout << zeledge::dumps(Json{{"error", "unknown command"}}) << std::endl;
      }
    } catch (const std::exception& e) {
      std::cout << zeledge::dumps(Json{{"error", e.what()}}) << std::endl;
    }
  }
  server->stop();
  edge->close();
  return 0;
}
