/*
 * Checks that the verifier accepts sound books and names the exact fault in damaged ones. Apart
 * from the StreamingRoot test, each test has write_edge seal a real book into a TempDir, then
 * gives its files, as written or altered, to the verifier, either in this process through
 * verify_cli or as the built command. Three tests also put the same files to the Python verifier
 * through python_batch, so two implementations have to agree. The edge that writes a book is
 * closed before anything else opens its files, and expected verdicts depend on the entry numbers,
 * amounts and periods that write_edge and invoice derive from a loop counter.
 */
#include "zeledge/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/sqlite.h"
#include "support/run.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"
#include "zeledge/cli.h"
#include "zeledge/custody.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/grammar.h"
#include "zeledge/mcp/server.h"
#include "zeledge/outbox.h"
#include "zeledge/snapshot.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace {

namespace fs = std::filesystem;

// Books here are written with a forced write per record: in memory where the
// machine has a memory file system, as the test is about the bytes.
class TempDir {
 public:
  TempDir() {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/zeledge-verify-XXXXXX";
    // mkdtemp replaces the six X's in the buffer it is given, which is why it gets the string's
    // own writable data; afterwards tmpl holds the name of the directory that was made.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory from " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw: a failed
    // removal leaves files behind but does not end the test run.
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object's test
  // still reads from it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

const std::string BUYER = "urn:zeledge:member:buyer";
const std::string SELLER = "urn:zeledge:member:seller";
const std::string SAP = "SAP-S4HANA";
// The UTF-8 bytes of an em dash, spelled out so that the expected messages do not depend on the
// source file's encoding.
const std::string DASH = "\xE2\x80\x94";

// Builds a fresh registry on each call, so edges opened by different tests, or one after another
// on the same book, share no member state.
std::shared_ptr<MemberRegistry> network() {
  auto r = std::make_shared<MemberRegistry>();
  r->register_member(Member(BUYER, "Buyer d.o.o.", "HR", SAP));
  r->register_member(Member(SELLER, "Seller d.o.o.", "HR", SAP));
  return r;
}

Json invoice(const std::string& number, int i) {
  testbed::NativeFacts f;
  f.company_code = "C001";
  f.document_no = number;
  f.doc_date = "2026-07-20";
  // The amount identifies the invoice: i = 3 gives "1003.50". Tests find an entry in the raw book
  // text by this string, so changing the formula breaks their searches.
  f.amount = std::to_string(1000 + i) + ".50";
  f.currency = "EUR";
  return testbed::native_document(SAP, "INVOICE", f);
}

std::string read(const std::string& path) {
  return platform::read_file(path);
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Splits on line feeds and drops them. A text ending in a line feed gives no empty last element,
// while an unfinished last line is returned like a complete one, so joined() restores the input
// exactly only if it ended in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l + "\n";
  }
  return out;
}

// A seller's edge as the worker keeps it: a spooled book, its custody
// journal beside it and a file sink's history, with `count` invoices sealed
// every `seal_every` records and `unsealed` more left open.
struct Written {
  std::string book;
  std::string sink;
  std::vector<std::string> event_keys;
  std::string head;
  std::int64_t snapshots = 0;
};

// Records the invoices in order, so event_keys[i] belongs to entry i. Another prefix gives other
// document numbers, and with them records that do not occur in a book written with the default.
Written write_edge(const std::string& dir, int count, int seal_every, int unsealed, const std::string& prefix = "RE") {
  Written w;
  w.book = dir + "/book.jsonl";
  w.sink = dir + "/snapshots.jsonl";
  EdgeOptions o;
  o.book_path = w.book;
  o.spool = true;
  o.sink = std::make_shared<FileSink>(w.sink);
  ZELedge edge(SELLER, network(), std::make_shared<adapters::ErpAdapter>(adapters::adapter_for(SAP)), o);
  Relation rel = edge.open_relation("HS-1", BUYER, "SELLER");
  auto record = [&](int i) {
    Entry e = edge.record(invoice(prefix + "-" + std::to_string(i), i), rel);
    w.event_keys.push_back(e.event_key);
    // Overwritten by each record, so it ends as the hash of the last entry, sealed or not, which
    // is the chain head a verifier should report.
    w.head = e.entry_hash;
  };
  for (int i = 0; i < count; ++i) {
    record(i);
    // Seals at each full run and once more at the end of the sealed part. With count 40 and
    // seal_every 7 that is after 7, 14, 21, 28, 35 and 40 records: six snapshots, the last over
    // five records. When count is a multiple of seal_every the two conditions meet on the same
    // record and seal once.
    if ((i + 1) % seal_every == 0 || i + 1 == count) {
      // The period ends in the index of the last record in the run, not in a padded day: four
      // records sealed in twos give "2026-07-1" and "2026-07-3". The custody test edits the first
      // of these by its text.
      edge.seal("2026-07-" + std::to_string(i));
    }
  }
  // Comes after the last seal, so these entries are in the chain but under no snapshot. Their
  // numbers go on from count, which keeps invoice numbers distinct.
  for (int i = count; i < count + unsealed; ++i) {
    record(i);
  }
  w.snapshots = static_cast<std::int64_t>(edge.sealed().size());
  edge.close();
  return w;
}

// The disclosure as the MCP tool hands it over: its "content".
std::string disclose(const std::string& dir, const std::string& event_key) {
  EdgeOptions o;
  o.book_path = dir + "/book.jsonl";
  o.spool = true;
  ZELedge edge(SELLER, network(), std::make_shared<adapters::ErpAdapter>(adapters::adapter_for(SAP)), o);
  mcp::EdgeMCPServer server(edge);
  Json r = server.call("edge_disclose", Json{{"event_key", event_key}});
  // Prints the whole reply on failure, since a refused call would otherwise show up later as a
  // puzzling verdict on a bad disclosure file.
  EXPECT_EQ(r["isError"], false) << dumps(r);
  edge.close();
  return dumps(r["content"], {.ensure_ascii = false}) + "\n";
}

struct Outcome {
  // Starts at a value that is none of the exit codes expected here, so a status that was never set
  // cannot pass for success.
  int status = -1;
  std::string out;
  std::string err;
};

cli::VerifyArgs args_of(const std::string& book, const std::string& snapshots = "", const std::string& disclosure = "",
                        bool json = false) {
  cli::VerifyArgs a;
  a.book = book;
  a.snapshots = snapshots;
  a.disclosure = disclosure;
  a.json = json;
  return a;
}

// Calls the command's function directly with string streams, which lets the tests compare both
// outputs exactly without starting a process per check.
Outcome verify_cli(const cli::VerifyArgs& args) {
  std::ostringstream out, err;
  Outcome o;
  o.status = cli::verify(args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string python_verifier() {
  return "python3 " + std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py";
}

// One python3 start for many checks: each is a JSON array of arguments.
std::vector<std::string> python_batch(const std::vector<Json>& checks) {
  std::string input;
  for (const Json& c : checks) {
    input += dumps(c) + "\n";
  }
  testsupport::RunResult r = testsupport::run(python_verifier() + " batch", input);
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(r.out);
}

TEST(StreamingRoot, EqualsTheTreeOverEveryRunLength) {
  std::vector<snapshot::Digest> leaves;
  verify::StreamingRoot root;
  EXPECT_EQ(root.root(), snapshot::EMPTY_ROOT);
  // Each length from 1 to 300 is compared, which takes in odd sizes, powers of two and their
  // neighbours, where the shape of a tree changes. root() is read after each add, so reading it
  // must not disturb the sums still being built.
  for (int n = 1; n <= 300; ++n) {
    std::string rh = platform::sha256_hex(std::to_string(n));
    // The tree gets leaves that are already hashed, while add() gets the plain record hash. The
    // roots agree only if StreamingRoot applies the leaf hash itself.
    leaves.push_back(snapshot::leaf_hash(rh));
    root.add(rh);
    ASSERT_EQ(root.root(), snapshot::merkle_root(leaves)) << n;
  }
  EXPECT_EQ(root.count(), 300);
}

TEST(Verify, SoundBooksVerifyWithTheirSealsAndAgreeWithTheIndependentVerifier) {
  struct Case {
    int count, seal_every, unsealed;
    std::string summary;
  };
  // The first case covers the singular wording and a run of a single record. In the second, 40 + 3
  // entries make 43, and 40 records in sevens need six snapshots.
  const std::vector<Case> cases = {
      {1, 1, 0, "1 entry, 1 snapshot"},
      {40, 7, 3, "43 entries, 6 snapshots (3 not sealed yet)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Written w = write_edge(dir.path(), c.count, c.seal_every, c.unsealed);
    // Names just the book, so the snapshots come from the custody journal beside it.
    Outcome o = verify_cli(args_of(w.book));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "verifies: " + c.summary + ", chain head " + w.head + "\n");
    EXPECT_EQ(o.err, "");

    // The sink's history is the same chain as the custody's.
    o = verify_cli(args_of(w.book, w.sink));
    EXPECT_EQ(o.out, "verifies: " + c.summary + ", chain head " + w.head + "\n");

    // A disclosure of the last sealed record, on its own and in the chain.
    const std::string d = dir.file("disclosure.json");
    // Takes the last sealed record, not the last record: in the second case that is entry 39, the
    // end of the five-record run 35 to 39, with three unsealed entries after it.
    write(d, disclose(dir.path(), w.event_keys[static_cast<std::size_t>(c.count - 1)]));
    o = verify_cli(args_of(w.book, "", d, true));
    EXPECT_EQ(o.status, 0) << o.out;
    Json j = parse_json(o.out);
    EXPECT_EQ(j["verifies"], true);
    EXPECT_EQ(j["book"]["entries"], c.count + c.unsealed);
    EXPECT_EQ(j["book"]["chain_head"], w.head);
    EXPECT_EQ(j["snapshots"]["count"], w.snapshots);
    EXPECT_EQ(j["snapshots"]["sealed_entries"], c.count);
    EXPECT_EQ(j["disclosure"]["in_chain"], true);
    EXPECT_EQ(j["fault"], nullptr);

    // Asks for the book against the journal, the book against the sink, and the disclosure against
    // the journal. The expected vector below has the same order.
    std::vector<std::string> py = python_batch({Json::array({"snapshots", w.book, custody_path(w.book)}),
                                                Json::array({"snapshots", w.book, w.sink}),
                                                Json::array({"disclosure", d, custody_path(w.book)})});
    const std::string expect = "OK " + std::to_string(c.count + c.unsealed) + " entries, " +
                               std::to_string(w.snapshots) + " snapshots, head " + w.head;
    // Comparing whole vectors also catches a missing or extra answer line.
    EXPECT_EQ(py, (std::vector<std::string>{expect, expect, "OK disclosure in the chain"}));
  }
}

TEST(Verify, ReadsTheCustodyJournalWithoutWritingAnythingBesideTheBook) {
  TempDir dir;
  Written w = write_edge(dir.path(), 6, 2, 1);
  // Names with sizes show a file that was added, removed or resized, such as a journal file SQLite
  // might leave beside the database. They miss an overwrite of equal length, so the bytes of the
  // book and the custody journal are compared as well.
  std::vector<std::string> before;
  for (const auto& f : fs::directory_iterator(dir.path())) {
    before.push_back(f.path().filename().string() + " " + std::to_string(fs::file_size(f.path())));
  }
  // Directory iteration has no defined order, so both listings are sorted before they are
  // compared.
  std::sort(before.begin(), before.end());
  const std::string custody_bytes = read(custody_path(w.book));
  const std::string book_bytes = read(w.book);
  Outcome o = verify_cli(args_of(w.book));
  EXPECT_EQ(o.status, 0) << o.out;
  std::vector<std::string> after;
  for (const auto& f : fs::directory_iterator(dir.path())) {
    after.push_back(f.path().filename().string() + " " + std::to_string(fs::file_size(f.path())));
  }
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(read(custody_path(w.book)), custody_bytes);
  EXPECT_EQ(read(w.book), book_bytes);
}

// Rewrites one book line's record and every hash after it, as a forger who
// knows the format would: the chain verifies, only the seal can tell.
std::string rehashed_book(const std::string& text, std::size_t index, const std::string& amount) {
  std::vector<std::string> lines = lines_of(text);
  // The first changed entry must link to the untouched one before it, or to GENESIS when there is
  // none.
  std::string prev = index == 0 ? std::string(GENESIS) : entry_from_json(parse_json(lines[index - 1])).entry_hash;
  for (std::size_t i = index; i < lines.size(); ++i) {
    Entry e = entry_from_json(parse_json(lines[i]));
    if (i == index) {
      // The entry shares its record as a constant, so the edit is made on a copy that then
      // replaces it.
      Json r = *e.record;
      r["amount"] = amount;
      e.record = std::make_shared<const Json>(r);
      e.record_hash = grammar::record_hash(r);
    }
    // Later records keep their record_hash, but entry_hash covers prev, so a new hash at one entry
    // forces new ones in all that follow. With index 3 of 12, entries 0 to 2 stay as they were and
    // 3 to 11 are rewritten.
    e.prev = prev;
    e.entry_hash = entry_hash(e.seq, e.prev, e.record_hash);
    prev = e.entry_hash;
    lines[i] = entry_line(e);
  }
  return joined(lines);
}

// A sink line of the snapshot at `index` with members changed and its
// snapshot_hash made to match, so only the chain rules or the root can tell.
std::string resealed_sink(const std::string& text, std::size_t index, const Json& changes) {
  std::vector<std::string> lines = lines_of(text);
  Json body = parse_json(lines[index]);
  // The old hash must go before decoding, as it no longer belongs to the changed members. Other
  // lines of the sink stay as they were.
  body.erase("snapshot_hash");
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    body[it.key()] = it.value();
  }
  Snapshot s = decode_snapshot(body);
  lines[index] = file_sink_line(s);
  return joined(lines);
}

// Changes the digit whatever it was: 0 becomes 1 and anything else becomes 0. The result stays
// valid hex, so the test meets a wrong hash and not a malformed one.
std::string flip_hex(std::string hex, std::size_t at) {
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}

TEST(Verify, DamagedInputsGetTheirExactVerdictAndTheIndependentVerifierAgrees) {
  // 12 invoices, sealed 0-4 and 5-9; 10 and 11 are not sealed yet.
  TempDir dir;
  Written w = write_edge(dir.path(), 10, 5, 2);
  const std::string book = read(w.book);
  const std::string sink = read(w.sink);
  const std::string disclosure = disclose(dir.path(), w.event_keys[6]);  // index 1 of a run of 5
  const std::vector<std::string> lines = lines_of(book);

  // A disclosure from another book of the same member, sound on its own.
  TempDir other;
  // The other prefix gives this book its own records, so its single snapshot differs from both
  // snapshots of the first book.
  Written ow = write_edge(other.path(), 3, 3, 0, "XX");
  const std::string foreign = disclose(other.path(), ow.event_keys[1]);

  // Builds the verdict from the snapshot in the disclosure itself: the first 16 digits of its
  // hash, then an ellipsis in UTF-8. An edited snapshot is therefore named by its edited hash.
  auto not_in_chain = [](const std::string& text) {
    return "does not verify: disclosure: the snapshot " +
           decode_snapshot(parse_json(text)["snapshot"]).snapshot_hash().substr(0, 16) +
           "\xE2\x80\xA6 is not one of the chain's snapshots";
  };
  struct Case {
    std::string name;
    std::string book;        // empty: no book
    std::string sink;        // empty: the custody journal beside the book
    std::string disclosure;  // empty: none
    std::string verdict;
  };
  Json d = parse_json(disclosure);
  // Takes the JSON by value, so each change is made to its own copy and d stays sound for the next
  // case.
  auto with = [](Json v, const std::function<void(Json&)>& change) {
    change(v);
    return dumps(v, {.ensure_ascii = false});
  };
  // The record and its path are unchanged and still lead to the root. What changes is the
  // snapshot's hash, so the fault appears when that hash is looked up in the chain.
  const std::string edited_period = with(d, [](Json& v) { v["snapshot"]["period"] = "2026-08"; });
  std::string edited_amount = book;
  // The new amount has the same length and falls in entry 3, whose stored record_hash no longer
  // fits. No hash is recomputed, so the fault is found in the entry itself, before any snapshot
  // matters.
  edited_amount.replace(edited_amount.find("1003.50"), 7, "9003.50");
  std::vector<std::string> removed = lines;
  // The entry with seq 7 moves up to position 6, which gives the verdict "entry 6: seq is 7".
  removed.erase(removed.begin() + 6);
  std::vector<std::string> swapped = lines;
  std::swap(swapped[2], swapped[3]);
  std::vector<std::string> corrupt = lines;
  // joined() puts a line feed after the shortened text, so this is a damaged line inside the book,
  // unlike the torn last line below. Lines in the verdict are counted from 0.
  corrupt[4] = corrupt[4].substr(0, 40);
  std::vector<std::string> repeated = lines;
  {
    // Appends the first record again as entry 12, with seq, prev and entry_hash made to fit after
    // entry 11. The chain holds, so the repetition itself is what must be found.
    Entry first = entry_from_json(parse_json(lines[0]));
    Entry last = entry_from_json(parse_json(lines.back()));
    first.seq = last.seq + 1;
    first.prev = last.entry_hash;
    first.entry_hash = entry_hash(first.seq, first.prev, first.record_hash);
    repeated.push_back(entry_line(first));
  }
  // Cuts the end of the last line along with its line feed, as a write that stopped halfway would.
  const std::string torn = book.substr(0, book.size() - 30);

  const std::string chain = "snapshot chain/range does not match the local book";
  const std::string root = "snapshot root does not match the local book";
  // An edit to entry 3 with new hashes breaks the root of snapshot 0, which covers 0 to 4, while
  // the same edit to entry 11 verifies because no snapshot covers it yet. The range 5 to 12 with 8
  // records agrees with itself but passes the last entry, 11. The disclosed record is second in
  // its run, so its first sibling lies on the left, and "R" joins the pair in the wrong order.
  const std::vector<Case> cases = {
      {"sound", book, "", "", ""},
      {"edited amount", edited_amount, "", "",
       "does not verify: entry 3: record_hash does not re-derive from the record"},
      {"edited amount, every hash recomputed", rehashed_book(book, 3, "9003.50"), "", "",
       "does not verify: snapshot 0: " + root},
      {"edited unsealed amount, every hash recomputed", rehashed_book(book, 11, "9011.50"), "", "", ""},
      {"removed middle line", joined(removed), "", "", "does not verify: entry 6: seq is 7"},
      {"swapped lines", joined(swapped), "", "", "does not verify: entry 2: seq is 3"},
      {"corrupt middle line", joined(corrupt), "", "",
       "does not verify: line 4 is corrupt and is not the last line " + DASH + " this is damage, not a torn write"},
      {"truncated last line", torn, "", "",
       "does not verify: line 11 is torn: the last line has no line feed " + DASH +
           " the book drops it when it next opens"},
      {"repeated record, chain recomputed", joined(repeated), "", "",
       "does not verify: entry 12: repeats the record or event of an earlier entry"},
      {"sink file sound", book, sink, "", ""},
      {"sink root edited", book, resealed_sink(sink, 1, Json{{"root", std::string(64, 'a')}}), "",
       "does not verify: snapshot 1: " + root},
      {"sink range edited", book, resealed_sink(sink, 0, Json{{"to_seq", 5}}), "",
       "does not verify: snapshot 0: " + chain},
      {"sink range beyond the book", book, resealed_sink(sink, 1, Json{{"to_seq", 12}, {"record_count", 8}}), "",
       "does not verify: snapshot 1: " + chain},
      {"sink snapshot hash edited", book,
       [&] {
         std::vector<std::string> s = lines_of(sink);
         // The searched text is 18 characters long, so this is the position of the first hex digit
         // of the hash.
         std::size_t at = s[0].find("\"snapshot_hash\": \"") + 18;
         s[0] = flip_hex(s[0], at);
         return joined(s);
       }(),
       "", "does not verify: snapshot line 0: imported snapshot hash mismatch"},
      {"disclosure sound", "", "", disclosure, ""},
      {"disclosure in the chain", "", sink, disclosure, ""},
      {"disclosure path bit flipped", "", "",
       with(d, [](Json& v) { v["path"][1]["hash"] = flip_hex(v["path"][1]["hash"].get<std::string>(), 63); }),
       "does not verify: disclosure: the Merkle path does not lead from the record to the snapshot root"},
      {"disclosure side flipped", "", "", with(d, [](Json& v) { v["path"][0]["side"] = "R"; }),
       "does not verify: disclosure: the Merkle path does not lead from the record to the snapshot root"},
      {"disclosed record one byte different", "", "", with(d, [](Json& v) { v["record"]["amount"] = "1006.51"; }),
       "does not verify: disclosure: record_hash does not re-derive from the record"},
      {"disclosed snapshot's period edited", "", sink, edited_period, not_in_chain(edited_period)},
      {"disclosure of a snapshot not in the chain", "", sink, foreign, not_in_chain(foreign)},
  };

  std::vector<Json> python;
  std::vector<bool> expect_ok;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string case_dir = dir.file("case-" + std::to_string(i));
    fs::create_directories(case_dir);
    cli::VerifyArgs args;
    if (!c.book.empty()) {
      args.book = case_dir + "/book.jsonl";
      write(args.book, c.book);
      // The journal is found by the book's path, so it is copied under the new book's name. Cases
      // with a sink get it too, although they name another store.
      fs::copy_file(custody_path(w.book), custody_path(args.book));
    }
    // Follows the store the command will use, so that the Python verifier judges the same pair of
    // files.
    std::string store = custody_path(w.book);
    if (!c.sink.empty()) {
      args.snapshots = case_dir + "/snapshots.jsonl";
      write(args.snapshots, c.sink);
      store = args.snapshots;
    }
    if (!c.disclosure.empty()) {
      args.disclosure = case_dir + "/disclosure.json";
      write(args.disclosure, c.disclosure);
    }
    Outcome o = verify_cli(args);
    if (c.verdict.empty()) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      // A prefix is enough here, because what follows depends on which inputs the case names.
      EXPECT_EQ(o.out.rfind("verifies: ", 0), 0u) << o.out;
    } else {
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_EQ(o.out, c.verdict + "\n");
    }
    // No case has both a book and a disclosure, so one Python check per case covers its inputs.
    if (!args.book.empty()) {
      python.push_back(Json::array({"snapshots", args.book, store}));
    } else if (!args.snapshots.empty()) {
      python.push_back(Json::array({"disclosure", args.disclosure, args.snapshots}));
    } else {
      python.push_back(Json::array({"disclosure", args.disclosure}));
    }
    expect_ok.push_back(c.verdict.empty());
  }
  std::vector<std::string> py = python_batch(python);
  // Stops the test on a wrong number of answers, since the loop below indexes py by case.
  ASSERT_EQ(py.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Only the judgement has to agree, sound or not; the wording of the two verifiers may differ.
    EXPECT_EQ(py[i].rfind("OK", 0) == 0, expect_ok[i]) << cases[i].name << ": " << py[i];
  }
}

