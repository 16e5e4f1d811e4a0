// Serves the Studio's pages over a fixture data directory on 127.0.0.1 for
// the browser tests, with the Content-Security-Policy the Studio's pages are
// written for: no script but the promotion strip's, by its hash.
//
//   studio_pages_server --data DIR [--fixture full|empty] [--accounting URL]
//                       [--company-work]
//
// Prints {"port": N, "public_key": HEX} once it listens (the key is the
// device key the accounting reads are signed with, for the fake service to
// register) and serves until its standard input closes.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kavzeledge/accounting.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_pages.h"
#include "platform/http.h"
#include "platform/web.h"
#include "support/studio_fixture.h"

namespace {

using platform::http::ServerRequest;
using platform::http::ServerResponse;
using zeledge::Json;

// Every route returns its page through here, so none goes out without the policy. Status 200 is
// fixed, since a page tells of an absent or failing source in its own text.
ServerResponse html(std::string body) {
  ServerResponse r{200, std::move(body), "text/html; charset=utf-8", {}};
  // What no directive names falls back to default-src 'none' and is blocked. Inline styles are let
  // in because the pages carry their own style element; frames must be https, the same rule
  // frame_url applies to a page's addresses.
  r.headers.push_back(
      {"Content-Security-Policy", "default-src 'none'; script-src " + kavzeledge::promo_script_csp_source() +
                                      "; style-src 'unsafe-inline'; img-src data:; media-src https:; frame-src https:; "
                                      "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"});
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data;
  std::string fixture = "full";
  std::string accounting_url;
  bool company_work = false;
  // An option that takes a value matches only if another argument follows, so a trailing "--data"
  // drops to the usage branch and exits with 2. A repeated option keeps its last value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else if (args[i] == "--fixture" && i + 1 < args.size()) {
      fixture = args[++i];
    } else if (args[i] == "--accounting" && i + 1 < args.size()) {
      accounting_url = args[++i];
    } else if (args[i] == "--company-work") {
      company_work = true;
    } else {
      std::cerr << "usage: studio_pages_server --data DIR [--fixture full|empty] [--accounting URL]\n";
      return 2;
    }
  }
  if (data.empty()) {
    std::cerr << "--data is required\n";
    return 2;
  }
  std::filesystem::create_directories(data);
  // Only the exact word "empty" picks the empty sources; any other value gets the full fixture.
  kavzeledge::StudioSources sources =
      fixture == "empty" ? testsupport::empty_sources(data) : testsupport::full_sources(data);
  std::string public_key;
  // Without --accounting the fixture's sources stay as they are and the key is printed as an empty
  // string.
  if (!accounting_url.empty()) {
    auto wallet = kavzeledge::HackathonClient::open(data);
    public_key = wallet->public_key();
    // The receipt has to name the same member and public key as the wallet handed to the client
    // below, or the bound device and the signing device would differ.
    testsupport::write_json(
        std::filesystem::path(data) / "chamber-device-bind.json",
        {{"member_id", testsupport::STUDIO_MEMBER},
         {"device_ref", "dev-" + testsupport::hex_of('1', 20)},
         {"decision_ref", "dec-" + testsupport::hex_of('2', 20)},
         {"edge_id", "edge-1"},
         {"state", "BOUND"},
         {"device_doc", {{"member_id", testsupport::STUDIO_MEMBER}, {"device_pub_hex", public_key}}}});
    auto client = std::make_shared<kavzeledge::AccountingClient>(wallet, testsupport::STUDIO_MEMBER, accounting_url);
    sources.accounting = client;
    // The lambda holds its own shared pointer, so the badge and the account page use one client,
    // which lives as long as either source does.
    sources.vortan_balance = [client] { return client->balance(); };
  }
  // The core takes the sources over, so each override has to come before this line.
  kavzeledge::StudioCore core(std::move(sources));

  platform::http::Server server;
  // The handlers hold references to locals of main. The core is declared before the server and so
  // is destroyed after it.
  server.route("GET", "/", [&](const ServerRequest&) { return html(kavzeledge::render_index(core, company_work)); });
  server.route("GET", "/home", [&](const ServerRequest&) { return html(kavzeledge::render_home(core)); });
  server.route("GET", "/accounting", [&](const ServerRequest& r) {
    return html(kavzeledge::render_accounting(core, r.query_value("txn_id").value_or("")));
  });
  server.route("GET", "/book", [&](const ServerRequest&) { return html(kavzeledge::render_book(core)); });
  server.route("GET", "/rail", [&](const ServerRequest&) { return html(kavzeledge::render_rail(core)); });
  server.route("GET", "/wallet", [&](const ServerRequest&) { return html(kavzeledge::render_wallet(core)); });
  server.route("GET", "/propagation", [&](const ServerRequest&) { return html(kavzeledge::render_propagation(core)); });
  server.route("POST", "/ask", [&](const ServerRequest& r) {
    std::string agent;
    std::string question;
    for (const auto& [name, value] : platform::web::decode_form(r.body)) {
      // The first non-empty value of each field wins: "agent=&agent=faq" asks faq. A missing field
      // reaches the core as an empty string.
      if (name == "agent" && agent.empty()) {
        agent = value;
      } else if (name == "question" && question.empty()) {
        question = value;
      }
    }
    return html(kavzeledge::render_answer(core.ask(agent, question)));
  });
  // Port 0 lets the system choose a free port, so parallel runs don't collide; start returns the
  // one chosen.
  int port = server.start("127.0.0.1", 0);
  // std::endl flushes, which matters when a test reads this line through a pipe and waits for it
  // before connecting.
  std::cout << Json{{"port", port}, {"public_key", public_key}}.dump() << std::endl;
  std::string ignored;
  // Input is read and dropped; end of file ends the loop, also when the parent process dies and
  // its end of the pipe closes.
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  return 0;
}
