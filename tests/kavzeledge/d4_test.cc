/*
 * Follows a sealed contract from the edge that records it to the custody that keeps its obligation
 * and proof. SealedEdge produces real disclosures and frame contexts; original_submission derives
 * a request from such a pair, and D4Custody stores the pair as a pending job, fetches a proof
 * through a callback, and has a verifier accept or reject the package. The tests change one
 * coordinate, callback result or stored row at a time and compare the exact refusal text. Several
 * close a custody and open its file again, because opening replays the stored rows and checks
 * them.
 */
#include "kavzeledge/d4.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/edge_config.h"
#include "kavzeledge/rail.h"
#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"
#include "support/worker_requests.h"
#include "zeledge/canonical.h"
#include "zeledge/edge.h"
#include "zeledge/framesink.h"
#include "zeledge/grammar.h"
#include "zeledge/members.h"
#include "zeledge/wire.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;
using zeledge::Json;

const std::string OWN = testsupport::WORKER_OWN;
const std::string BETA = testsupport::WORKER_BETA;
const Json AUTHORITY = Json::object({{"name", "test authority"}});

// An edge over a book in a temporary folder whose frame sink admits every
// frame in-process: real frames, real journals, no rail.
class SealedEdge {
 public:
  // The edge id and the epoch appear in the request lineage, which starts with fx.7.3 for the
  // default. Another id therefore gives another submission for the same snapshot.
  explicit SealedEdge(std::uint64_t edge_id = 7) {
    zeledge::FrameSession session;
    session.edge_id = edge_id;
    session.session_id = 9;
    session.epoch = 3;
    session.policy_profile_id = 1;
    session.key = std::string(32, 'k');
    // The callback outlives this constructor, so it holds its own copy of the key and not a
    // reference to the local session.
    const std::string key = session.key;
    // Stands in for the rail: it parses the frame with the session key and answers at once with a
    // receipt built from the frame's own header. Admissions are numbered from 1. The callback also
    // captures this, so a SealedEdge must stay where it was constructed.
    sink = std::make_shared<zeledge::FrameSink>(session, [this, key](std::string_view frame) {
      const auto parsed = zeledge::wire::parse_frame(frame, key);
      return std::optional<zeledge::AdmissionReceipt>(zeledge::AdmissionReceipt{
          static_cast<std::int64_t>(parsed.header().frame_seq()), ++admissions, parsed.header().payload_hash()});
    });
    // Both sides of the contract are registered, since add opens its relation from OWN to BETA.
    auto registry = std::make_shared<zeledge::MemberRegistry>();
    registry->register_member(zeledge::Member(OWN, "Own", "HR", "DUZI-ZOVOZO"));
    registry->register_member(zeledge::Member(BETA, "Beta", "HR", "DUZI-ZOVOZO"));
    zeledge::EdgeOptions options;
    options.book_path = dir.file("book.jsonl");
    options.sink = sink;
    edge = std::make_unique<zeledge::ZELedge>(
        OWN, registry, choose_adapter("DUZI-ZOVOZO", testsupport::worker_config(false)), options);
  }

  // Records and seals one contract and frames its snapshot; the event key.
  std::string add(const std::string& id) {
    // The steps build on one another: the relation is needed to record, the entry must exist
    // before the seal, and the flush comes last so that the snapshot's frame is admitted before a
    // test asks for its context. Every call seals the same month again, so a second contract leads
    // to a different snapshot.
    const Json request = testsupport::contract_import(id);
    const auto relation = edge->open_relation(id, BETA, "BUYER");
    const zeledge::Entry entry = edge->record(request["document"], relation);
    edge->seal("2026-07");
    sink->flush();
    return entry.event_key;
  }
  // Copies four members out of the full disclosure, the ones the custody is given here.
  Json disclosure(const std::string& key) {
    Json d = edge->disclose(key).to_json();
    return Json::object(
        {{"record", d["record"]}, {"record_hash", d["record_hash"]}, {"snapshot", d["snapshot"]}, {"path", d["path"]}});
  }
  // Finds the frame by the hash of the snapshot that the entry is disclosed under, which ties the
  // context to the matching disclosure.
  Json context(const std::string& key) { return sink->snapshot_context(edge->disclose(key).snapshot.snapshot_hash()); }

  // Members are destroyed in reverse order: the edge first, then the sink, and the folder with the
  // book last. The counter is declared before the sink whose callback increments it.
  TempDir dir;
  std::int64_t admissions = 0;
  std::shared_ptr<zeledge::FrameSink> sink;
  std::unique_ptr<zeledge::ZELedge> edge;
};

Json accept_all(const Json&, const Json&) {
  return Json::object({{"valid", true}});
}