// The custody journal is the store beside a book: damage to its rows, its
// head or its identity is found without opening it for writing.
TEST(Verify, DamagedCustodyJournalsAreFound) {
  TempDir dir;
  Written w = write_edge(dir.path(), 4, 2, 0);
  struct Case {
    std::string name;
    const char* sql;
    std::string verdict;
  };
  // Each statement changes one thing and leaves the rest of the journal alone. The edited period
  // is the one sealed after record 1, and the foreign identity names the buyer where the book is
  // the seller's.
  const std::vector<Case> cases = {
      // Row 1 is the custody's "ready"; row 2 saves the first snapshot.
      {"a snapshot body edited", "UPDATE events SET body = replace(body, '2026-07-1', '2026-07-9') WHERE seq = 2",
       "does not verify: snapshot store row 2: damaged evidence journal"},
      {"the last row removed", "DELETE FROM events WHERE seq = (SELECT MAX(seq) FROM events)",
       "does not verify: snapshot store: evidence journal head mismatch"},
      {"another member's identity",
       "UPDATE meta SET identity = "
       "'{\"member\":\"urn:zeledge:member:buyer\",\"schema\":\"ZELEDGE_SNAPSHOT_CUSTODY_V1\"}'",
       "does not verify: snapshot store: state identity/configuration mismatch"},
      {"no identity row", "DELETE FROM meta",
       "does not verify: snapshot store: existing state has no identity; not initializing over it"},
  };
  std::vector<Json> python;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string case_dir = dir.file("case-" + std::to_string(i));
    fs::create_directories(case_dir);
    const std::string book = case_dir + "/book.jsonl";
    fs::copy_file(w.book, book);
    fs::copy_file(custody_path(w.book), custody_path(book));
    {
      platform::Database db(custody_path(book));
      db.exec(c.sql);
    }
    Outcome o = verify_cli(args_of(book));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.out, c.verdict + "\n");
    python.push_back(Json::array({"snapshots", book, custody_path(book)}));
  }
  for (const std::string& line : python_batch(python)) {
    EXPECT_EQ(line.rfind("BROKEN", 0), 0u) << line;
  }
}

