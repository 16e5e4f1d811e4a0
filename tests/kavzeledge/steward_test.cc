// The steward's once-only notices, its sinks, the owner inbox reader, and
// the desktop's three JSON-lines files (notices, state, propagation) after a
// crash cut their last line.
#include "kavzeledge/steward.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kavzeledge/propagation.h"
#include "platform/file.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::FakeService;
using testsupport::TempDir;
using zeledge::Json;

// A missing file gives an empty list. getline also returns a last line that has no newline, so a
// torn tail shows up here as an ordinary entry, and the parse checks in the cut-file test rely on
// that.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed when the
// statement ends and a reader on the next line sees the full text. Binary mode keeps the newlines
// as given.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The offer reference follows from the id ("a" gives "offer-a"), so a test can tell this copy of
// an intent from one with the same id and another reference.
PendingIntent intent(const std::string& id) {
  return {id, "offer-" + id, "urn:zeledge:member:beta", "2026-03-02T09:30:00Z"};
}

// Keeps the order of the notices, so comparing against a list of ids checks the order of raising
// too.
std::vector<std::string> ids_of(const std::vector<Notice>& notices) {
  std::vector<std::string> ids;
  for (const Notice& n : notices) {
    ids.push_back(n.intent_id);
  }
  return ids;
}

// A sink reports failure by throwing; returning normally counts as completed.
Sink failing_sink() {
  return [](const Notice&) { throw std::runtime_error("bell is off"); };
}

// gtest builds a new fixture for each test, so no marks or notices carry over. dir has to stay
// declared ahead of the two paths, because their initialisers call it.
class StewardTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string state = dir.file("steward-state.jsonl");
  std::string notices = dir.file("steward-notices.jsonl");
  // Calling this again within a test stands for a restart: the new steward shares nothing with the
  // earlier one but the two files.
  Steward make() { return Steward(state, {file_sink(notices)}); }
};

// Compares raw text because the two files differ in spacing: the state line has a space after its
// colon, the notice row has none. A comparison of parsed JSON would let a change of that format
// through.
TEST_F(StewardTest, WritesTheNoticeAndStateLinesByteForByte) {
  Steward steward = make();
  auto raised = steward.notify_pending({{"i-1", "o-1", "urn:zeledge:member:beta", "2026-03-02T09:30:00Z"}});
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(
      lines_of(notices),
      std::vector<std::string>{R"({"counterparty":"urn:zeledge:member:beta","deadline":"2026-03-02T09:30:00Z",)"
                               R"("intent_id":"i-1","kind":"PENDING_DECISION","offer_ref":"o-1","sink_failures":0})"});
  EXPECT_EQ(lines_of(state), std::vector<std::string>{R"({"intent_id": "i-1"})"});
  // The notice handed back to the caller and the row on disk have to agree in every field, the
  // failure count included.
  EXPECT_EQ(notice_json(raised[0]), Json::parse(lines_of(notices)[0]));
  // Octal 0600: the owner may read and write, group and others have no access.
  EXPECT_EQ(platform::file_mode(state), 0600u);
  EXPECT_EQ(platform::file_mode(notices), 0600u);
}

