/*
 * Exercises a daily reservation budget that answers each request from the ids and days recorded in
 * a journal on disk. The fixture gives each test its own folder, and opening the same path again
 * replays what was stored. Some tests write rows straight into the journal, or pass in older
 * reservations, to check what opening accepts, refuses or adds. Only one budget may hold the
 * journal at a time, so the tests end or close one before they open the next.
 */
#include "kavzeledge/pilot_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/durable.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

class PilotBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pilot-budget-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so the string holds the real folder
    // name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/pilot-budget.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes raw rows under the budget's own identity, as a damaged or foreign
  // history would look.
  void write_history(const std::vector<Json>& rows, const std::string& member = "urn:zeledge:member:a") {
    // Must match the identity PilotBudget opens with. Otherwise the open would fail over the
    // identity and the rows would never be judged.
    Json identity = Json::object();
    identity["schema"] = PILOT_BUDGET_SCHEMA;
    identity["member"] = member;
    // Closed when the function returns, which lets a PilotBudget open the same path next.
    zeledge::Journal journal(path_, identity);
    for (const Json& r : rows) {
      journal.append(r);
    }
  }

  std::string dir_;
  std::string path_;
  const std::string member_ = "urn:zeledge:member:a";
};

TEST_F(PilotBudgetTest, AnswersFollowIdsDaysAndLimits) {
  PilotBudget budget(path_, member_);
  struct Step {
    std::string id;
    std::int64_t day;
    std::int64_t limit;
    std::string want;
  };
  // The steps share one budget and depend on their order. A known id is settled first, then a day
  // earlier than the latest is sent to clock review, and only then is the limit compared. sim-7
  // shows the last two: day 10 holds 3 of 100, but day 11 is already recorded.
  const Step steps[] = {
      {"sim-1", 10, 2, PILOT_RESERVED},
      {"sim-1", 10, 2, PILOT_RETRY},  // a known id is a retry
      {"sim-1", 3, 2, PILOT_RETRY},   // even with an earlier day
      {"sim-2", 10, 2, PILOT_RESERVED},
      {"sim-3", 10, 2, PILOT_DAILY_LIMIT_REACHED},  // day 10 holds 2
      {"sim-3", 10, 3, PILOT_RESERVED},             // a larger limit makes room
      {"sim-4", 9, 100, PILOT_CLOCK_REVIEW_REQUIRED},
      {"sim-5", 11, 1, PILOT_RESERVED},
      {"sim-6", 11, 1, PILOT_DAILY_LIMIT_REACHED},
      {"sim-7", 10, 100, PILOT_CLOCK_REVIEW_REQUIRED},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(budget.reserve(s.id, s.day, s.limit), s.want) << s.id << " day " << s.day;
  }
  // sim-1, sim-2, sim-3 and sim-5; refusals and retries leave no record.
  EXPECT_EQ(budget.size(), 4u);
  EXPECT_EQ(budget.latest_day(), 11);
  EXPECT_EQ(budget.reserved_on(10), 3);
}

TEST_F(PilotBudgetTest, CapAndHistorySurviveReopen) {
  {
    PilotBudget budget(path_, member_);
    EXPECT_EQ(budget.reserve("sim-1", 5, 1), PILOT_RESERVED);
  }
  PilotBudget again(path_, member_);
  // All three answers depend on the replayed row: its id gives the retry, its count fills day 5,
  // and its day makes day 4 too early.
  EXPECT_EQ(again.reserve("sim-1", 5, 1), PILOT_RETRY);
  EXPECT_EQ(again.reserve("sim-2", 5, 1), PILOT_DAILY_LIMIT_REACHED);
  EXPECT_EQ(again.reserve("sim-3", 4, 1), PILOT_CLOCK_REVIEW_REQUIRED);
  EXPECT_EQ(again.latest_day(), 5);
}

