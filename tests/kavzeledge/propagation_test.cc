// The propagation journal: its rows, derived rows and summary, and the
// node's own pull from a fake Vudarir read service on 127.0.0.1.
#include "kavzeledge/propagation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::FakeService;
using testsupport::TempDir;
using zeledge::Json;

// The pull looks up this member's entry, and members_answer() uses the same text as the key, so
// the two must stay equal for a decision to be found.
const std::string ME = "urn:zeledge:member:acme";

// The newlines are stripped, and a file that cannot be opened gives an empty vector rather than a
// failure of its own.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Both arguments are spliced in as raw JSON, so a caller can pass an object, a bare text or a
// number where the reader expects something else. The beta entry carries the reference "other", so
// a pull that took the wrong member's decision would show up in the recorded references.
std::string members_answer(const std::string& entry, const std::string& ledger_verified = "true") {
  return R"({"state": {")" + ME + R"(": )" + entry +
         R"(, "urn:zeledge:member:beta": {"state": "ACTIVE", "decision_ref": "other"}}, "ledger_verified": )" +
         ledger_verified + R"(, "problems": []})";
}

TEST(TenthsBetween, RoundsHalvesToEvenOnWholeMicroseconds) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::int64_t> tenths;
  };
  // A tenth is 100000 microseconds. 12.34 s is 123.4 tenths and gives 123. The exact halves 0.5,
  // 1.5 and 2.5 go to the even neighbours 0, 2 and 2, while one microsecond past a half (0.250001
  // s) goes up to 3. Negative spans round the same way: -1.5 gives -2. A time with no zone counts
  // as UTC, a bare date as its midnight, and 11:00+01:00 equals 10:00Z. A text that is no time on
  // either side gives nullopt, not zero.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:12.34Z", 123},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.05Z", 0},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.15Z", 2},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.25Z", 2},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.250001Z", 3},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.349999Z", 3},
      {"2026-03-01T10:00:00.05Z", "2026-03-01T10:00:00Z", 0},
      {"2026-03-01T10:00:00.15Z", "2026-03-01T10:00:00Z", -2},
      {"2026-03-01T10:00:12Z", "2026-03-01T10:00:00Z", -120},
      {"2026-03-01T11:00:00+01:00", "2026-03-01T10:00:01Z", 10},
      {"2026-03-01T10:00:00", "2026-03-01T10:00:01Z", 10},
      {"2026-03-01", "2026-03-01T00:01:00Z", 600},
      {"soon", "2026-03-01T10:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00Z", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tenths_between(c.from, c.to), c.tenths) << c.from << " -> " << c.to;
  }
}

TEST(NodeTimeText, WritesTheClockToTheWholeSecond) {
  using namespace std::chrono;
  // The 340000 microseconds must vanish from the text, which has no fraction.
  platform::UtcTime t = sys_days(year(2026) / 3 / 1) + hours(10) + seconds(12) + microseconds(340000);
  EXPECT_EQ(node_time_text(t), "2026-03-01T10:00:12Z");
  // Called without a time, the function takes the current clock, so the length is what can be
  // checked: 10 for the date, 1 for the T, 8 for the time and 1 for the Z.
  EXPECT_EQ(node_time_text().size(), 20u);
}

TEST(PropagationJournal, WritesRowsWithSortedKeys) {
  TempDir dir;
  // The test does not create "sub" itself, so this path also covers a journal whose directory is
  // not there yet.
  PropagationJournal journal(dir.file("sub/propagation.jsonl"));
  journal.record_signal("d-1", "infobip", "2026-03-01T10:00:00Z");
  journal.record_verified("d-1", "2026-03-01T10:00:12.34Z", std::string("2026-03-01T09:59:00Z"), "seam", "ACTIVE");
  // The defaults are part of the row format: without further arguments the row says "seam", has an
  // empty member state, and writes signed_at as null instead of leaving the key out.
  journal.record_verified("d-2", "2026-03-01T10:01:00Z");
  EXPECT_EQ(
      lines_of(journal.path()),
      (std::vector<std::string>{
          R"({"at":"2026-03-01T10:00:00Z","channel":"infobip","decision_ref":"d-1","kind":"SIGNAL"})",
          R"({"at":"2026-03-01T10:00:12.34Z","decision_ref":"d-1","kind":"PULL_VERIFIED","member_state":"ACTIVE",)"
          R"("signed_at":"2026-03-01T09:59:00Z","verified_by":"seam"})",
          R"({"at":"2026-03-01T10:01:00Z","decision_ref":"d-2","kind":"PULL_VERIFIED","member_state":"",)"
          R"("signed_at":null,"verified_by":"seam"})"}));
  // The references follow the order of the file, and the SIGNAL row of d-1 adds no entry of its
  // own.
  EXPECT_EQ(journal.verified_refs(), (std::vector<std::string>{"d-1", "d-2"}));
}

