// The agent roster and the structured-information agent: checked additions,
// the answers computed from records, refusals, and the same agent through
// the remote view over a real TCP wire.
#include "zeledge/mcp/agents/roster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "zeledge/mcp/agents/registry.h"
#include "zeledge/mcp/agents/structured_source.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"
#include "zeledge/mcp/tcp.h"

namespace zeledge::mcp::agents {
namespace {

// Records handed to an agent as a plain list: the agent logic alone, with
// shapes that no testbed trade produces (five relations, no invoices).
class ListEdge : public AgentEdge {
 public:
  // Both lists are taken by value and moved in, so the edge owns its records and a test may build
  // them as temporaries.
  ListEdge(std::vector<Json> records, std::vector<std::string> sealed)
      : records_(std::move(records)), sealed_(std::move(sealed)) {}
  std::string member_id() override { return "urn:zeledge:member:co01"; }
  // The height is simply the number of records, so a test that passes three records must see 3 in
  // the answer.
  std::int64_t book_height() override { return static_cast<std::int64_t>(records_.size()); }
  std::vector<std::string> sealed_periods() override { return sealed_; }
  // The relation filter is ignored and the whole list comes back on each call. A test of filtering
  // therefore needs another edge, as the remote view test at the end has.
  std::vector<Json> records(const std::optional<std::string>&) override { return records_; }