TEST_F(StewardTest, RaisesEachIntentOnceAcrossPassesAndRestarts) {
  {
    Steward steward = make();
    EXPECT_EQ(ids_of(steward.notify_pending({intent("a"), intent("b")})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(steward.notify_pending({intent("a"), intent("b")}).empty());
  }
  Steward restarted = make();
  EXPECT_TRUE(restarted.is_marked("a"));
  // The marks for "a" and "b" come from the state file here, and their changed place in the list
  // makes no difference.
  EXPECT_EQ(ids_of(restarted.notify_pending({intent("b"), intent("c"), intent("a")})), std::vector<std::string>{"c"});
  EXPECT_EQ(lines_of(notices).size(), 3u);
  EXPECT_EQ(lines_of(state).size(), 3u);

  // Deleting one state line is the owner's way to be told again: exactly
  // that intent is raised once more, as a second notice row.
  auto kept = lines_of(state);
  // State lines stand in the order of marking: a, b, c. Leaving out kept[1] therefore removes the
  // mark of "b".
  write_text(state, kept[0] + "\n" + kept[2] + "\n");
  // Built after the edit, so that its marks come from the shortened file.
  Steward again = make();
  EXPECT_EQ(ids_of(again.notify_pending({intent("a"), intent("b"), intent("c")})), std::vector<std::string>{"b"});
  auto rows = lines_of(notices);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Json::parse(rows[3])["intent_id"], "b");
  EXPECT_EQ(Json::parse(rows[1]), Json::parse(rows[3]));
}

TEST_F(StewardTest, DropsASecondOccurrenceInOneList) {
  Steward steward = make();
  PendingIntent from_register = intent("a");
  // Gives the second "a" a different reference, so the check on raised[0] below shows that the
  // first occurrence wins.
  from_register.offer_ref = "register's copy";
  auto raised = steward.notify_pending({intent("a"), intent("b"), from_register, intent("b")});
  EXPECT_EQ(ids_of(raised), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(raised[0].offer_ref, "offer-a");
  EXPECT_EQ(lines_of(notices).size(), 2u);

  // Also when every sink failed for the first: the list is tried once.
  int calls = 0;
  Steward failing(dir.file("other-state.jsonl"), {[&calls](const Notice&) {
                    ++calls;
                    throw std::runtime_error("down");
                  }});
  EXPECT_TRUE(failing.notify_pending({intent("x"), intent("x")}).empty());
  EXPECT_EQ(calls, 1);
}

TEST_F(StewardTest, CountsFailingSinksAndMarksOnlyWhenOneCompleted) {
  struct Case {
    const char* name;
    int failing_before;  // failing sinks ahead of the file sink
    bool with_file_sink;
    bool marked;
    // Failures counted by the time the file sink writes its row, which are those of the sinks
    // ahead of it.
    std::int64_t written_failures;
  };
  const Case cases[] = {
      {"file sink alone", 0, true, true, 0},
      {"failing webhook, then the file sink", 1, true, true, 1},
      {"two failing sinks, then the file sink", 2, true, true, 2},
      {"only a failing sink", 1, false, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string case_state = dir.file("state-" + std::to_string(n) + ".jsonl");
    // The counter moves on here, after the state name has used it, so both files of a case carry
    // the same number: state-0 with notices-0.
    std::string case_notices = dir.file("notices-" + std::to_string(n++) + ".jsonl");
    std::vector<std::int64_t> seen_by_last;
    std::vector<Sink> sinks;
    for (int i = 0; i < c.failing_before; ++i) {
      sinks.push_back(failing_sink());
    }
    if (c.with_file_sink) {
      sinks.push_back(file_sink(case_notices));
    }
    // Runs behind the file sink and records the count it is shown. With two failing sinks in
    // front, the row, this sink and the returned notice all have to say 2.
    sinks.push_back([&seen_by_last](const Notice& n) { seen_by_last.push_back(n.sink_failures); });
    // The recording sink would complete and get the intent marked, so the case without a file sink
    // swaps it for another failing one.
    if (!c.with_file_sink) {
      sinks.back() = failing_sink();
    }
    Steward steward(case_state, sinks);
    auto raised = steward.notify_pending({intent("a")});
    EXPECT_EQ(steward.is_marked("a"), c.marked);
    EXPECT_EQ(raised.size(), c.marked ? 1u : 0u);
    // Reads the mark back through a new steward on the same state file. The failing sink is there
    // because the constructor refuses an empty list; no notice is sent through it.
    EXPECT_EQ(Steward(case_state, {failing_sink()}).is_marked("a"), c.marked);
    if (c.with_file_sink) {
      auto rows = lines_of(case_notices);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(Json::parse(rows[0])["sink_failures"], c.written_failures);
      EXPECT_EQ(seen_by_last, std::vector<std::int64_t>{c.written_failures});
      EXPECT_EQ(raised[0].sink_failures, c.written_failures);
    }
  }
  // An intent left unmarked is tried again on the next pass.
  Steward steward(state, {failing_sink()});
  EXPECT_TRUE(steward.notify_pending({intent("z")}).empty());
  // The failed pass left no mark in the shared state file, so a steward with a working sink still
  // raises "z".
  Steward recovered = make();
  EXPECT_EQ(ids_of(recovered.notify_pending({intent("z")})), std::vector<std::string>{"z"});
}

TEST_F(StewardTest, NeedsASinkAndCapsTheNoticesOfOnePass) {
  try {
    Steward(state, {});
    ADD_FAILURE() << "a steward without sinks";
  } catch (const StewardError& e) {
    EXPECT_EQ(e.code(), AT_LEAST_ONE_SINK);
    EXPECT_STREQ(e.kind(), "StewardError");
  }

  std::vector<PendingIntent> flood;
  // Ten intents over the cap, so the first pass has to leave exactly those ten behind.
  for (std::size_t i = 0; i < MAX_NOTICES_PER_PASS + 10; ++i) {
    flood.push_back(intent("flood-" + std::to_string(i)));
  }
  Steward steward = make();
  EXPECT_EQ(steward.notify_pending(flood).size(), MAX_NOTICES_PER_PASS);
  // Gets the same full list again. Intents already marked don't use up the cap, otherwise this
  // pass would raise nothing and the last ten would never get through.
  auto rest = steward.notify_pending(flood);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front().intent_id, "flood-" + std::to_string(MAX_NOTICES_PER_PASS));
  EXPECT_TRUE(steward.notify_pending(flood).empty());
}

TEST_F(StewardTest, AStateLineThatFailsToWritePropagatesAfterDelivery) {
  // The state file's folder is a plain file: the notice is delivered, the
  // mark fails.
  write_text(dir.file("plain"), "");
  // No file can be opened below a plain file, so appending the mark fails. The constructor has to
  // accept such a path, since the error is expected from notify_pending.
  Steward broken(dir.file("plain") + "/steward-state.jsonl", {file_sink(notices)});
  EXPECT_THROW(broken.notify_pending({intent("a")}), std::system_error);
  EXPECT_EQ(lines_of(notices).size(), 1u);
}

TEST(WebhookSink, TakesOnlyAPlainHttpAddressOnThisMachine) {
  for (const char* address :
       {"https://127.0.0.1:9/hook", "http://127.0.0.2/hook", "http://10.0.0.1/hook", "http://localhost.evil/hook",
        "http://localhostx/hook", "http://evil.example/localhost", "http://localhost@evil.example/",
        "http://user@localhost/hook", "http://[::1]/hook", "ftp://localhost/hook", "localhost:8080", ""}) {
    SCOPED_TRACE(address);
    try {
      // The address is checked when the sink is built, before any notice exists.
      webhook_sink(address);
      ADD_FAILURE() << "accepted";
    } catch (const StewardError& e) {
      EXPECT_EQ(e.code(), WEBHOOK_MUST_BE_LOCAL);
    }
  }
  EXPECT_NO_THROW(webhook_sink("http://127.0.0.1:8080/hook"));
  EXPECT_NO_THROW(webhook_sink("http://localhost/hook"));
  // Host names are compared without regard to case.
  EXPECT_NO_THROW(webhook_sink("http://LOCALHOST:9/"));
}

TEST(WebhookSink, PostsTheNoticeAndFailsOnAnythingButSuccess) {
  FakeService bell;
  Sink sink = webhook_sink(bell.url("/bell"));
  Notice notice{"i-1", "o-1", "urn:zeledge:member:beta", "", 0};
  bell.answer(204, "");
  EXPECT_NO_THROW(sink(notice));
  auto seen = bell.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/bell");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(seen[0].body), notice_json(notice));

  bell.answer(500, "");
  EXPECT_ANY_THROW(sink(notice));
  // A redirect counts as a failed delivery, just like a server error.
  bell.answer(302, "");
  EXPECT_ANY_THROW(sink(notice));

  // With the failing webhook first, the file row counts its failure.
  TempDir dir;
  // The bell was last set to answer 302, so the webhook fails first and the file sink behind it
  // writes a count of 1.
  Steward steward(dir.file("state.jsonl"), {sink, file_sink(dir.file("notices.jsonl"))});
  steward.notify_pending({intent("a")});
  EXPECT_EQ(Json::parse(lines_of(dir.file("notices.jsonl")).at(0))["sink_failures"], 1);
}

TEST(LocalPending, TheLastRowOfEachIntentCounts) {
  TempDir dir;
  std::string inbox = dir.file("market-owner-inbox.jsonl");
  // The last row replaces earlier ones whole: "a" ends as SIGNED and drops out, while "e" goes
  // from RESOLVED back to pending. A row without a state counts as pending. Lines that aren't JSON
  // objects, ids that are empty or not strings, and the torn last line are skipped without
  // stopping the read.
  write_text(
      inbox,
      R"({"intent_id":"a","offer_ref":"o-a","counterparty":"beta","created_at":"2026-03-01T09:30:00Z",)"
      R"("state":"AWAITING_OWNER"})"
      "\n"
      R"({"intent_id":"b","offer_ref":"o-b","counterparty":"gamma","created_at":"2026-03-01T10:00:00+01:00"})"
      "\n"
      R"({"intent_id":"a","offer_ref":"o-a","counterparty":"beta","created_at":"2026-03-01T09:30:00Z",)"
      R"("state":"SIGNED"})"
      "\n"
      "not json\n"
      "[\"a list\"]\n"
      R"({"intent_id":"","state":"AWAITING_OWNER"})"
      "\n"
      R"({"intent_id":7,"state":"AWAITING_OWNER"})"
      "\n"
      R"({"intent_id":"c","offer_ref":"o-c","created_at":"2026-03-01T09:30:00Z","deadline":"2026-03-09T00:00:00Z"})"
      "\n"
      R"({"intent_id":"d","created_at":"soon"})"
      "\n"
      R"({"intent_id":"e","state":"RESOLVED"})"
      "\n"
      R"({"intent_id":"e","state":"AWAITING_OWNER","offer_ref":"o-e","deadline":""})"
      "\n"
      R"({"intent_id":"b","offer_ref":"o-b2","counterparty":"gamma"})"
      "\n"
      R"({"intent_id":"torn","sta)");
  auto pending = local_pending(inbox);
  struct Want {
    const char* id;
    const char* offer_ref;
    const char* counterparty;
    const char* deadline;
  };
  // The last row of "b" has no created_at, so its deadline is empty; the time in its earlier row
  // isn't carried over. "d" has a time that can't be parsed and stays pending with an empty
  // deadline. "b" still comes first although its last row is near the end of the file.
  const Want want[] = {
      {"b", "o-b2", "gamma", ""},
      {"c", "o-c", "", "2026-03-09T00:00:00Z"},
      {"d", "", "", ""},
      {"e", "o-e", "", ""},
  };
  ASSERT_EQ(pending.size(), std::size(want));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].intent_id, want[i].id);
    EXPECT_EQ(pending[i].offer_ref, want[i].offer_ref);
    EXPECT_EQ(pending[i].counterparty, want[i].counterparty);
    EXPECT_EQ(pending[i].deadline, want[i].deadline);
  }
  // Without a deadline of its own, an intent gets one day from created_at, in UTC: 10:00 at +01:00
  // is 09:00Z, and 24 hours later is 09:00Z on 2 March.
  write_text(inbox, R"({"intent_id":"f","created_at":"2026-03-01T10:00:00+01:00"})"
                    "\n");
  EXPECT_EQ(local_pending(inbox).at(0).deadline, "2026-03-02T09:00:00Z");
  // A missing inbox means nothing is pending; it is not an error.
  EXPECT_TRUE(local_pending(dir.file("missing.jsonl")).empty());
}