TEST(PropagationJournal, SkipsEveryLineThatIsNotARow) {
  TempDir dir;
  std::string path = dir.file("propagation.jsonl");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the journal reads the path. The last line breaks off in the middle of a key and has no
  // newline, like a write that was cut short.
  std::ofstream(path) << "[\"a list\"]\n"
                      << "not json\n"
                      << R"({"kind":"RUMOUR","decision_ref":"d-1","at":"2026-03-01T10:00:00Z"})"
                      << "\n"
                      << R"({"kind":"SIGNAL","decision_ref":"","at":"2026-03-01T10:00:00Z"})"
                      << "\n"
                      << R"({"kind":"SIGNAL","at":"2026-03-01T10:00:00Z"})"
                      << "\n"
                      << R"({"kind":"SIGNAL","decision_ref":"d-1","channel":"sms","at":"2026-03-01T10:00:00Z"})"
                      << "\n"
                      << "42\n"
                      << R"({"kind":"PULL_VERIFIED","decision_ref":"d-1","at":"2026-03-01T10:00:03Z"})"
                      << "\n"
                      << R"({"kind":"SIGNAL","decision_ref":"d-9","at")";
  PropagationJournal journal(path);
  auto entries = journal.entries();
  // Of the nine lines two survive: a row needs a known kind and a non-empty decision_ref, and one
  // bad line must not stop the reading of those after it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["channel"], "sms");
  EXPECT_EQ(entries[1]["kind"], "PULL_VERIFIED");
  // A journal that was never written reads as empty; it is not an error.
  EXPECT_TRUE(PropagationJournal(dir.file("missing.jsonl")).entries().empty());
}

TEST(PropagationJournal, DerivesOneRowPerDecision) {
  TempDir dir;
  PropagationJournal journal(dir.file("propagation.jsonl"));
  journal.record_signal("d-1", "infobip", "2026-03-01T10:00:00Z");
  journal.record_signal("d-1", "late-bridge", "2026-03-01T10:00:05Z");  // later signals are ignored
  // The signature at 09:59:00 and the signal at 10:00:00 lie 72.34 s and 12.34 s before this
  // verification, which rounds to the 72.3 and 12.3 expected below.
  journal.record_verified("d-1", "2026-03-01T10:00:12.34Z", std::string("2026-03-01T09:59:00Z"), "seam", "ACTIVE");
  // The first verification stands, so neither this time nor "LATER" may appear in the row of d-1.
  journal.record_verified("d-1", "2026-03-01T10:09:00Z", std::nullopt, "unverified", "LATER");
  // With no signal for d-2, the row takes the polling channel and the state FOUND_BY_POLLING.
  journal.record_verified("d-2", "2026-03-01T10:01:00Z", std::nullopt, "unverified");
  journal.record_signal("d-3", "infobip", "2026-03-01T10:02:00Z");
  // A signing time that cannot be parsed leaves the signature span empty but does not stop the
  // decision from being verified.
  journal.record_verified("d-4", "2026-03-01T10:03:00Z", std::string("not a time"));
  journal.record_signal("d-4", "sms", "2026-03-01T10:03:30Z");  // the messenger was late

  auto rows = journal.rows();
  // Rows come in the order in which their decisions first appear in the file, whichever kind of
  // entry came first.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(row_json(rows[0]), Json::parse(R"({"decision_ref": "d-1", "channel": "infobip",
      "signal_at": "2026-03-01T10:00:00Z", "verified_at": "2026-03-01T10:00:12.34Z",
      "signed_at": "2026-03-01T09:59:00Z", "verified_by": "seam", "member_state": "ACTIVE",
      "signal_to_verified_s": 12.3, "signature_to_verified_s": 72.3, "state": "VERIFIED"})"));
  EXPECT_EQ(row_json(rows[1]), Json::parse(R"({"decision_ref": "d-2", "channel": "chamber-poll",
      "signal_at": null, "verified_at": "2026-03-01T10:01:00Z", "signed_at": null, "verified_by": "unverified",
      "member_state": "", "signal_to_verified_s": null, "signature_to_verified_s": null,
      "state": "FOUND_BY_POLLING"})"));
  EXPECT_EQ(row_json(rows[2]), Json::parse(R"({"decision_ref": "d-3", "channel": "infobip",
      "signal_at": "2026-03-01T10:02:00Z", "verified_at": null, "signed_at": null, "verified_by": "",
      "member_state": "", "signal_to_verified_s": null, "signature_to_verified_s": null, "state": "PENDING"})"));
  EXPECT_EQ(rows[3].state, STATE_VERIFIED);
  EXPECT_EQ(rows[3].channel, "sms");
  // The signal at 10:03:30 came 30 s after the verification at 10:03:00, so the span is kept as
  // -300 tenths and not clamped to zero.
  EXPECT_EQ(rows[3].signal_to_verified_tenths, -300);
  EXPECT_EQ(rows[3].signature_to_verified_tenths, std::nullopt);

  // "verified" counts d-1, d-4 and also d-2, which was found by polling; "pending" is d-3. The
  // channels are sorted and free of duplicates. The largest signal span is 12.3, since the other
  // known one is -30.0, and "last" is the row of d-4.
  EXPECT_EQ(summary_json(journal.summary()),
            Json::parse(R"({"decisions": 4, "verified": 3, "pending": 1, "channels": ["chamber-poll", "infobip", "sms"],
                "max_signature_to_verified_s": 72.3, "max_signal_to_verified_s": 12.3, "last": )" +
                        row_json(rows[3]).dump() + "}"));
}