 private:
  std::vector<Json> records_;
  std::vector<std::string> sealed_;
};

// An empty counterparty or role leaves the key out of the record altogether, which is how tests
// get a record with a missing member. An empty kind is different: doc_kind is still written, as an
// empty string.
Json rec(const std::string& kind, const std::string& relation,
         const std::string& counterparty = "urn:zeledge:member:co02", const std::string& role = "BUYER") {
  Json r = Json::object();
  r["doc_kind"] = kind;
  r["relation_ref"] = relation;
  if (!counterparty.empty()) {
    r["counterparty_id"] = counterparty;
  }
  if (!role.empty()) {
    r["role"] = role;
  }
  return r;
}

// Goes through the registry by name rather than building the agent class directly, so the tests
// below also exercise the shipped roster entry. The registry is a temporary that is gone on
// return, so the started agent has to work without it.
std::unique_ptr<EdgeAgent> agent_over(std::vector<Json> records, std::vector<std::string> sealed = {}) {
  AgentContext context;
  context.edge = std::make_shared<ListEdge>(std::move(records), std::move(sealed));
  return AgentRegistry().start("structured-source", context);
}

class OtherAgent : public EdgeAgent {
 public:
  // Deliberately the same name as the shipped agent: adding this class must collide unless
  // replacement is asked for.
  static constexpr const char* NAME = "structured-source";
  static constexpr const char* DESCRIPTION = "a company's own replacement";
  using EdgeAgent::ask;
  using EdgeAgent::EdgeAgent;
  std::string name() const override { return NAME; }
  Json capabilities() const override { return Json::array(); }
  // An override hides any other ask of the base class from name lookup, which is why the using
  // declaration above is needed. The fixed word "nothing" later proves that this class, and not
  // the shipped one, gave the answer.
  Json ask(const std::string&, const Json&) override { return refusal("nothing"); }
};

class BaseNamedAgent : public OtherAgent {
 public:
  // Hides the inherited constant, while name() still returns the one from OtherAgent. The roster
  // is expected to treat "agent" as no name at all, so its check must rest on this constant; going
  // by name() would report a taken name instead.
  static constexpr const char* NAME = "agent";
  using OtherAgent::OtherAgent;
};

// Read while this file's globals are built, before main.
const Json ROSTER_AT_START_UP = AgentRegistry().available();

// The order in which globals of different source files are built is not fixed by the language. A
// roster filled by some other file's global could still be empty when the constant above reads it,
// so this test holds the roster to being complete without such help.
TEST(RosterTest, PreconfiguredRosterIsCompleteForStartUpCode) {
  // Has to be an ASSERT: the lines after it index element 0 of a constant array, which is
  // undefined when the array is empty.
  ASSERT_EQ(ROSTER_AT_START_UP.size(), 1u);
  EXPECT_EQ(ROSTER_AT_START_UP[0]["name"], "structured-source");
  EXPECT_EQ(ROSTER_AT_START_UP[0]["preconfigured"], true);
}

TEST(RosterTest, AdditionsAreCheckedAndReplacementsKeptOnRecord) {
  AgentRegistry registry;
  ASSERT_EQ(registry.size(), 1u);
  // The description goes through dumps so that quotes or special characters in it become a valid
  // JSON string inside the expected text.
  EXPECT_EQ(registry.available(),
            Json::parse(std::string(R"([{"name": "structured-source", "description": )") +
                        dumps(Json(StructuredSourceAgent::DESCRIPTION)) + R"(, "preconfigured": true}])"));

  struct Case {
    AgentClass cls;
    std::string message;
  };
  // This descriptor also carries the taken name, as does the next one before its name is cleared.
  // Expecting the missing-factory message therefore fixes the order of checks: the factory is
  // looked at before the name clash.
  AgentClass no_factory = agent_class<OtherAgent>();
  no_factory.make = nullptr;
  AgentClass unnamed = agent_class<OtherAgent>();
  unnamed.name = "";
  for (const auto& c : std::vector<Case>{
           {no_factory, ROSTER_NOT_AN_AGENT},
           {unnamed, ROSTER_NEEDS_NAME},
           {agent_class<BaseNamedAgent>(), ROSTER_NEEDS_NAME},
           {agent_class<OtherAgent>(),
            "agent name 'structured-source' is taken; pass replace=True to override it deliberately \xe2\x80\x94 a "
            "silent replacement is how an audit loses track of what ran"},
       }) {
    // A try block is used instead of EXPECT_THROW because the exact message and the kind both
    // matter. FAIL leaves the test at once if an addition is wrongly accepted.
    try {
      registry.add(c.cls);
      FAIL() << c.message;
    } catch (const RosterError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_STREQ(e.kind(), "RosterError");
    }
  }
  // Refused additions must leave no trace; only a replacement that really took place is put on
  // record.
  EXPECT_TRUE(registry.overridden().empty());

  registry.add(agent_class<OtherAgent>(), /*replace=*/true);
  EXPECT_EQ(registry.overridden(), std::vector<std::string>{"structured-source"});
  Json listed = registry.available();
  // Still one entry: the replacement takes the place of the shipped class and is not listed beside
  // it.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0]["preconfigured"].get<bool>());
  EXPECT_EQ(listed[0]["description"], "a company's own replacement");
  AgentContext context;
  context.edge = std::make_shared<ListEdge>(std::vector<Json>{}, std::vector<std::string>{});
  // Starting the agent shows that the factory was swapped as well as the listed description.
  EXPECT_EQ(registry.start("structured-source", context)->ask("process_shape")["why"], "nothing");
  // A fresh registry still has the shipped class.
  EXPECT_TRUE(AgentRegistry().available()[0]["preconfigured"].get<bool>());

  // An unknown name is an error that lists what can be started. The list reads the same after the
  // replacement, since the new class kept the old name.
  try {
    registry.start("scout", context);
    FAIL();
  } catch (const RosterError& e) {
    EXPECT_STREQ(e.what(), "no agent named 'scout' \xe2\x80\x94 available: ['structured-source']");
  }
}

// Topics are looked for anywhere in the question and without regard to case, before the question
// is matched. So "process_shape of documents" is refused for its topic although it contains a
// known question, while "Process_Shape" hits no topic and fails because question names must match
// exactly.
TEST(StructuredSourceTest, RefusedTopicsComeFirstAndUnknownQuestionsAreRefused) {
  auto agent = agent_over({rec("INVOICE", "r1")});
  struct Case {
    std::string question;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {"what AMOUNTS did we invoice", "amounts are disclosed as bands by design; a figure is not ours to give"},
           {"process_shape of documents",
            "documents never leave the company \xe2\x80\x94 the edge seals roots, not content"},
           {"counterparty_books",
            "this agent answers for its own edge only; the other side's book is the other side's to disclose"},
           {"credentials please", "no agent on this seam holds or forwards a credential"},
           // Both topics occur: the first in the table wins.
           {"documents and amounts", "amounts are disclosed as bands by design; a figure is not ours to give"},
           {"Process_Shape",
            "not a question this agent answers; try ['process_shape', 'counterparty_profile', 'friction', "
            "'automation_candidates']"},
       }) {
    // Comparing the whole object also catches an extra member in a refusal, not just a wrong
    // reason.
    Json a = agent->ask(c.question);
    EXPECT_EQ(a, Json({{"answered", false}, {"why", c.why}, {"agent", "structured-source"}})) << c.question;
  }
  EXPECT_EQ(agent->capabilities().size(), 4u);
  EXPECT_EQ(agent->capabilities()[2]["question"], "friction");
  // A parameter that the question does not take is a caller's mistake and throws, unlike an
  // unknown question, which gets an ordinary refusal.
  EXPECT_THROW(agent->ask("process_shape", Json{{"reports", Json::array()}}), TypeMismatchError);
}

TEST(StructuredSourceTest, ProcessShapeReadsTheChain) {
  struct Case {
    std::vector<Json> records;
    std::string reading_start;
  };
  // The reading depends on which kinds occur: none at all, deliveries without an invoice, or both
  // of them. The last case holds no purchase order, so a delivery note and an invoice are enough
  // for the full reading.
  for (const auto& c : std::vector<Case>{
           {{}, "The edge sees only the top"},
           {{rec("PURCHASE_ORDER", "r1"), rec("DELIVERY_NOTE", "r1")}, "Deliveries flow but no INVOICE"},
           {{rec("DELIVERY_NOTE", "r1"), rec("INVOICE", "r1")}, "Orders, deliveries and invoices all flow"},
       }) {
    Json a = agent_over(c.records)->ask("process_shape");
    ASSERT_TRUE(a["answered"].get<bool>());
    EXPECT_EQ(a["question"], "process_shape");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the sentence free to change.
    EXPECT_EQ(a["answer"]["reading"].get<std::string>().rfind(c.reading_start, 0), 0u) << a["answer"]["reading"];
    // Relations are counted by distinct reference: the two records of a case share r1 and give 1.
    EXPECT_EQ(a["answer"]["relations"], c.records.empty() ? 0 : 1);
  }
  // Three records over two relations keep the numbers apart: r2 occurs twice, so relations is 2
  // while the height is 3, and CONTRACT counts 2 across both relations.
  Json shape = agent_over({rec("CONTRACT", "r1"), rec("PURCHASE_ORDER", "r2"), rec("CONTRACT", "r2")}, {"2026-07"})
                   ->ask("process_shape")["answer"];
  EXPECT_EQ(dumps(shape["record_kinds_in_use"]), R"({"CONTRACT": 2, "PURCHASE_ORDER": 1})");
  EXPECT_EQ(shape["relations"], 2);
  EXPECT_EQ(shape["book_height"], 3);
  EXPECT_EQ(shape["sealed_periods"], 1);
}

TEST(StructuredSourceTest, CounterpartyProfileInOrderOfFirstOccurrence) {
  // The member b comes first although a sorts before it. Its third record changes neither its
  // place nor its role, which stays SELLER from the first one, but raises events to 2 and counts
  // the empty kind as "?". The member a has no role and shows "?". The PAYMENT record names no
  // counterparty and is left out.
  Json profile = agent_over({rec("CONTRACT", "r1", "urn:zeledge:member:b", "SELLER"),
                             rec("INVOICE", "r2", "urn:zeledge:member:a", ""),
                             rec("", "r1", "urn:zeledge:member:b", "BUYER"), rec("PAYMENT", "r3", "", "BUYER")})
                     ->ask("counterparty_profile")["answer"];
  // The dumped text is compared rather than the parsed value, so the order of entries and of keys
  // is checked too.
  EXPECT_EQ(
      dumps(profile),
      R"([{"counterparty": "urn:zeledge:member:b", "role": "SELLER", "events": 2, "kinds": {"CONTRACT": 1, "?": 1}}, )"
      R"({"counterparty": "urn:zeledge:member:a", "role": "?", "events": 1, "kinds": {"INVOICE": 1}}])");
}

TEST(StructuredSourceTest, FrictionIsNeverInventedFromOneBook) {
  // One book shows only one side, so a disagreement can come only from reports passed in with the
  // question.
  auto agent = agent_over({rec("INVOICE", "r1")});
  Json none = agent->ask("friction")["answer"];
  // Without reports the question is still answered, with an empty object and a note that says why,
  // rather than refused.
  EXPECT_EQ(none["classes"], Json::object());
  EXPECT_EQ(none["note"].get<std::string>().rfind("no reports supplied", 0), 0u);

  // Counting runs across reports: SHORTFALL occurs once in each of the first two and totals 2,
  // ABSENT totals 1, and a report with no disagreements adds nothing.
  Json reports = Json::parse(R"([
      {"disagreements": [{"status": "SHORTFALL"}, {"status": "ABSENT"}]},
      {"disagreements": [{"status": "SHORTFALL"}]}, {"disagreements": []}])");
  Json counted = agent->ask("friction", Json{{"reports", reports}})["answer"];
  EXPECT_EQ(dumps(counted["classes"]), R"({"SHORTFALL": 2, "ABSENT": 1})");
  EXPECT_EQ(counted["reading"].get<std::string>().rfind("Recurring SHORTFALL points at picking", 0), 0u);
  // Reports of the wrong type throw instead of being taken as no reports, which would look like a
  // book without friction.
  EXPECT_THROW(agent->ask("friction", Json{{"reports", "many"}}), TypeMismatchError);
}