// A crash in the middle of an append leaves a line without its end. Each of
// the three files is cut inside its last line, then its writer appends:
// the fragment is gone, every line parses, and the counts are those of the
// whole lines.
TEST(CutFiles, AnAppendAfterACutLineStartsOnALineOfItsOwn) {
  struct Case {
    const char* file;
    std::size_t cut_back;  // bytes removed from the end of the file
  };
  // A cut of 1 takes just the newline and leaves complete JSON, which still has to count as a
  // fragment. The larger cuts stay within the last line: the state line of "b" is 19 bytes with
  // its newline, so removing 12 doesn't touch the line of "a".
  const Case cases[] = {
      {"notices", 1}, {"notices", 9}, {"notices", 40}, {"state", 1},    {"state", 5},
      {"state", 12},  {"journal", 1}, {"journal", 30}, {"journal", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " cut by " + std::to_string(c.cut_back));
    TempDir dir;
    std::string state = dir.file("steward-state.jsonl");
    std::string notices = dir.file("steward-notices.jsonl");
    std::string journal_path = dir.file("propagation.jsonl");
    {
      // Both writers are gone at the end of this block, before the file is cut.
      Steward steward(state, {file_sink(notices)});
      steward.notify_pending({intent("a"), intent("b")});
      PropagationJournal journal(journal_path);
      journal.record_signal("d-1", "infobip", "2026-03-01T10:00:00Z");
      journal.record_verified("d-2", "2026-03-01T10:00:05Z");
    }
    std::string path = std::string(c.file) == "notices" ? notices
                       : std::string(c.file) == "state" ? state
                                                        : journal_path;
    std::int64_t size = platform::file_size(path);
    // The cut has to be smaller than the file, because the subtraction is unsigned and would wrap
    // to a huge size.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size) - c.cut_back);

    // Reading skips the fragment; nothing makes the steward unstartable.
    Steward restarted(state, {file_sink(notices)});
    PropagationJournal journal(journal_path);
    // Cutting the state file costs "b" its mark, even when just the newline is missing.
    EXPECT_EQ(restarted.is_marked("b"), std::string(c.file) != "state");
    EXPECT_EQ(journal.entries().size(), std::string(c.file) == "journal" ? 1u : 2u);

    // Raises "c" in every case, and "b" too when its mark was cut; these appends are what must
    // clear the fragments away.
    restarted.notify_pending({intent("a"), intent("b"), intent("c")});
    journal.record_verified("d-3", "2026-03-01T10:00:09Z");

    // A fragment left in place, or joined to the row appended after it, would fail to parse here.
    for (const std::string& p : {notices, state, journal_path}) {
      for (const std::string& line : lines_of(p)) {
        EXPECT_NO_THROW(Json::parse(line)) << p << ": " << line;
      }
    }
    // "b" lost its state line only when the state file was cut, and then it
    // is raised once more: the notice came before its mark.
    bool state_cut = std::string(c.file) == "state";
    bool notices_cut = std::string(c.file) == "notices";
    // State cut: a, b, b, c make 4 rows. Notices cut: the row of "b" is gone and its intact mark
    // keeps it from being raised again, so a and c make 2. Journal cut: a, b, c make 3.
    EXPECT_EQ(lines_of(notices).size(), 2u + (state_cut ? 1u : 0u) + 1u - (notices_cut ? 1u : 0u));
    // Three in every case: a cut mark of "b" was written again when "b" was raised a second time.
    EXPECT_EQ(lines_of(state).size(), 3u);
    EXPECT_EQ(Steward(state, {file_sink(notices)}).notify_pending({intent("a"), intent("b"), intent("c")}).size(), 0u);
    // With the journal cut, d-2 is lost and d-1 and d-3 remain. Each id was recorded once, so
    // entries and rows have the same count.
    EXPECT_EQ(journal.entries().size(), std::string(c.file) == "journal" ? 2u : 3u);
    EXPECT_EQ(journal.rows().size(), std::string(c.file) == "journal" ? 2u : 3u);
  }
}

}  // namespace
}  // namespace kavzeledge
