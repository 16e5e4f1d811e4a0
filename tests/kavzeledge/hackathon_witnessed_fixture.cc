// The Studio of an edge whose hackathon deal is witnessed, for the browser
// tests: two real hackathon clients and a coordinator in this process whose
// rail gate and door are fakes (the coordinator program has neither), the
// first client's Studio served with its hackathon screen and a dispute desk
// on the given Vudarir. Prints {"ready": URL, "deal_id": ID} and serves
// until standard input ends.
// Usage: hackathon_witnessed_fixture --vudarir URL --token TOKEN
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavzeledge/dispute_desk.h"
#include "kavzeledge/hackathon_screen.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_server.h"
#include "platform/file.h"
#include "support/witnessed_deal.h"
#include "zeledge/json.h"

using zeledge::Json;

int main(int argc, char** argv) {
  std::string vudarir;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vudarir") {
      vudarir = argv[i + 1];
    } else if (flag == "--token") {
      token = argv[i + 1];
    }
  }
  if (vudarir.empty() || token.empty()) {
    std::cerr << "usage: hackathon_witnessed_fixture --vudarir URL --token TOKEN\n";
    return 2;
  }
  // A description with markup: the card must show it as text.
  testsupport::WitnessedDeal deal("<script>window.__injected = true</script>200 cups");
  platform::write_atomic(deal.a->directory() + "/" + kavzeledge::CHAMBER_CONFIG_FILE,
                         Json{{"chamber_url", vudarir}}.dump());

  kavzeledge::StudioSources sources;
  sources.member_label = deal.member_a;
  auto core = std::make_shared<kavzeledge::StudioCore>(std::move(sources));
  kavzeledge::StudioServeOptions options;
  options.port = 0;
  options.session_token = token;
  options.hackathon = deal.a;
  options.hackathon_screen = [client = deal.a](kavzeledge::HackathonClient&, const std::string& message) {
    return kavzeledge::hackathon_page(client, message);
  };
  auto server = kavzeledge::serve(core, options);
  std::cout << zeledge::dumps(
                   Json{{"ready", server->base_url() + "/desktop-session?token=" + token}, {"deal_id", deal.deal_id}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  return 0;
}