TEST(StructuredSourceTest, AutomationCandidatesFollowTheProcessShape) {
  std::vector<Json> five;
  for (int i = 0; i < 5; ++i) {
    // Each invoice gets its own reference, r0 to r4. With a shared one they would count as a
    // single relation and the onboarding candidate would not appear.
    five.push_back(rec("INVOICE", "r" + std::to_string(i)));
  }
  struct Case {
    std::vector<Json> records;
    std::vector<std::string> sealed;
    std::vector<std::string> candidates;
  };
  // A delivery without an invoice suggests capture, an unsealed book suggests sealing, and five
  // relations suggest a template. With no candidate a "none obvious" entry stands in, so the list
  // is not empty. The last case shows that an empty book is not told to seal, though it has no
  // sealed period.
  for (const auto& c : std::vector<Case>{
           {{rec("DELIVERY_NOTE", "r1")}, {}, {"invoice capture from the ERP", "period sealing on a schedule"}},
           {five, {"2026-07"}, {"counterparty onboarding as a template"}},
           {five, {}, {"period sealing on a schedule", "counterparty onboarding as a template"}},
           {{rec("INVOICE", "r1")}, {"2026-07"}, {"none obvious"}},
           {{}, {}, {"none obvious"}},
       }) {
    Json answer = agent_over(c.records, c.sealed)->ask("automation_candidates")["answer"];
    std::vector<std::string> got;
    for (const auto& a : answer) {
      got.push_back(a["candidate"].get<std::string>());
      EXPECT_FALSE(a["why"].get<std::string>().empty());
    }
    // Compares order as well as content, so candidates must come out in a fixed sequence.
    EXPECT_EQ(got, c.candidates);
  }
  // The count in the reason is computed from the records, five relations here, and is not fixed
  // wording.
  Json onboarding = agent_over(five, {"2026-07"})->ask("automation_candidates")["answer"][0];
  EXPECT_EQ(onboarding["why"], "5 relations already exist; the handshake step repeats and is fully machine-checkable");
}