// Returns the message of whatever standard exception f throws. If nothing is thrown, the marker
// text differs from the expected messages, so the comparison fails and says why.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(OriginalSubmission, DerivesFromTheFrameAndRefusesEveryOtherCoordinate) {
  SealedEdge e;
  const std::string first = e.add("C-1");
  const std::string second = e.add("C-2");
  const Json d = e.disclosure(first);
  const Json ctx = e.context(first);
  ASSERT_EQ(ctx["status"], "admitted");

  const Json request = original_submission(d, ctx);
  // The expected request is rebuilt from the frame bytes and not copied from the context's own
  // tags. For frame sequence 1 the lineage is fx.7.3.1, the request id is fx.7.3.1.0, and the
  // relation reference ends in the first 16 hex digits, or 8 bytes, of the payload hash.
  const std::string frame = platform::from_hex(ctx["frame_hex"].get<std::string>());
  const auto header = zeledge::wire::FrameHeader::parse(frame);
  const std::string lineage = "fx.7.3." + std::to_string(header.frame_seq());
  EXPECT_EQ(request,
            Json::object({{"edge_seal", ctx["snapshot_hash"]},
                          {"request_id", lineage + ".0"},
                          {"relation_ref", lineage + "." + platform::to_hex(header.payload_hash()).substr(0, 16)}}));

  struct Case {
    const char* name;
    std::function<void(Json& disclosure, Json& context)> change;
    std::string text;
  };
  // Comes from the same edge and session, so its values are well formed and really admitted. They
  // must still be refused, because they belong to another contract's snapshot.
  const Json other = e.context(second);
  const std::vector<Case> cases = {
      {"record changed", [](Json& dd, Json&) { dd["record"]["doc_date"] = "2026-07-21"; }, MSG_INVALID_DISCLOSURE},
      {"path cut",
       [](Json& dd, Json&) {
         dd["path"] = Json::array({Json::object({{"hash", std::string(64, '0')}, {"side", "L"}})});
       },
       MSG_INVALID_DISCLOSURE},
      {"other snapshot", [&](Json&, Json& c) { c["snapshot_hash"] = other["snapshot_hash"]; }, MSG_OTHER_SNAPSHOT},
      {"object seq moved", [](Json&, Json& c) { c["object_seq"] = c["object_seq"].get<std::int64_t>() + 1; },
       MSG_FRAME_COORDINATE},
      {"another frame", [&](Json&, Json& c) { c["frame_hex"] = other["frame_hex"]; }, MSG_FRAME_COORDINATE},
      {"no frame", [](Json&, Json& c) { c.erase("frame_hex"); }, MSG_FRAME_COORDINATE},
      {"request id", [](Json&, Json& c) { c["request_id"] = c["request_id"].get<std::string>() + "0"; },
       MSG_REQUEST_TAG},
      {"relation ref", [](Json&, Json& c) { c["relation_ref"] = "fx.7.3.1.0000000000000000"; }, MSG_REQUEST_TAG},
      {"truncated frame",
       [](Json&, Json& c) {
         // Two hex digits are one byte, so the 16-byte trailer is left with 15 and the refusal
         // comes from parsing the frame.
         std::string hex = c["frame_hex"].get<std::string>();
         c["frame_hex"] = hex.substr(0, hex.size() - 2);
       },
       "trailer is 16 B for this frame, got 15"},
  };
  // Each case works on fresh copies, so one change cannot carry over into the next and hide its
  // cause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json dd = d;
    Json cc = ctx;
    c.change(dd, cc);
    EXPECT_EQ(refusal([&] { original_submission(dd, cc); }), c.text);
  }
}

TEST(D4Custody, EnqueueKeepsOneObligationPerEvent) {
  SealedEdge e;
  const std::string key = e.add("C-1");
  TempDir dir;
  {
    // The inner block ends this custody before the same file is opened again at the end of the
    // test.
    D4Custody custody(dir.file(D4_FILE), OWN, AUTHORITY, accept_all);
    EXPECT_EQ(custody.enqueue(e.disclosure(key), e.context(key)), key);
    EXPECT_EQ(custody.enqueue(e.disclosure(key), e.context(key)), key);  // equal: no second write
    const Json* job = custody.job(key);
    ASSERT_NE(job, nullptr);
    // The stored context is the reduced form that job_context returns. The admission status is
    // left out of it.
    EXPECT_EQ((*job)["context"], job_context(e.context(key)));
    EXPECT_FALSE((*job)["context"].contains("status"));

    // The same snapshot framed in another session is another submission.
    SealedEdge elsewhere(8);
    // Sending the same snapshot through an edge with id 8 keeps its hash but changes the frame and
    // the lineage. The custody already holds a request for this event, so accepting the new one
    // would replace what was first submitted.
    elsewhere.sink->send(e.edge->disclose(key).snapshot);
    elsewhere.sink->flush();
    const Json moved = elsewhere.sink->snapshot_context(e.edge->disclose(key).snapshot.snapshot_hash());
    EXPECT_EQ(refusal([&] { custody.enqueue(e.disclosure(key), moved); }), MSG_CANNOT_REPLACE);
    // The equal enqueue and the refused one both leave the count at one pending job and record no
    // error.
    EXPECT_EQ(custody.status(), Json::object({{"pending", 1}, {"verified", 0}, {"errors", Json::object()}}));
  }
  // Uses a separate file, so the refusal can come from the member id alone and not from the job
  // already stored.
  D4Custody other_member(dir.file("other.sqlite"), "urn:zeledge:member:other", AUTHORITY, accept_all);
  EXPECT_EQ(refusal([&] { other_member.enqueue(e.disclosure(key), e.context(key)); }), MSG_ANOTHER_MEMBER);
  // Reopened: the one job, checked again.
  D4Custody again(dir.file(D4_FILE), OWN, AUTHORITY, accept_all);
  EXPECT_EQ(again.keys(), std::vector<std::string>{key});
}

