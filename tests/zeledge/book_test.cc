/*
 * Tests a book, a file of hash-chained records that is only ever added to, through its public
 * calls and through the bytes it leaves on disk. The usual path is to append invoices, close the
 * book, change the file and reopen it, then compare the refusal code and text with what is
 * expected. The shared fixture gives each test its own directory and a fault scope, and runs it
 * once with the book held in memory and once spooled with an index beside the file. Some tests
 * build chains by hand to reach states that append refuses to create, and a last group works on
 * the index directly.
 */
#include "zeledge/book.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/canonical.h"
#include "zeledge/grammar.h"

namespace zeledge {
namespace {

namespace fs = std::filesystem;

const std::string ALPHA = "urn:zeledge:member:alpha";
const std::string BETA = "urn:zeledge:member:beta";

// The document number settles which event is recorded and the amount only its content, so two
// calls with one number and two amounts give differing records of one event. The counterparty is
// whichever of the two members is not the given one. The arguments are put into the JSON text as
// they are, so they must not hold quotes or backslashes.
Json invoice(const std::string& member, const std::string& doc_no, const std::string& amount = "100.00") {
  return Json::parse(R"({
    "record_schema": "VIZAVAVO_RECORD_V1",
    "member_id": ")" +
                     member + R"(",
    "role": "SELLER",
    "counterparty_id": ")" +
                     (member == ALPHA ? BETA : ALPHA) + R"(",
    "relation_ref": ")" +
                     grammar::relation_ref("C-1", ALPHA, BETA) + R"(",
    "doc_kind": "INVOICE",
    "own_doc_ref": {"system": "SAP", "company_code": "1000", "document_no": ")" +
                     doc_no + R"(", "fiscal_year": "2026"},
    "originator_doc_no": ")" +
                     doc_no + R"(",
    "doc_date": "2026-07-01",
    "amount": ")" + amount +
                     R"(",
    "currency": "EUR",
    "amount_basis": "GROSS"
  })");
}

// Turns the outcome of f into text: the code of a BookError, the kind of another Error, or an
// empty string if nothing was thrown. Exceptions of other types pass through and fail the test.
// The text argument is written only when something was caught, so a caller that expects no error
// has to start with an empty one.
std::string code_of(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const BookError& e) {
    if (text) {
      *text = e.detail();
    }
    return e.code();
  } catch (const Error& e) {
    if (text) {
      *text = e.what();
    }
    return e.kind();
  }
  return "";
}

// A final line feed adds no empty line, so "a\n" and "a" both give one line, while "a\n\n" gives
// "a" and an empty one. Tests that care about the last line feed therefore compare the whole file.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every line gets a line feed, the last one too, so joining the split lines of a complete book
// gives back its exact bytes. Torn endings are made by adding a fragment after the result.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

// The parameter chooses the regime: true opens the book spooled, false in memory. The same
// expectations hold for both unless a test asks spooled().
class BookTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zeledge-book-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The edge directory does not exist yet; opening the book creates it. Tests that write the
    // file without opening a book first have to make it themselves.
    path_ = dir_ + "/edge/book.jsonl";
    // The scope is tied to this test's directory, so it can be made only once the directory's name
    // is known.
    faults_.emplace(dir_);
  }
  void TearDown() override {
    // The fault scope ends first, so that no planned failure is still in force when the directory
    // is removed.
    faults_.reset();
    fs::remove_all(dir_);
  }
  bool spooled() const { return GetParam(); }
  std::unique_ptr<Book> open() { return std::make_unique<Book>(ALPHA, path_, BookOptions{spooled()}); }
  // Writes n invoices and closes the book.
  std::vector<Entry> fill(int n) {
    auto book = open();
    std::vector<Entry> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(book->append(invoice(ALPHA, "INV-" + std::to_string(i))));
    }
    return out;
  }
  std::string dir_;
  std::string path_;
  std::optional<platform::FaultScope> faults_;
};

TEST(BookChain, FirstLinkVector) {
  // sha256sum of VIZAVAVO:BOOK:V1{"prev":"000…0","record_hash":"111…1","seq":0}
  EXPECT_EQ(entry_hash(0, GENESIS, std::string(64, '1')),
            "1b4c43849d103e7e77865254635fca8cac16774fbb9c12eeb51f6ae780a73372");
  // Position and content both move the link.
  EXPECT_NE(entry_hash(1, GENESIS, std::string(64, '1')), entry_hash(0, GENESIS, std::string(64, '1')));
  EXPECT_NE(entry_hash(0, GENESIS, std::string(64, '2')), entry_hash(0, GENESIS, std::string(64, '1')));
}