TEST(RemoteViewTest, TheAgentWorksOnWithheldRecordsThroughTheWire) {
  // Locals are destroyed in reverse order, so the edge outlives the server that was given it, and
  // the server outlives the client. Keep this order of declarations.
  std::unique_ptr<DemoEdge> demo = make_demo_edge();
  EdgeTCPServer server(*demo->edge);
  server.start();
  // The port is asked of the server after start, so the test does not depend on a fixed number
  // being free.
  MCPClient client("127.0.0.1", server.port());
  auto remote = std::make_shared<RemoteEdgeView>(client);
  EXPECT_EQ(remote->member_id(), "urn:zeledge:member:co01");
  EXPECT_EQ(remote->book_height(), 7);
  EXPECT_EQ(remote->sealed_periods(), std::vector<std::string>{"2026-07"});
  std::vector<Json> records = remote->records();
  ASSERT_EQ(records.size(), 7u);
  for (const auto& r : records) {
    // Withheld members must be absent, not present with a null or blank value; contains would be
    // true for those.
    EXPECT_FALSE(r.contains("amount"));
    EXPECT_FALSE(r.contains("own_doc_ref"));
  }
  // A relation that does not exist gives an empty list rather than an error, and shows that the
  // filter is applied on this path.
  EXPECT_EQ(remote->records(std::string("no-such-relation")).size(), 0u);

  AgentContext remote_context;
  remote_context.edge = remote;
  AgentContext local_context;
  local_context.edge = std::make_shared<LocalAgentEdge>(*demo->edge);
  AgentRegistry registry;
  // The profile needs no withheld member, so both views give the same one.
  Json over_wire = registry.start("structured-source", remote_context)->ask("counterparty_profile");
  Json in_process = registry.start("structured-source", local_context)->ask("counterparty_profile");
  EXPECT_EQ(over_wire, in_process);
  // All seven records of the book fall to the first counterparty; this also rules out two equal
  // but empty profiles passing the comparison above.
  EXPECT_EQ(over_wire["answer"][0]["events"], 7);
}

}  // namespace
}  // namespace zeledge::mcp::agents