TEST(VerifyCommand, ExitsZeroOneAndTwoAndPrintsJsonForMachines) {
  TempDir dir;
  Written w = write_edge(dir.path(), 3, 3, 0);
  // Runs the built program, so the exit status and both output streams are those a script would
  // see.
  const std::string zeledge = std::string(ZELEDGE_BINARY_DIR) + "/zeledge";
  auto ok = testsupport::run(zeledge + " verify " + w.book, "");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "verifies: 3 entries, 1 snapshot, chain head " + w.head + "\n");
  EXPECT_EQ(ok.err, "");  // no progress line: standard error is not a terminal

  std::string text = read(w.book);
  // Changes the amount of entry 1 by one digit at equal length and leaves the hashes alone, so the
  // fault names entry 1 and its record_hash.
  text.replace(text.find("1001.50"), 7, "1001.51");
  write(w.book, text);
  auto bad = testsupport::run(zeledge + " verify --json " + w.book, "");
  EXPECT_EQ(bad.status, 1) << bad.err;
  Json j = parse_json(bad.out);
  EXPECT_EQ(j["verifies"], false);
  EXPECT_EQ(j["fault"]["kind"], "BookError");
  EXPECT_EQ(j["fault"]["code"], "REFUSED_CHAIN_BROKEN");
  EXPECT_EQ(j["fault"]["entry"], 1);
  EXPECT_EQ(j["fault"]["cause"], "entry 1: record_hash does not re-derive from the record");

  struct Usage {
    std::string args;
    std::string err;
  };
  // Status 2 means that nothing was checked, as opposed to 1 for a failed check. Standard output
  // stays empty, so a caller that reads results from it gets none.
  for (const Usage& u : std::vector<Usage>{
           {"", "zeledge verify: nothing to verify: name a BOOK, a --disclosure FILE, or both\n"},
           {dir.file("missing.jsonl"), "zeledge verify: no such file: " + dir.file("missing.jsonl") + "\n"},
           {"--snapshots " + w.sink,
            "zeledge verify: --snapshots needs a BOOK or a --disclosure FILE to check against\n"},
       }) {
    auto r = testsupport::run(zeledge + " verify " + u.args, "");
    EXPECT_EQ(r.status, 2) << u.args;
    EXPECT_EQ(r.err, u.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zeledge