TEST(BookChain, MemoryBookAppendsAndRefuses) {
  Book book(ALPHA);
  EXPECT_EQ(book.head(), GENESIS);
  Json rec = invoice(ALPHA, "INV-1");
  Entry first = book.append(rec);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.prev, GENESIS);
  // The book hashes the validated form of a record, so the expected hashes are taken from that
  // form and not from the raw input.
  Json clean = grammar::validate(rec);
  EXPECT_EQ(first.record_hash, grammar::record_hash(clean));
  EXPECT_EQ(first.event_key, grammar::event_key_of(clean));
  EXPECT_EQ(first.entry_hash, entry_hash(0, GENESIS, first.record_hash));
  // The record's members, nested ones included, stand in name order.
  EXPECT_EQ(first.record->dump(), nlohmann::json::parse(clean.dump()).dump());
  // The invoice lists "system" first in this object; finding "company_code" in front shows that
  // nested members were sorted as well.
  EXPECT_EQ((*first.record)["own_doc_ref"].begin().key(), "company_code");
  EXPECT_EQ(canonical_bytes(*first.record), canonical_bytes(clean));

  // A retry returns the first entry and writes nothing new.
  Entry again = book.append(rec);
  EXPECT_EQ(again.entry_hash, first.entry_hash);
  EXPECT_EQ(book.height(), 1);

  std::string text;
  // The same document number with 100.01 instead of 100.00 has the same event key but another
  // record hash. That sets it apart from the retry above, where both are equal.
  EXPECT_EQ(code_of([&] { book.append(invoice(ALPHA, "INV-1", "100.01")); }, &text), "REFUSED_EVENT_ALREADY_RECORDED");
  EXPECT_EQ(text, "event " + first.event_key.substr(0, 16) +
                      "\xE2\x80\xA6 (INVOICE INV-1) is already in this book at seq 0 with different content "
                      "\xE2\x80\x94 a second, differing record of one event is a duplicate document, not a retry");
  EXPECT_EQ(code_of([&] { book.append(invoice(BETA, "INV-2")); }, &text), "REFUSED_FOREIGN_RECORD");
  EXPECT_EQ(text,
            "this book belongs to urn:zeledge:member:alpha; the record asserts urn:zeledge:member:beta "
            "\xE2\x80\x94 a member never writes another member's record, that is what the counterparty's "
            "book is for");
  Json bad = invoice(ALPHA, "INV-3");
  bad["colour"] = "red";
  EXPECT_EQ(code_of([&] { book.append(bad); }), "GrammarError");
  EXPECT_EQ(book.height(), 1);
  // The refusals above used up no position and did not move the head: this entry takes seq 1 and
  // links to the first one.
  Entry second = book.append(invoice(ALPHA, "INV-2"));
  EXPECT_EQ(second.seq, 1);
  EXPECT_EQ(second.prev, first.entry_hash);
  EXPECT_EQ(book.head(), second.entry_hash);
  book.verify();
}

TEST(BookChain, SpooledNeedsAPath) {
  try {
    // Without a path the book lives in memory alone, which contradicts a regime that keeps its
    // entries in the file.
    Book book(ALPHA, std::nullopt, BookOptions{true});
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "a spooled book needs a path: the file is the book");
  }
}

TEST_P(BookTest, ReopenAnswersAsBeforeClosing) {
  std::vector<Entry> written = fill(7);
  auto book = open();
  EXPECT_FALSE(book->recovered_tail());
  EXPECT_EQ(book->height(), 7);
  EXPECT_EQ(book->head(), written.back().entry_hash);
  std::vector<Entry> all = book->entries();
  ASSERT_EQ(all.size(), 7u);
  // Looks up each entry by event key, by record hash and by position; the three ways must lead to
  // the same entry as was written.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].entry_hash, written[i].entry_hash);
    EXPECT_EQ(*all[i].record, *written[i].record);
    auto by_event = book->by_event(written[i].event_key);
    ASSERT_TRUE(by_event.has_value());
    EXPECT_EQ(by_event->seq, static_cast<std::int64_t>(i));
    auto by_hash = book->by_record_hash(written[i].record_hash);
    ASSERT_TRUE(by_hash.has_value());
    EXPECT_EQ(by_hash->entry_hash, written[i].entry_hash);
    auto at = book->entry_at(static_cast<std::int64_t>(i));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->entry_hash, written[i].entry_hash);
  }
  // Positions just outside 0 to 6 give no entry rather than an exception.
  EXPECT_FALSE(book->entry_at(-1).has_value());
  EXPECT_FALSE(book->entry_at(7).has_value());
  EXPECT_FALSE(book->by_event(std::string(64, 'f')).has_value());
  // Both ends of the range are included and cut to the book: with seven entries, 5 to 100 gives
  // positions 5 and 6, and -3 to 0 gives position 0 alone.
  EXPECT_EQ(book->record_hashes(5, 100), (std::vector<std::string>{written[5].record_hash, written[6].record_hash}));
  EXPECT_EQ(book->record_hashes(-3, 0), (std::vector<std::string>{written[0].record_hash}));
  // A range past the end and a range whose start lies after its end are both empty, not errors.
  EXPECT_TRUE(book->record_hashes(7, 9).empty());
  EXPECT_TRUE(book->record_hashes(4, 3).empty());
  // The start is included, so from 4 there are three entries: 4, 5 and 6. A negative start means
  // the whole book.
  std::vector<Entry> since = book->entries_since(4);
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[0].seq, 4);
  EXPECT_TRUE(book->entries_since(7).empty());
  EXPECT_EQ(book->entries_since(-5).size(), 7u);
  auto events = book->events();
  EXPECT_EQ(events.size(), 7u);
  EXPECT_EQ(events.at(written[3].event_key).seq, 3);
  // A retry after reopening still returns the first entry.
  Entry retry = book->append(invoice(ALPHA, "INV-2"));
  EXPECT_EQ(retry.entry_hash, written[2].entry_hash);
  EXPECT_EQ(book->height(), 7);
  Entry next = book->append(invoice(ALPHA, "INV-7"));
  EXPECT_EQ(next.seq, 7);
  // The first append after a reopen must link to the last entry found in the file, or the chain
  // would break at that point.
  EXPECT_EQ(next.prev, written.back().entry_hash);
  book->verify();
}