TEST(D4Custody, CollectKeepsPerKeyErrorsAndPassesStateErrors) {
  SealedEdge e;
  const std::string key = e.add("C-1");
  TempDir dir;
  // The verifier reads this flag by reference, which lets the test change its verdict while the
  // custody stays open.
  bool accept = true;
  D4Custody custody(dir.file(D4_FILE), OWN, AUTHORITY, [&](const Json&, const Json&) {
    return Json::object({{"valid", accept}});
  });
  custody.enqueue(e.disclosure(key), e.context(key));
  struct Case {
    const char* name;
    ProofFetch fetch;
    std::string text;
  };
  // A fetch can fail by returning nothing, by returning members it may not supply or values that
  // have no canonical form, or by throwing. A rail error and a system error both become the text
  // kept for the key, and collect itself still returns.
  const std::vector<Case> cases = {
      {"nothing", [](const Json&) { return std::nullopt; }, MSG_PROOF_UNAVAILABLE},
      {"context",
       [](const Json&) {
         return Json::object({{"context", 1}});
       },
       MSG_PROVIDER_CONTEXT},
      {"a float",
       [](const Json&) {
         return Json::object({{"proof", 0.5}});
       },
       MSG_PROVIDER_NOT_CANONICAL},
      {"connection",
       [](const Json&) -> std::optional<Json> { throw RailError(RailError::Reason::kConnection, "refused"); },
       "refused"},
      {"I/O", [](const Json&) -> std::optional<Json> { throw std::system_error(EIO, std::generic_category(), "disk"); },
       "disk: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(custody.collect(c.fetch)["errors"][key], c.text);
    // No package may be stored on failure. The job stays pending, so the next case and the later
    // successful collection can fetch for it again.
    EXPECT_FALSE(custody.has_package(key));
  }
  // The proof is well formed this time, and the verifier alone turns it down.
  accept = false;
  EXPECT_EQ(custody.collect([](const Json&) { return Json::object({{"proof", 1}}); })["errors"][key], MSG_NOT_VERIFIED);
  // The fetch sees a copy of the original submission, never the job itself.
  accept = true;
  Json seen;
  custody.collect([&](const Json& request) {
    seen = request;
    return Json::object({{"proof", 1}});
  });
  EXPECT_EQ(seen, (*custody.job(key))["request"]);
  // The successful collection also clears the error that the rejected attempt left for this key.
  EXPECT_EQ(custody.status(), Json::object({{"pending", 0}, {"verified", 1}, {"errors", Json::object()}}));
  Json exported = custody.export_package(key);
  EXPECT_EQ(exported["proof"], 1);
  EXPECT_EQ(exported["disclosure"], (*custody.job(key))["disclosure"]);
  // An unknown key is a lookup error, unlike a known key whose package is refused.
  EXPECT_THROW(custody.export_package("nope"), zeledge::LookupError);
  custody.close();
  // A closed custody is a fault of the whole store, so it is thrown to the caller and not recorded
  // under a key.
  EXPECT_THROW(custody.collect([](const Json&) { return std::nullopt; }), zeledge::StateError);
}

// Rewrites the journal's rows as a custodian with sqlite3 could, chain and
// head recomputed, so only the custody's own replay can object.
void rewrite_rows(const std::string& path, const std::vector<std::string>& bodies) {
  // Row i carries a digest over its sequence number, the previous digest and its body, with the
  // genesis value in front of row 1. The same digest then feeds the next row, so changing one body
  // means recomputing all the rows after it.
  platform::Database db(path);
  db.exec("DELETE FROM events");
  std::string prev(zeledge::JOURNAL_GENESIS);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string digest = zeledge::journal_row_digest(static_cast<std::int64_t>(i + 1), prev, bodies[i]);
    db.prepare("INSERT INTO events (seq, body, digest) VALUES (?, ?, ?)")
        .bind(1, static_cast<std::int64_t>(i + 1))
        .bind(2, bodies[i])
        .bind(3, digest)
        .run();
    prev = digest;
  }
  // The count and the last digest must agree with the rows just inserted. With no bodies they
  // would be 0 and the genesis value.
  db.prepare("UPDATE meta SET count = ?, head = ? WHERE id = 1")
      .bind(1, static_cast<std::int64_t>(bodies.size()))
      .bind(2, prev)
      .run();
}

