// The owner screen over real clients: before activation, with a witnessed
// deal and a desk whose Vudarir is a fake, and with either upstream down.
#include "kavzeledge/hackathon_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "kavzeledge/dispute_desk.h"
#include "kavzeledge/hackathon_actions.h"
#include "platform/file.h"
#include "support/python_service.h"
#include "support/temp_dir.h"
#include "support/witnessed_deal.h"

namespace {

using kavzeledge::hackathon_page;
using testsupport::TempDir;
using zeledge::Json;

// Checks the markup that hackathon_page builds and the results that run_hackathon_action returns.
// The page tests put a client into a state, render it and search the whole page for exact
// fragments, so what is absent counts as much as what is present. The action test is one sequence
// whose later steps need the earlier ones: the created join code, the joined deal, the digest of
// its proposal and finally the chamber file. That file, written into the client's directory,
// decides whether the dispute parts appear and whether a dispute can be opened.
bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// Writes into the directory of a client that is already open. The action test uses one client
// before and after this call and gets a refusal first and a dispute later, so the setting has to
// be looked up per call, not kept from open().
void write_chamber_config(const kavzeledge::HackathonClient& client, const std::string& url) {
  platform::write_atomic(client.directory() + "/" + kavzeledge::CHAMBER_CONFIG_FILE, Json{{"chamber_url", url}}.dump());
}

TEST(HackathonScreen, BeforeActivationOnlyTheActivationForm) {
  TempDir dir;
  auto client = kavzeledge::HackathonClient::open(dir.path());
  // With the chamber configured, the missing dispute sections below can only come from the missing
  // activation.
  write_chamber_config(*client, "http://127.0.0.1:9");
  // The message holds markup on purpose: it must come back as escaped text inside the status
  // element.
  std::string page = hackathon_page(client, "<b>hello</b>");
  EXPECT_TRUE(has(page, "<title>Live hackathon handshake · KAV Studio</title>"));
  EXPECT_TRUE(has(page, "<h1>Live two-edge handshake</h1>"));
  EXPECT_TRUE(has(page, "<div class=\"message\" role=\"status\">&lt;b&gt;hello&lt;/b&gt;</div>"));
  EXPECT_TRUE(has(page, "action=\"/hackathon/activate\""));
  EXPECT_TRUE(has(page, "autocomplete=\"one-time-code\""));
  for (const char* later : {"Start a deal", "Join a deal", "My deals", "Vudarir requests", "My disputes"}) {
    EXPECT_FALSE(has(page, later)) << later;
  }
  // The activation section is the last thing below the frame.
  EXPECT_EQ(page.find("</section>"), page.rfind("</section>"));
}

TEST(HackathonScreen, AWitnessedDealWithADeskAndBothUpstreamsDown) {
  // The description is hostile only to a page: the coordinator takes it as plain text, and the
  // escaping has to happen when the screen is rendered.
  testsupport::WitnessedDeal deal("<script>alert(1)</script> cups");
  TempDir work;
  // Held by pointer so that reset() can stop the fake in the middle of the test while the deal and
  // the work directory live on.
  auto vudarir = std::make_unique<testsupport::PythonService>("fake_vudarir.py",
                                                              std::vector<std::string>{"--workdir", work.path()});
  write_chamber_config(*deal.a, vudarir->base_url());
  // Filed by the other member against the shared deal, so for deal.a this is a request to answer
  // and not a dispute of its own.
  Json request = {{"case_id", "case-7"},
                  {"revision", 2},
                  {"deal_id", deal.deal_id},
                  {"filed_by", deal.member_b},
                  {"claim", "<img src=x onerror=alert(1)>"},
                  {"requested", "proof of delivery"}};
  // The deal id would climb out of the documents directory if it were joined to a path. The entry
  // also lacks filed_by and requested, so the page must cope with missing fields and still show
  // the case.
  Json foreign = {{"case_id", "case-8"}, {"revision", 1}, {"deal_id", "../escape"}, {"claim", "x"}};
  vudarir->control("/control/set", {{"inbox", {request, foreign}}});
  auto desk = kavzeledge::DisputeDesk::from_client(deal.a);
  // The desk itself names the folder, so the file lies where the page looks for documents of this
  // deal.
  platform::write_atomic(desk->document_folder(deal.deal_id) + "/proof.pdf", "%PDF");
  // A second offer nobody joined yet.
  deal.a->create_offer("solo", "1", "EUR");

  std::string page = hackathon_page(deal.a);
  EXPECT_TRUE(has(page, "<b>Alpha GmbH</b> <code>urn:zeledge:member:alpha</code>"));
  EXPECT_TRUE(has(page, "<h3>&lt;script&gt;alert(1)&lt;/script&gt; cups</h3>"));
  // These two checks cover the whole page, so the screen may not use a script or image element of
  // its own either.
  EXPECT_FALSE(has(page, "<script>"));
  EXPECT_FALSE(has(page, "<img"));
  EXPECT_TRUE(has(page,
                  "Status: <b>CONFIRMED</b> · confirmations: 2/2 · parties: urn:zeledge:member:alpha · "
                  "urn:zeledge:member:beta"));
  EXPECT_TRUE(has(page, "Rail: WITNESSED"));
  // Comes from the "solo" offer, the one deal here with a single party.
  EXPECT_TRUE(has(page, "parties: waiting for second edge"));
  EXPECT_TRUE(has(page, "Join code: <code>"));
  // Confirmed already: no confirm button, the dispute form instead.
  EXPECT_FALSE(has(page, "Confirm this exact deal"));
  // The button check just above also covers the "solo" offer, which has nobody to confirm with
  // yet.
  EXPECT_TRUE(has(page, "action=\"/hackathon/dispute\""));
  EXPECT_TRUE(has(page, "<h3>Documentation requested · case-7</h3>"));
  EXPECT_TRUE(has(page, "<blockquote>&lt;img src=x onerror=alert(1)&gt;</blockquote>"));
  EXPECT_TRUE(has(page, "They go with your answer: proof.pdf</p>"));
  EXPECT_TRUE(has(page, "<h3>Documentation requested · case-8</h3>"));
  EXPECT_FALSE(has(page, "escape/documents")) << "a request for a deal id that is not plain has no folder";
  EXPECT_TRUE(has(page, "<h2>My disputes</h2><p>None.</p>"));

  // The Vudarir down: one "Vudarir" section; the coordinator down: the
  // message, and no deal is claimed.
  vudarir.reset();
  deal.service->stop();
  // The same client is rendered again, so nothing remembered from the first page may stand in for
  // the lost upstreams.
  page = hackathon_page(deal.a);
  EXPECT_TRUE(has(page, "<section><h2>Vudarir</h2><p>The Vudarir is not reachable right now.</p></section>"));
  EXPECT_FALSE(has(page, "Vudarir requests"));
  EXPECT_TRUE(has(page, kavzeledge::HACKATHON_UNREACHABLE_MESSAGE));
  // An unreachable coordinator is not an empty list: the page must not tell the owner that there
  // are no deals.
  EXPECT_FALSE(has(page, "No deals yet."));
  EXPECT_FALSE(has(page, "<article>"));
}

TEST(HackathonScreen, ADealTheDeviceCanConfirmCarriesTheDigestItShows) {
  testsupport::WitnessedDeal deal;
  // The deal made by the fixture is already confirmed, so a fresh offer is needed that both
  // members have joined and nobody has signed.
  Json offer = deal.a->create_offer("tea", "3.00", "EUR");
  deal.b->join_offer(offer.at("join_code").get<std::string>());
  std::string page = hackathon_page(deal.b);
  Json view = deal.b->deal(offer.at("deal_id").get<std::string>());
  EXPECT_TRUE(has(page, "Confirm this exact deal"));
  // The expected digest is computed from the proposal the coordinator returns, so the hidden field
  // is tied to the exact terms that deal.b would sign.
  EXPECT_TRUE(has(page, "name=\"proposal_sha256\" value=\"" + kavzeledge::proposal_sha256(view.at("proposal")) + "\""));
  EXPECT_FALSE(has(page, "Join code:")) << "only the creator sees the code";
  EXPECT_FALSE(has(page, "My disputes")) << "no desk without a Vudarir configuration";
}

TEST(HackathonActions, EachActionGivesItsMessageOrItsRefusal) {
  using Outcome = kavzeledge::HackathonActionResult::Outcome;
  testsupport::WitnessedDeal deal;
  auto run = [](const std::shared_ptr<kavzeledge::HackathonClient>& client, const std::string& path,
                const kavzeledge::FormFields& form) { return kavzeledge::run_hackathon_action(client, path, form); };

  TempDir fresh;
  auto c = kavzeledge::HackathonClient::open(fresh.path(), {.base_url = deal.base, .ca_file = {}});
  auto activated = run(c, "/hackathon/activate",
                       {{"code", deal.store->issue_code("urn:zeledge:member:gamma", "Gamma", "team", "")},
                        {"device_name", "Gamma laptop"}});
  EXPECT_EQ(activated.message, "This edge is activated.");
  auto wrong = run(c, "/hackathon/activate", {{"code", "WRONG"}});
  EXPECT_EQ(wrong.outcome, Outcome::refused);
  // rfind with position 0 looks at the start only, which makes this a prefix check. The code
  // behind the prefix is left open.
  EXPECT_EQ(wrong.message.rfind("Could not complete this action: ", 0), 0u) << wrong.message;

  auto created = run(deal.a, "/hackathon/create", {{"description", "tea"}, {"amount", "3"}, {"currency", "eur"}});
  // Stops here on failure, because the substr below needs the success message to be at least as
  // long as its prefix.
  ASSERT_EQ(created.outcome, Outcome::done) << created.message;
  // Cuts twelve characters behind the fixed prefix. The next check rebuilds the full sentence, so
  // a code of another length would fail there.
  std::string code = created.message.substr(std::string("Deal created. Give join code ").size(), 12);
  EXPECT_EQ(created.message, "Deal created. Give join code " + code + " to the second laptop.");
  EXPECT_EQ(run(deal.b, "/hackathon/join", {{"join_code", code}}).message,
            "Joined. Both laptops must now confirm the exact deal.");
  std::string deal_id = deal.b->deals().at(0).at("deal_id");
  // The digest has the right length and alphabet but belongs to no proposal, so the refusal is
  // about changed terms and not about the format.
  auto changed = run(deal.b, "/hackathon/confirm", {{"deal_id", deal_id}, {"proposal_sha256", std::string(64, 'a')}});
  EXPECT_EQ(changed.outcome, Outcome::refused);
  EXPECT_EQ(changed.message, "Could not complete this action: PROPOSAL_CHANGED");
  std::string digest = kavzeledge::proposal_sha256(deal.b->deal(deal_id).at("proposal"));
  EXPECT_EQ(run(deal.b, "/hackathon/confirm", {{"deal_id", deal_id}, {"proposal_sha256", digest}}).message,
            "Your signature is recorded. Refresh until the second signature and rail receipt arrive.");

  EXPECT_EQ(run(deal.a, "/hackathon/nope", {}).message, "Could not complete this action: UNKNOWN_ACTION");
  // Must run before the chamber file is written further down; afterwards the same action opens a
  // dispute.
  EXPECT_EQ(run(deal.a, "/hackathon/dispute", {{"deal_id", deal.deal_id}, {"claim", "x"}}).message,
            "Could not complete this action: CHAMBER_NOT_CONFIGURED");
  // "x" here and "1.5" below are not whole numbers. No chamber is configured yet, and still the
  // outcome is invalid, so the form is judged before the configuration.
  EXPECT_EQ(run(deal.a, "/hackathon/hand-in", {{"case_id", "c"}, {"revision", "x"}}).outcome, Outcome::invalid);
  EXPECT_EQ(run(deal.a, "/hackathon/refuse", {{"case_id", "c"}, {"revision", "1.5"}}).outcome, Outcome::invalid);

  TempDir work;
  testsupport::PythonService vudarir("fake_vudarir.py", {"--workdir", work.path()});
  write_chamber_config(*deal.a, vudarir.base_url());
  EXPECT_EQ(run(deal.a, "/hackathon/dispute", {{"deal_id", deal.deal_id}, {"claim", "late"}}).message,
            "Dispute opened: case-1. The Vudarir now asks the other party for its record.");
  EXPECT_EQ(run(deal.a, "/hackathon/hand-in", {{"case_id", "case-2"}, {"deal_id", deal.deal_id}}).message,
            "Your record of the deal is handed in to the Vudarir.");
  // Read straight after the hand-in: back() is the latest request, and the refusal below would add
  // its own with revision 2.
  EXPECT_EQ(vudarir.log().back().at("body").at("revision"), 0) << "an empty revision counts 0";
  EXPECT_EQ(run(deal.a, "/hackathon/refuse", {{"case_id", "case-3"}, {"revision", "2"}, {"reason", "no"}}).message,
            "Your refusal is recorded by the Vudarir as a refusal.");
  EXPECT_EQ(run(deal.a, "/hackathon/decision", {{"case_id", "case-1"}}).message,
            "Could not complete this action: NO_PINNED_REVIEWER_KEYS");
}

}  // namespace