TEST_P(BookTest, TrimReleasesOnlySpooledMemory) {
  auto book = open();
  for (int i = 0; i < 5; ++i) {
    book->append(invoice(ALPHA, "INV-" + std::to_string(i)));
  }
  std::int64_t released = book->trim(3);
  // Trimming to 3 releases entries 0, 1 and 2. In memory nothing is released, and a second call
  // with the same point finds nothing left to release.
  EXPECT_EQ(released, spooled() ? 3 : 0);
  EXPECT_EQ(book->trim(3), 0);
  // Reads below and above the trim point come from the file or memory
  // alike.
  EXPECT_EQ(book->entries_since(1).size(), 4u);
  EXPECT_EQ(book->entries_since(3).size(), 2u);
  EXPECT_EQ(book->entry_at(1)->seq, 1);
  EXPECT_EQ(book->entry_at(4)->seq, 4);
  EXPECT_EQ(book->by_event(book->entry_at(0)->event_key)->seq, 0);
  // A point past the end is cut to the book: of five entries three are gone already, so two remain
  // to be released.
  EXPECT_EQ(book->trim(100), spooled() ? 2 : 0);
  // With every earlier entry released, the book must still know its height and its head to place
  // this one at 5.
  Entry e = book->append(invoice(ALPHA, "INV-5"));
  EXPECT_EQ(e.seq, 5);
  EXPECT_EQ(book->entries_since(5).size(), 1u);
  EXPECT_EQ(book->entries().size(), 6u);
  book->verify();
}

TEST_P(BookTest, FileIsPrivateAndLinesAreSortedStandardJson) {
  std::vector<Entry> written = fill(2);
  // Only the owner may read or write the book.
  EXPECT_EQ(platform::file_mode(path_), 0600u);
  std::vector<std::string> lines = split_lines(platform::read_file(path_));
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 is a test for a prefix. The members stand in name order,
  // with a blank after each colon and comma.
  EXPECT_EQ(lines[0].rfind("{\"entry_hash\": \"" + written[0].entry_hash + "\", \"event_key\": \"", 0), 0u);
  EXPECT_NE(lines[0].find("\"record\": {\"amount\": \"100.00\", \"amount_basis\": \"GROSS\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"own_doc_ref\": {\"company_code\": \"1000\", \"document_no\": \"INV-0\""),
            std::string::npos);
  // The ending `, "seq": 1}` is 11 characters long, and seq comes last because the names are
  // sorted.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 11), ", \"seq\": 1}");
}

TEST_P(BookTest, TornLastLineIsDroppedAndTheFileRewritten) {
  fill(3);
  std::string content = platform::read_file(path_);
  std::vector<std::string> lines = split_lines(content);
  // Two whole lines and half of the third without a line feed: the shape an interrupted write
  // leaves.
  std::string cut = join_lines({lines[0], lines[1]}) + lines[2].substr(0, lines[2].size() / 2);
  platform::write_atomic(path_, cut);
  {
    auto book = open();
    EXPECT_TRUE(book->recovered_tail());
    EXPECT_EQ(book->height(), 2);
    // Opening cuts the file back to its whole lines at once and leaves no recovery file behind,
    // and the owner-only mode is kept.
    EXPECT_EQ(platform::read_file(path_), join_lines({lines[0], lines[1]}));
    EXPECT_FALSE(platform::file_exists(path_ + ".recover"));
    EXPECT_EQ(platform::file_mode(path_), 0600u);
    Entry again = book->append(invoice(ALPHA, "INV-2"));
    EXPECT_EQ(again.seq, 2);
  }
  auto book = open();
  EXPECT_FALSE(book->recovered_tail());
  EXPECT_EQ(book->height(), 3);
  // Appending the lost record again gives the same bytes as before the cut, because an entry
  // depends only on its record and its place in the chain.
  EXPECT_EQ(platform::read_file(path_), content);
}

TEST_P(BookTest, WholeLastLineWithoutLineFeedIsKeptAndFinished) {
  fill(2);
  std::string content = platform::read_file(path_);
  // Only the final line feed is taken away. The entry itself is whole, so it is kept and not
  // counted as a recovered tail.
  platform::write_atomic(path_, content.substr(0, content.size() - 1));
  {
    auto book = open();
    EXPECT_FALSE(book->recovered_tail());
    EXPECT_EQ(book->height(), 2);
    // Opening puts the line feed back. Without it the next append would be joined to the end of
    // the last entry and damage both.
    EXPECT_EQ(platform::read_file(path_), content);
    book->append(invoice(ALPHA, "INV-2"));
  }
  auto book = open();
  EXPECT_EQ(book->height(), 3);
  EXPECT_EQ(split_lines(platform::read_file(path_)).size(), 3u);
}

TEST_P(BookTest, DamagedLinesAreRefusedNotRepaired) {
  fill(3);
  std::vector<std::string> lines = split_lines(platform::read_file(path_));
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool final_line_feed;
    std::string text;
  };
  // The messages count lines from 0. What separates the last case from a torn write is the line
  // feed: a cut line that still ends with one was written in full, so the book does not drop it.
  const Case cases[] = {
      {"middle line cut",
       {lines[0], lines[1].substr(0, 40), lines[2]},
       true,
       path_ + ": line 1 is corrupt and is not the last line " + dash + " this is damage, not a torn write"},
      {"empty middle line",
       {lines[0], "", lines[1], lines[2]},
       true,
       path_ + ": line 1 is corrupt and is not the last line " + dash + " this is damage, not a torn write"},
      {"whole last line garbled",
       {lines[0], lines[1], lines[2].substr(0, 50)},
       true,
       path_ + ": line 2 is corrupt and ends with a line feed, so it was written whole " + dash +
           " this is damage, not a torn write"},
  };
  for (const Case& c : cases) {
    std::string bytes = join_lines(c.lines);
    platform::write_atomic(path_, bytes);
    std::string text;
    EXPECT_EQ(code_of([&] { open(); }, &text), "REFUSED_CHAIN_BROKEN") << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    // A refused open must leave the file exactly as it was, so that the damage can still be
    // examined.
    EXPECT_EQ(platform::read_file(path_), bytes) << c.name;
  }
}