TEST(PropagationJournal, AnEmptyJournalHasAnEmptySummary) {
  TempDir dir;
  // The maxima and "last" are null when there is nothing to measure, so a reader can tell no data
  // from a span of zero.
  EXPECT_EQ(summary_json(PropagationJournal(dir.file("propagation.jsonl")).summary()),
            Json::parse(R"({"decisions": 0, "verified": 0, "pending": 0, "channels": [],
                "max_signature_to_verified_s": null, "max_signal_to_verified_s": null, "last": null})"));
}

TEST(PullChamberDecisions, RecordsTheMembersCurrentDecisionOnce) {
  TempDir dir;
  FakeService chamber;
  PropagationJournal journal(dir.file("propagation.jsonl"));
  ChamberFetch fetch = chamber_fetch(chamber.url());

  // A messenger signals first; the node's pull then verifies.
  journal.record_signal("d-1", "infobip", "2026-03-01T10:00:00Z");
  chamber.answer(200, members_answer(R"({"state": "SUSPENDED", "decision_ref": "d-1",
      "decided_at": "2026-03-01T09:59:58Z", "signed_at": "2026-03-01T09:00:00Z"})"));
  // The signal already in the journal does not count as a verification, so the first pull still
  // records d-1.
  EXPECT_EQ(pull_chamber_decisions(fetch, ME, journal, "2026-03-01T10:00:07Z"), std::vector<std::string>{"d-1"});
  // The same answer comes back, but d-1 is already verified and no second row is written. The two
  // requests counted below show that the pull did ask again.
  EXPECT_TRUE(pull_chamber_decisions(fetch, ME, journal, "2026-03-01T10:01:07Z").empty());
  EXPECT_EQ(chamber.requests().size(), 2u);

  auto rows = journal.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, STATE_VERIFIED);
  EXPECT_EQ(rows[0].verified_at, "2026-03-01T10:00:07Z");
  EXPECT_EQ(rows[0].signed_at, "2026-03-01T09:59:58Z");  // "decided_at" wins over "signed_at"
  EXPECT_EQ(rows[0].verified_by, VERIFIED_BY_SEAM);
  EXPECT_EQ(rows[0].member_state, "SUSPENDED");
  // From the signal at 10:00:00 to the pull at 10:00:07 is 7 s, or 70 tenths; from the decision at
  // 09:59:58 it is 9 s, or 90.
  EXPECT_EQ(rows[0].signal_to_verified_tenths, 70);
  EXPECT_EQ(rows[0].signature_to_verified_tenths, 90);

  // A new decision found by polling alone.
  chamber.answer(200,
                 members_answer(R"({"decision_ref": "d-2", "decided_at": "", "signed_at": "2026-03-02T08:00:00Z"})"));
  // An empty "decided_at" counts as absent, so the signing time falls back to "signed_at". The
  // entry has no "state", which leaves member_state empty.
  EXPECT_EQ(pull_chamber_decisions(fetch, ME, journal, "2026-03-02T08:00:30Z"), std::vector<std::string>{"d-2"});
  PropagationRow found = journal.rows().at(1);
  EXPECT_EQ(found.state, STATE_FOUND_BY_POLLING);
  EXPECT_EQ(found.channel, POLL_CHANNEL);
  EXPECT_EQ(found.signed_at, "2026-03-02T08:00:00Z");
  EXPECT_EQ(found.member_state, "");
}