TEST_F(PilotBudgetTest, RefusesBadArgumentsWithoutWriting) {
  PilotBudget budget(path_, member_);
  struct Case {
    std::string id;
    std::int64_t day;
    std::int64_t limit;
  };
  // Accepted limits run from 1 to 100, days start at 0 and the id may not be empty; each case
  // breaks one of these.
  const Case cases[] = {{"", 1, 1}, {"sim-1", -1, 1}, {"sim-1", 1, 0}, {"sim-1", 1, 101}, {"sim-1", 1, -5}};
  for (const Case& c : cases) {
    try {
      budget.reserve(c.id, c.day, c.limit);
      ADD_FAILURE() << "accepted '" << c.id << "' " << c.day << " " << c.limit;
    } catch (const zeledge::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), PILOT_INVALID_RESERVATION);
      EXPECT_STREQ(e.kind(), "ValueError");
    }
  }
  EXPECT_EQ(budget.size(), 0u);
  // Were a refused call recorded, sim-1 would come back as a retry. The limit of 100 also shows
  // that the upper bound is included.
  EXPECT_EQ(budget.reserve("sim-1", 1, 100), PILOT_RESERVED);
  EXPECT_EQ(budget.reserve("sim-1", 1, 1), PILOT_RETRY);
}

TEST_F(PilotBudgetTest, InvalidHistoryStopsTheOpen) {
  auto obj = [](std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) {
      o[k] = v;
    }
    return o;
  };
  // Ids must be strings and days non-negative integers, with exactly these two members. In the
  // last history each row is valid alone; the repeated id is the fault.
  const std::vector<std::vector<Json>> histories = {
      {obj({{"id", 7}, {"day", 1}})},
      {obj({{"id", "sim-1"}, {"day", true}})},
      {obj({{"id", "sim-1"}, {"day", -1}})},
      {obj({{"id", "sim-1"}, {"day", "1"}})},
      {obj({{"id", "sim-1"}})},
      {obj({{"id", "sim-1"}, {"day", 1}, {"extra", 0}})},
      {Json::array({"sim-1", 1})},
      {obj({{"id", "sim-1"}, {"day", 1}}), obj({{"id", "sim-1"}, {"day", 2}})},
  };
  for (std::size_t i = 0; i < histories.size(); ++i) {
    // Starts from an empty folder, so that rows of the previous history cannot cause the refusal.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write_history(histories[i]);
    try {
      PilotBudget budget(path_, member_);
      ADD_FAILURE() << "history " << i << " accepted";
    } catch (const zeledge::StateError& e) {
      EXPECT_STREQ(e.what(), PILOT_INVALID_HISTORY) << "history " << i;
    }
    // The failed open released the journal: the raw journal opens again.
    EXPECT_NO_THROW(write_history({})) << "history " << i;
  }
}

TEST_F(PilotBudgetTest, LegacyReservationsAreJournalledOnce) {
  {
    PilotBudget budget(path_, member_);
    EXPECT_EQ(budget.reserve("sim-1", 20, 100), PILOT_RESERVED);
  }
  const std::vector<LegacyReservation> legacy = {
      {"sim-1", 3},                                   // already known: ignored, its day stays 20
      {"sim-2", 21},   {"sim-3", 21}, {"sim-3", 21},  // repeated in the scan itself
      {"sim-old", -4},                                // a date before 1970 never becomes a row
  };
  {
    PilotBudget budget(path_, member_, legacy);
    // sim-1, sim-2 and sim-3: the repeat in the scan is counted once and sim-old not at all.
    EXPECT_EQ(budget.size(), 3u);
    EXPECT_EQ(budget.reserved_on(21), 2);
    EXPECT_EQ(budget.latest_day(), 21);
    EXPECT_EQ(budget.reserve("sim-4", 21, 2), PILOT_DAILY_LIMIT_REACHED);
    // Reserved and not a retry, because its entry dated -4 was dropped. It becomes the fourth id
    // and the third on day 21.
    EXPECT_EQ(budget.reserve("sim-old", 21, 100), PILOT_RESERVED);
  }
  // Reopening with the same scan adds nothing more, and the file replays.
  PilotBudget again(path_, member_, legacy);
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(again.reserved_on(21), 3);
}

TEST_F(PilotBudgetTest, JournalBelongsToOneMemberAndOneOpener) {
  PilotBudget budget(path_, member_);
  // Refused although the member is right, because the first budget still holds the journal.
  EXPECT_THROW(PilotBudget(path_, member_), zeledge::StateError);
  budget.close();
  EXPECT_THROW(budget.reserve("sim-1", 1, 1), zeledge::StateError);
  EXPECT_THROW(PilotBudget(path_, "urn:zeledge:member:b"), zeledge::StateError);
  // The refused open by the other member must leave the journal intact and free for its owner.
  EXPECT_NO_THROW(PilotBudget(path_, member_));
}

}  // namespace
}  // namespace kavzeledge