// Rewrites line i of the book through edit and checks what the open says.
TEST_P(BookTest, TamperedEntriesBreakTheChain) {
  std::vector<Entry> written = fill(3);
  std::string original = platform::read_file(path_);
  struct Case {
    const char* name;
    int line;
    std::function<void(Json&)> edit;
    std::string code;
    std::string text;
  };
  // A record edit whose record hash and link are recomputed, so that only
  // the stale event key gives it away.
  auto rehash = [](Json& j) {
    // The record hash has to be renewed before the entry hash, which covers it; in the other order
    // the link would be made over the old value.
    j["record_hash"] = grammar::record_hash(j["record"]);
    j["entry_hash"] =
        entry_hash(j["seq"].get<std::int64_t>(), j["prev"].get<std::string>(), j["record_hash"].get<std::string>());
  };
  // Many edits break more than one rule, and the text shows which check speaks first. A changed
  // seq or prev also spoils the entry hash, yet the message names seq or prev, and a changed
  // record hash is reported before the link that covers it.
  const Case cases[] = {
      {"record value", 1, [](Json& j) { j["record"]["amount"] = "999.00"; }, "REFUSED_CHAIN_BROKEN",
       "entry 1: record_hash does not re-derive from the record"},
      {"seq", 1, [](Json& j) { j["seq"] = 5; }, "REFUSED_CHAIN_BROKEN", "entry 1: seq is 5"},
      {"prev", 2, [](Json& j) { j["prev"] = std::string(GENESIS); }, "REFUSED_CHAIN_BROKEN",
       "entry 2: prev does not match the previous entry"},
      {"entry hash", 0, [](Json& j) { j["entry_hash"] = std::string(64, 'a'); }, "REFUSED_CHAIN_BROKEN",
       "entry 0: entry_hash does not re-derive"},
      {"record hash only", 0, [](Json& j) { j["record_hash"] = std::string(64, 'b'); }, "REFUSED_CHAIN_BROKEN",
       "entry 0: record_hash does not re-derive from the record"},
      {"event key only", 2, [](Json& j) { j["event_key"] = std::string(64, 'c'); }, "REFUSED_CHAIN_BROKEN",
       "entry 2: event_key does not re-derive from the record"},
      {"re-hashed last record", 2,
       [&](Json& j) {
         j["record"]["originator_doc_no"] = "INV-99";
         j["record"]["own_doc_ref"]["document_no"] = "INV-99";
         rehash(j);
       },
       "REFUSED_CHAIN_BROKEN", "entry 2: event_key does not re-derive from the record"},
      {"seq as text", 0, [](Json& j) { j["seq"] = "0"; }, "REFUSED_CHAIN_BROKEN",
       "entry 0: seq must be an integer, got str"},
      {"seq as boolean", 0, [](Json& j) { j["seq"] = false; }, "REFUSED_CHAIN_BROKEN",
       "entry 0: seq must be an integer, got bool"},
      {"extra field", 1, [](Json& j) { j["note"] = "x"; }, "REFUSED_CHAIN_BROKEN",
       "entry 1: unknown entry field(s) ['note']"},
      {"missing field", 1, [](Json& j) { j.erase("prev"); }, "KeyError", "'prev'"},
      {"not an object", 1, [](Json& j) { j = Json::array({1}); }, "REFUSED_CHAIN_BROKEN",
       "entry 1: a line must hold an entry object"},
  };
  for (const Case& c : cases) {
    // Every case starts from the untouched file, so the edits do not add up.
    std::vector<std::string> lines = split_lines(original);
    Json j = Json::parse(lines[static_cast<std::size_t>(c.line)]);
    c.edit(j);
    // This writes the line without the blanks that the book puts after colons and commas. The
    // faults reported are still about content, so the reader does not insist on the exact spacing.
    lines[static_cast<std::size_t>(c.line)] = j.dump();
    platform::write_atomic(path_, join_lines(lines));
    std::string text;
    EXPECT_EQ(code_of([&] { open(); }, &text), c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_P(BookTest, RepeatedEventInAConsistentChainIsRefused) {
  // Entries whose every hash re-derives, but two of them record one event:
  // append never writes that, so the file was made elsewhere.
  Json a = grammar::validate(invoice(ALPHA, "INV-1", "1.00"));
  // Same document number as above but another amount: the record hashes differ while the event
  // keys are equal.
  Json b = grammar::validate(invoice(ALPHA, "INV-1", "2.00"));
  std::string prev(GENESIS);
  std::vector<std::string> lines;
  for (const Json& rec : {a, b}) {
    Entry e;
    e.seq = static_cast<std::int64_t>(lines.size());
    e.prev = prev;
    e.record_hash = grammar::record_hash(rec);
    e.event_key = grammar::event_key_of(rec);
    e.entry_hash = entry_hash(e.seq, e.prev, e.record_hash);
    e.record = std::make_shared<const Json>(rec);
    lines.push_back(entry_line(e));
    // Moves the link on only after the entry is finished; each entry must refer to the one before
    // it, not to itself.
    prev = e.entry_hash;
  }
  // No book has been opened in this test, so the directory has to be made before the file.
  platform::make_dirs(platform::parent_dir(path_));
  platform::write_atomic(path_, join_lines(lines));
  std::string text;
  EXPECT_EQ(code_of([&] { open(); }, &text), "REFUSED_CHAIN_BROKEN");
  EXPECT_EQ(text, "entry 1: repeats the record or event of an earlier entry");
}

// Faults are reported in file order whatever the regime: a repeated record
// or event before a broken link is the fault named, and the other way round.
TEST_P(BookTest, TheFirstFaultInFileOrderIsReported) {
  // Lines of a valid chain of records; breaks lists entries whose prev is
  // wrong (their own hashes still re-derive).
  auto chain_lines = [](const std::vector<Json>& records, const std::set<std::int64_t>& breaks) {
    std::string prev(GENESIS);
    std::vector<std::string> lines;
    for (const Json& r : records) {
      Json rec = grammar::validate(r);
      Entry e;
      e.seq = static_cast<std::int64_t>(lines.size());
      // The wrong value goes into the entry hash below, so this entry is consistent in itself and
      // only its link is wrong.
      e.prev = breaks.count(e.seq) != 0 ? std::string(64, 'f') : prev;
      e.record_hash = grammar::record_hash(rec);
      e.event_key = grammar::event_key_of(rec);
      e.entry_hash = entry_hash(e.seq, e.prev, e.record_hash);
      e.record = std::make_shared<const Json>(rec);
      lines.push_back(entry_line(e));
      // The next entry links to this one even when this one's own prev was wrong, so a listed
      // break causes one fault and not a series of them.
      prev = e.entry_hash;
    }
    return lines;
  };
  const std::string repeat = "repeats the record or event of an earlier entry";
  const std::string bad_prev = "prev does not match the previous entry";
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::set<std::int64_t> breaks;
    std::string text;
  };
  // In the last case entry 4 repeats entry 0 and entry 3 repeats entry 1. Entry 3 must be named,
  // so what counts is where the repeat stands, not where its original does.
  const std::vector<Case> cases = {
      {"same event, other content, then a break",
       {invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-1", "1.00"), invoice(ALPHA, "INV-1", "2.00"),
        invoice(ALPHA, "INV-3"), invoice(ALPHA, "INV-4")},
       {3},
       "entry 2: " + repeat},
      {"same record twice, then a break",
       {invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-1"), invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-3")},
       {3},
       "entry 2: " + repeat},
      {"a break, then a repeat",
       {invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-1"), invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-3")},
       {1},
       "entry 1: " + bad_prev},
      {"two repeats: the earlier one",
       {invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-1"), invoice(ALPHA, "INV-2"), invoice(ALPHA, "INV-1", "9.00"),
        invoice(ALPHA, "INV-0", "9.00")},
       {},
       "entry 3: " + repeat},
  };
  platform::make_dirs(platform::parent_dir(path_));
  for (const Case& c : cases) {
    platform::write_atomic(path_, join_lines(chain_lines(c.records, c.breaks)));
    std::string text;
    EXPECT_EQ(code_of([&] { open(); }, &text), "REFUSED_CHAIN_BROKEN") << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  // After refused opens, a sound file opens and answers lookups.
  platform::write_atomic(path_, join_lines(chain_lines({invoice(ALPHA, "INV-0"), invoice(ALPHA, "INV-1")}, {})));
  auto book = open();
  EXPECT_EQ(book->height(), 2);
  Json rec = grammar::validate(invoice(ALPHA, "INV-1"));
  // The refused files before this one held the same document numbers, so these lookups also show
  // that nothing of them stayed behind for the spooled book.
  ASSERT_TRUE(book->by_event(grammar::event_key_of(rec)));
  EXPECT_EQ(book->by_record_hash(grammar::record_hash(rec))->seq, 1);
}

// The link hash against the general canonical writer, including texts
// that need escaping and integers at the edge of the canonical range.
TEST(EntryHash, MatchesTheCanonicalWriterForEveryKindOfText) {
  const std::string hex(64, 'b');
  struct Case {
    std::int64_t seq;
    std::string prev;
    std::string record_hash;
  };
  const std::vector<Case> cases = {
      {0, std::string(GENESIS), hex}, {7, std::string(64, 'A'), hex}, {-1, "", ""},
      {MAX_SAFE_INTEGER, hex, hex},   {-MAX_SAFE_INTEGER, hex, hex},  {3, "a\"b", hex},
      {3, hex, "back\\slash"},        {3, "caf\xc3\xa9", hex},        {3, "tab\there", "new\nline"},
      {3, "with space", hex},
  };
  for (const Case& c : cases) {
    // The members go in as seq, prev, record_hash, whereas the canonical text sorts them to prev,
    // record_hash, seq. Equal hashes mean that entry_hash builds the sorted and escaped text by
    // itself.
    Json link = Json::object();
    link["seq"] = c.seq;
    link["prev"] = c.prev;
    link["record_hash"] = c.record_hash;
    // The domain prefix goes in front of the canonical bytes without a separator and is part of
    // what is hashed.
    std::string bytes(DOMAIN_BOOK);
    bytes += canonical_bytes(link);
    EXPECT_EQ(entry_hash(c.seq, c.prev, c.record_hash), platform::sha256_hex(bytes)) << c.prev << " " << c.seq;
  }
  // One step beyond the limit on either side is refused with an exception rather than hashed.
  for (std::int64_t seq : {MAX_SAFE_INTEGER + 1, -MAX_SAFE_INTEGER - 1}) {
    EXPECT_THROW(entry_hash(seq, hex, hex), CanonicalizationError) << seq;
  }
}

TEST_P(BookTest, ClosedBookRefusesEverything) {
  auto book = open();
  book->append(invoice(ALPHA, "INV-1"));
  book->close();
  // Closing twice is allowed; the second call does nothing that would throw.
  book->close();
  // Reads are in the list as well as writes: a closed book gives no answer even about entries it
  // held in memory.
  const std::vector<std::function<void()>> ops = {
      [&] { book->head(); },        [&] { book->height(); },
      [&] { book->entries(); },     [&] { book->entries_since(0); },
      [&] { book->entry_at(0); },   [&] { book->record_hashes(0, 0); },
      [&] { book->by_event("x"); }, [&] { book->events(); },
      [&] { book->trim(1); },       [&] { book->append(invoice(ALPHA, "INV-2")); },
      [&] { book->verify(); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::string text;
    EXPECT_EQ(code_of(ops[i], &text), "RuntimeError") << i;
    EXPECT_EQ(text, "book is closed") << i;
  }
}

TEST_P(BookTest, FailedWritesNeverLeaveAPartialLineOrReuseASeq) {
  // How many writes and syncs a clean run of four appends makes.
  fill(4);
  std::int64_t writes = faults_->count(platform::FaultOp::write);
  std::int64_t syncs = faults_->count(platform::FaultOp::sync);
  // Each append needs at least one write and one sync of its own. Lower counts would mean that the
  // loops below miss some of the steps they are meant to fail.
  ASSERT_GE(writes, 4);
  ASSERT_GE(syncs, 4);
  // Repeats the four appends once for every write and every sync of the clean run, failing that
  // call alone or, if persistent, that call and those after it.
  for (auto op : {platform::FaultOp::write, platform::FaultOp::sync}) {
    for (bool persistent : {false, true}) {
      std::int64_t count = op == platform::FaultOp::write ? writes : syncs;
      for (std::int64_t k = 1; k <= count; ++k) {
        SCOPED_TRACE(std::string(op == platform::FaultOp::write ? "write " : "sync ") + std::to_string(k) +
                     (persistent ? " persistent" : " once"));
        // Each pass begins without a book, as the counted run did.
        fs::remove_all(dir_ + "/edge");
        faults_->inject({op, k, persistent, ENOSPC});
        std::vector<Entry> acked;
        std::vector<std::string> attempted_hashes;
        {
          auto book = open();
          for (int i = 0; i < 4; ++i) {
            Json rec = invoice(ALPHA, "INV-" + std::to_string(i));
            // Noted before the attempt, so that an append which fails but still reaches the disk
            // can be recognised after the reopen.
            attempted_hashes.push_back(grammar::record_hash(grammar::validate(rec)));
            // Only the append may fail. An exception from opening the book lies outside this block
            // and would fail the test.
            try {
              Entry e = book->append(rec);
              // Acknowledged appends take consecutive seqs after the last
              // acknowledged one: a failure never burns or reuses one.
              EXPECT_EQ(e.seq, static_cast<std::int64_t>(acked.size()));
              acked.push_back(e);
            } catch (const BookStateError&) {
            }
          }
          if (!persistent) {
            // Only the one planned call failed; the book went on.
            EXPECT_EQ(acked.size(), 3u);
          }
        }
        // The faults are lifted before the reopen, which therefore shows what really is on disk.
        faults_->clear();
        auto book = open();
        book->verify();
        // After a single failure the book must have undone the partial write itself, so no torn
        // tail may be found. Only when the failures persist can the undo fail too and leave one.
        EXPECT_FALSE(book->recovered_tail() && !persistent);
        std::int64_t h = book->height();
        ASSERT_GE(h, static_cast<std::int64_t>(acked.size()));
        // At most the one append that failed after reaching the disk and
        // could not be undone survives beyond the acknowledged ones.
        EXPECT_LE(h, static_cast<std::int64_t>(acked.size()) + 1);
        for (const Entry& e : acked) {
          auto got = book->entry_at(e.seq);
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->entry_hash, e.entry_hash);
        }
        for (const Entry& e : book->entries()) {
          // Whatever survived must be one of the records that were tried; this rules out an entry
          // made of mixed or damaged content.
          EXPECT_NE(std::find(attempted_hashes.begin(), attempted_hashes.end(), e.record_hash), attempted_hashes.end());
        }
        // And the book takes new appends.
        Entry more = book->append(invoice(ALPHA, "INV-9"));
        // The new entry takes the position right after those on disk, so the earlier failure
        // leaves neither a gap nor a repeated position.
        EXPECT_EQ(more.seq, h);
      }
    }
  }
}

TEST_P(BookTest, BookLatchedAfterAnUndoableFailureUntilReopened) {
  auto book = open();
  book->append(invoice(ALPHA, "INV-0"));
  // Every sync fails: the append's fdatasync and the undo's fsync alike.
  faults_->inject({platform::FaultOp::sync, 1, true, EIO});
  std::string text;
  EXPECT_EQ(code_of([&] { book->append(invoice(ALPHA, "INV-1")); }, &text), "RuntimeError");
  EXPECT_EQ(text.rfind("book write failed: ", 0), 0u) << text;
  faults_->clear();
  // The fault is gone by now and the append is still refused: the book object itself remembers
  // that it no longer knows the state of its file.
  EXPECT_EQ(code_of([&] { book->append(invoice(ALPHA, "INV-2")); }, &text), "RuntimeError");
  EXPECT_EQ(text, "book is unusable after a failed write; reopen it to find what is on disk");
  // Even the height is withheld, because the failed append may or may not be part of the file.
  EXPECT_EQ(code_of([&] { book->height(); }), "RuntimeError");
  // The failed book is let go before a new one opens the same path.
  book.reset();
  auto reopened = open();
  reopened->verify();
  // The file holds INV-0 and possibly INV-1, whose bytes may have stayed when the undo failed.
  // INV-2 was turned away before anything was written.
  EXPECT_LE(reopened->height(), 2);
}

TEST_P(BookTest, ConcurrentAppendsAndReadsStayConsistent) {
  auto book = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop goes on changing it. The book is shared by
    // reference, which holds because all threads are joined before it is closed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        book->append(invoice(ALPHA, "T" + std::to_string(t) + "-" + std::to_string(i)));
        // Other threads may append right after this call, but a book only grows: position h - 1
        // exists by then, and the range 0 to h - 1 has exactly h hashes.
        std::int64_t h = book->height();
        auto e = book->entry_at(h - 1);
        EXPECT_TRUE(e.has_value());
        EXPECT_EQ(book->record_hashes(0, h - 1).size(), static_cast<std::size_t>(h));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Four threads with 25 appends each, and no two share a document number, so none is taken for a
  // retry.
  EXPECT_EQ(book->height(), 100);
  book->verify();
  book.reset();
  // Reading the file afresh shows that the lines of different threads were written whole and in
  // chain order.
  open()->verify();
}

TEST_P(BookTest, BlankLastLineIsATornTail) {
  fill(3);
  const std::string content = platform::read_file(path_);
  // Blank endings count as torn with or without a line feed. This differs from a cut entry that
  // ends with a line feed, and from an empty line in the middle, which are both refused as damage.
  for (const char* tail : {"\n", "   \n", " \t\r\n", "  "}) {
    SCOPED_TRACE(std::string("tail of ") + std::to_string(std::string(tail).size()) + " bytes");
    platform::write_atomic(path_, content + tail);
    auto book = open();
    EXPECT_TRUE(book->recovered_tail());
    EXPECT_EQ(book->height(), 3);
    EXPECT_EQ(platform::read_file(path_), content);
    book->verify();
  }
}

TEST_P(BookTest, LineNamingAMemberTwiceIsDamage) {
  fill(3);
  std::vector<std::string> lines = split_lines(platform::read_file(path_));
  // A person reading the line sees 999.00; the reader would keep 100.00,
  // which the hash covers.
  const std::string from = "\"record\": {\"amount\": \"100.00\"";
  std::size_t at = lines[1].find(from);
  ASSERT_NE(at, std::string::npos);
  // The genuine amount is kept as the second of the two, so every hash of the line still fits.
  // Only a check for repeated names can find this edit.
  lines[1].replace(at, from.size(), "\"record\": {\"amount\": \"999.00\", \"amount\": \"100.00\"");
  platform::write_atomic(path_, join_lines(lines));
  std::string text;
  EXPECT_EQ(code_of([&] { open(); }, &text), "REFUSED_CHAIN_BROKEN");
  EXPECT_EQ(text, "entry 1: member name 'amount' appears twice in one object at $.record");
}

TEST_P(BookTest, EventKeyThatCannotBeDerivedNamesItsCause) {
  fill(3);
  std::vector<std::string> lines = split_lines(platform::read_file(path_));
  Json j = Json::parse(lines[2]);
  j["record"]["originator_doc_no"] = "INV 2";  // a blank is no document number
  // Both hashes are renewed without validating the record, so they fit the bad document number and
  // the open gets as far as deriving the event key. The edit is on the last line, so no later link
  // is disturbed.
  j["record_hash"] = grammar::record_hash(j["record"]);
  j["entry_hash"] =
      entry_hash(j["seq"].get<std::int64_t>(), j["prev"].get<std::string>(), j["record_hash"].get<std::string>());
  lines[2] = j.dump();
  platform::write_atomic(path_, join_lines(lines));
  std::string text;
  EXPECT_EQ(code_of([&] { open(); }, &text), "REFUSED_CHAIN_BROKEN");
  EXPECT_EQ(text,
            "entry 2: event_key cannot be derived from the record: originator_doc_no: not a document number: 'INV 2'");
}

TEST_P(BookTest, SideFilesArePrivate) {
  fill(2);
  auto book = open();
  book->append(invoice(ALPHA, "INV-2"));
  // The memory regime keeps no index file at all, so there is nothing more to check.
  if (!spooled()) {
    EXPECT_FALSE(platform::file_exists(path_ + ".idx"));
    return;
  }
  EXPECT_EQ(platform::file_mode(path_ + ".idx"), 0600u);
  // SQLite creates these two files as it needs them and normally removes them when the last
  // connection closes. The book is therefore kept open here, and a file that is absent is passed
  // over.
  for (const char* suffix : {".idx-wal", ".idx-shm"}) {
    if (platform::file_exists(path_ + suffix)) {
      EXPECT_EQ(platform::file_mode(path_ + suffix), 0600u) << suffix;
    }
  }
}

// A read-only view opens what the worker would refuse, writes nothing, lists
// what still reads and reports the first fault from verify.
TEST(BookReadOnly, DamagedFilesOpenUnwrittenAndShowTheirFirstFault) {
  char tmpl[] = "/tmp/zeledge-book-ro-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/book.jsonl";
  std::vector<std::string> lines;
  {
    Book book(ALPHA, path);
    for (int i = 0; i < 3; ++i) {
      book.append(invoice(ALPHA, "INV-" + std::to_string(i)));
    }
  }
  lines = split_lines(platform::read_file(path));
  std::string edited = lines[1];
  // The quoted amount is 8 characters, 6 for 100.00 and 2 for the quotes, and is replaced by one
  // of equal length. The hashes stay as they were and no longer fit.
  edited.replace(edited.find("\"100.00\""), 8, "\"999.00\"");
  const std::string dash = "\xE2\x80\x94";
  // The count in listed is how many entries can still be read, and an empty fault means that
  // verify passes.
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t listed;
    std::optional<std::string> fault;
  };
  // An entry with a wrong hash is still listed, while a line that cannot be parsed is left out,
  // which gives 3 and 2 entries. A torn or blank last line is no fault here, just as the writer
  // would recover from it.
  const Case cases[] = {
      {"edited amount", join_lines({lines[0], edited, lines[2]}), 3,
       "entry 1: record_hash does not re-derive from the record"},
      {"corrupt middle line", join_lines({lines[0], "{\"seq\": 1, ", lines[2]}), 2,
       path + ": line 1 is corrupt and is not the last line " + dash + " this is damage, not a torn write"},
      {"torn last line", join_lines({lines[0], lines[1]}) + lines[2].substr(0, 30), 2, std::nullopt},
      {"blank last line", join_lines(lines) + "\n", 3, std::nullopt},
  };
  BookOptions options;
  options.read_only = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::write_atomic(path, c.bytes);
    Book book(ALPHA, path, options);
    EXPECT_EQ(book.height(), c.listed);
    EXPECT_EQ(book.entries().size(), static_cast<std::size_t>(c.listed));
    EXPECT_EQ(book.damage(), c.fault);
    // Declared anew for each case, because code_of leaves it untouched when verify passes and it
    // must then be empty.
    std::string text;
    EXPECT_EQ(code_of([&] { book.verify(); }, &text), c.fault ? "REFUSED_CHAIN_BROKEN" : "");
    EXPECT_EQ(text, c.fault.value_or(""));
    EXPECT_EQ(code_of([&] { book.append(invoice(ALPHA, "INV-9")); }, &text), "RuntimeError");
    EXPECT_EQ(text, "this book was opened for reading only");
    // The torn and the blank ending are still there: a read-only book passes over them, whereas a
    // writing one would rewrite the file.
    EXPECT_EQ(platform::read_file(path), c.bytes);
    EXPECT_FALSE(platform::file_exists(path + ".idx"));
    EXPECT_FALSE(platform::file_exists(path + ".recover"));
  }
  // The writer still refuses the damaged file.
  platform::write_atomic(path, cases[0].bytes);
  EXPECT_EQ(code_of([&] { Book book(ALPHA, path); }), "REFUSED_CHAIN_BROKEN");
  options.spooled = true;
  // The file is still the damaged one and read_only is still set. A ValueError instead of a broken
  // chain shows that the combination of options is refused before the content is judged.
  EXPECT_EQ(code_of([&] { Book book(ALPHA, path, options); }), "ValueError");
  fs::remove_all(dir);
}