// Returns the bodies in sequence order, in the same form that rewrite_rows takes, so a journal can
// be saved and put back.
std::vector<std::string> rows(const std::string& path) {
  platform::Database db(path);
  auto s = db.prepare("SELECT body FROM events ORDER BY seq");
  std::vector<std::string> out;
  while (s.step()) {
    out.push_back(s.column_text(0));
  }
  return out;
}

TEST(D4Custody, ReplayRefusesWhatNoCollectionWrites) {
  SealedEdge e;
  const std::string key = e.add("C-1");
  TempDir dir;
  const std::string path = dir.file(D4_FILE);
  {
    D4Custody custody(path, OWN, AUTHORITY, accept_all);
    custody.enqueue(e.disclosure(key), e.context(key));
    custody.collect([](const Json&) { return Json::object({{"proof", 1}}); });
  }
  const std::vector<std::string> original = rows(path);
  // The first row is the pending obligation and the second its completion. The cases below are
  // arranged from these two.
  ASSERT_EQ(original.size(), 2u);
  // Taking the completion row and changing only its kind keeps the rest plausible, so the kind is
  // what the replay objects to.
  Json unknown = zeledge::parse_json(original[1]);
  unknown["kind"] = "revoked";
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"duplicated pending row", {original[0], original[0], original[1]}, MSG_DUPLICATE_OBLIGATION},
      {"unknown kind", {original[0], zeledge::canonical_bytes(unknown)}, MSG_UNKNOWN_EVENT},
      {"completion without obligation", {original[1]}, MSG_COMPLETION_UNIQUE},
      {"second completion", {original[0], original[1], original[1]}, MSG_COMPLETION_UNIQUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_rows(path, c.bodies);
    try {
      // The refusal has to come from the constructor. If it returned, ADD_FAILURE would record
      // that the altered journal had been opened.
      D4Custody custody(path, OWN, AUTHORITY, accept_all);
      ADD_FAILURE() << "opened";
    } catch (const zeledge::StateError& err) {
      EXPECT_EQ(std::string(err.what()), c.text);
    }
  }
  rewrite_rows(path, original);
  // A changed body under the old chain is journal damage: the open fails.
  {
    platform::Database db(path);
    // The body changes but its stored digest does not. This is the opposite of rewrite_rows, and
    // it must be reported as damage before the meaning of the row counts. The search text has no
    // space after the colon, matching the canonical form.
    db.exec("UPDATE events SET body = replace(body, '\"proof\":1', '\"proof\":2') WHERE seq = 2");
  }
  try {
    D4Custody custody(path, OWN, AUTHORITY, accept_all);
    ADD_FAILURE() << "opened";
  } catch (const zeledge::StateError& err) {
    EXPECT_EQ(err.cause(), zeledge::JOURNAL_DAMAGED);
  }
  // A package the verifier now rejects is kept, shown, not exported.
  rewrite_rows(path, original);
  D4Custody custody(path, OWN, AUTHORITY, [](const Json&, const Json&) { return Json::object({{"valid", false}}); });
  // The journal holds a completion, yet the job counts as pending again, because the verdict is
  // taken afresh on opening and not read from the file.
  EXPECT_EQ(custody.status(),
            Json::object({{"pending", 1}, {"verified", 0}, {"errors", Json::object({{key, MSG_STORED_REJECTED}})}}));
  EXPECT_EQ(refusal([&] { custody.export_package(key); }), MSG_STORED_REJECTED);
  custody.close();
  // Opening, rejecting and refusing the export have added or removed no row, so a verifier that
  // accepts the package later still finds it.
  EXPECT_EQ(rows(path), original);
}

TEST(D4Custody, AnotherAuthorityCannotReadTheCustody) {
  TempDir dir;
  { D4Custody custody(dir.file(D4_FILE), OWN, AUTHORITY, accept_all); }
  // The first custody is closed before this line and had no jobs, so the different authority is
  // enough for the refusal, even with an empty journal.
  EXPECT_THROW(D4Custody(dir.file(D4_FILE), OWN, Json::object({{"name", "other"}}), accept_all), zeledge::StateError);
}

}  // namespace
}  // namespace kavzeledge