TEST(PullChamberDecisions, TakesOnlyAnAnswerThatCarriesADecisionReference) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* verified_by;  // nullptr: nothing recorded
  };
  // A decision is recorded when the entry is an object with a non-empty decision_ref in a 200
  // answer. How it is marked is a separate question: the JSON boolean true gives "seam", while the
  // text "true", the number 1, false or a missing field give "unverified".
  const Case cases[] = {
      {"verified ledger", 200, members_answer(R"({"decision_ref": "d"})"), "seam"},
      {"ledger_verified as text", 200, members_answer(R"({"decision_ref": "d"})", R"("true")"), "unverified"},
      {"ledger_verified 1", 200, members_answer(R"({"decision_ref": "d"})", "1"), "unverified"},
      {"ledger not verified", 200, members_answer(R"({"decision_ref": "d"})", "false"), "unverified"},
      {"no ledger_verified", 200, R"({"state": {")" + ME + R"(": {"decision_ref": "d"}}})", "unverified"},
      {"a plain state text", 200, members_answer(R"("ACTIVE")"), nullptr},
      {"no decision reference", 200, members_answer(R"({"state": "ACTIVE"})"), nullptr},
      {"an empty decision reference", 200, members_answer(R"({"state": "ACTIVE", "decision_ref": ""})"), nullptr},
      {"another member only", 200, R"({"state": {"urn:zeledge:member:beta": {"decision_ref": "d"}}})", nullptr},
      {"state not an object", 200, R"({"state": [], "ledger_verified": true})", nullptr},
      {"not an object", 200, R"([{"decision_ref": "d"}])", nullptr},
      {"an error status", 503, members_answer(R"({"decision_ref": "d"})"), nullptr},
      {"not JSON", 200, "<html>", nullptr},
  };
  FakeService chamber;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the reference "d", so each needs a fresh journal; in a shared one the second
    // case would be skipped as already verified.
    TempDir dir;
    PropagationJournal journal(dir.file("propagation.jsonl"));
    chamber.answer(c.status, c.body);
    auto recorded = pull_chamber_decisions(chamber_fetch(chamber.url()), ME, journal, "2026-03-01T10:00:00Z");
    if (c.verified_by == nullptr) {
      EXPECT_TRUE(recorded.empty());
      EXPECT_TRUE(journal.entries().empty());
      continue;
    }
    EXPECT_EQ(recorded, std::vector<std::string>{"d"});
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(journal.entries()[0]["verified_by"], c.verified_by);
  }
}

TEST(PullChamberDecisions, AnUnreachableVudarirIsTheHonestAbsence) {
  TempDir dir;
  PropagationJournal journal(dir.file("propagation.jsonl"));
  testsupport::RawSocket closed(false);
  // No service in this test answers on this port, so the fetch fails before there is an answer to
  // read.
  ChamberFetch fetch = chamber_fetch("http://127.0.0.1:" + std::to_string(closed.port));
  EXPECT_TRUE(pull_chamber_decisions(fetch, ME, journal, "2026-03-01T10:00:00Z").empty());
  // A failed pull leaves no trace, not even an empty file, and the summary still reads as zero
  // decisions.
  EXPECT_FALSE(std::filesystem::exists(journal.path()));
  EXPECT_EQ(summary_json(journal.summary())["decisions"], 0);

  // An unwritable journal fails the pull; the steward pass ignores it.
  std::ofstream(dir.file("plain")) << "";
  // "plain" is a regular file, so it cannot serve as the directory of the journal.
  PropagationJournal unwritable(dir.file("plain") + "/propagation.jsonl");
  FakeService chamber;
  // The answer itself is good, so the exception can come from nothing but the write.
  chamber.answer(200, members_answer(R"({"decision_ref": "d"})"));
  EXPECT_THROW(pull_chamber_decisions(chamber_fetch(chamber.url()), ME, unwritable, "2026-03-01T10:00:00Z"),
               std::system_error);
}

}  // namespace
}  // namespace kavzeledge