// Runs every BookTest twice, with false named Memory and true named Spooled in the test names.
INSTANTIATE_TEST_SUITE_P(Regimes, BookTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Spooled" : "Memory"; });

// A suite of its own, so that tests which open the index file can be run for the spooled regime
// alone.
class SpooledIndexTest : public BookTest {};

TEST_P(SpooledIndexTest, StaleSideFilesAreReplaced) {
  std::vector<Entry> written = fill(3);
  // Leftovers that disagree with the book: garbage in the index and its
  // WAL and shared-memory files.
  for (const char* suffix : {".idx", ".idx-wal", ".idx-shm"}) {
    // The book itself is sound, so an open must rebuild the index from it and must not fail on the
    // leftovers or trust them.
    platform::write_atomic(path_ + suffix, "not a database");
  }
  auto book = open();
  EXPECT_EQ(book->by_event(written[1].event_key)->seq, 1);
  EXPECT_EQ(book->record_hashes(0, 2).size(), 3u);
  // A second connection to the index, opened while the book is in use, shows one row for each
  // entry.
  platform::Database db(path_ + ".idx");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM entries"), 3);
  EXPECT_EQ(db.journal_mode(), "wal");
}

TEST_P(SpooledIndexTest, RebuiltIndexKeepsBothHashesUnique) {
  std::vector<Entry> written = fill(3);
  auto book = open();  // rebuilt from the file
  platform::Database db(path_ + ".idx");
  struct Case {
    const char* name;
    std::string record_hash;
    std::string event_key;
  };
  // Each case repeats one hash and gives a new value for the other, so only the rule under test
  // can refuse the row. Position 9 is free, since the book ends at 2.
  const Case cases[] = {
      {"repeated record hash", written[0].record_hash, std::string(64, 'e')},
      {"repeated event key", std::string(64, 'e'), written[1].event_key},
  };
  for (const Case& c : cases) {
    platform::Statement insert =
        db.prepare("INSERT INTO entries (seq, record_hash, event_key, offset) VALUES (9, ?, ?, 0)");
    insert.bind(1, c.record_hash).bind(2, c.event_key);
    try {
      insert.run();
      ADD_FAILURE() << c.name << " accepted";
    } catch (const platform::SqliteError& e) {
      // SQLite may report an extended code whose low byte is the general one: a broken UNIQUE rule
      // is 2067 = 8 * 256 + 19, and the mask leaves 19.
      EXPECT_EQ(e.code() & 0xff, 19) << c.name;  // SQLITE_CONSTRAINT
    }
  }
  // The refused rows left no trace, and the book goes on answering from the same index.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM entries"), 3);
  EXPECT_EQ(book->by_event(written[2].event_key)->seq, 2);
}

TEST_P(SpooledIndexTest, FailedIndexWriteWritesNothing) {
  std::vector<Entry> written = fill(2);
  auto book = open();
  std::string before = platform::read_file(path_);
  {
    // Another connection holds the index's write lock.
    platform::Database other(path_ + ".idx");
    // IMMEDIATE takes the write lock at once instead of at the first change, so the book's own
    // index write finds it taken.
    other.exec("BEGIN IMMEDIATE");
    std::string text;
    EXPECT_EQ(code_of([&] { book->append(invoice(ALPHA, "INV-2")); }, &text), "RuntimeError");
    EXPECT_EQ(text.rfind("book index write failed: ", 0), 0u) << text;
    // An entry must not reach the file when its index row could not be written, or the two would
    // disagree.
    EXPECT_EQ(platform::read_file(path_), before);
    EXPECT_EQ(book->height(), 2);
    other.exec("ROLLBACK");
  }
  // Unlike a failed file write that cannot be undone, this failure does not make the book
  // unusable: the same append succeeds once the lock is released, and it takes the position it
  // would have had.
  Entry e = book->append(invoice(ALPHA, "INV-2"));
  EXPECT_EQ(e.seq, 2);
  EXPECT_EQ(book->by_event(e.event_key)->seq, 2);
}

INSTANTIATE_TEST_SUITE_P(Spooled, SpooledIndexTest, ::testing::Values(true));

}  // namespace
}  // namespace zeledge
