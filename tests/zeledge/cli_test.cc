/*
 * Runs the built programs as child processes and checks what a shell user sees: exit status,
 * standard output and standard error. The canon and record-hash commands read JSON from standard
 * input; status 0 comes with the result, 1 with a refusal of well-formed JSON, and 2 with input
 * that cannot be parsed. Wrong arguments end with 2 as well. The printed hashes are recomputed
 * here from the printed record, which ties the command's output to canonical_bytes and the domain
 * strings.
 */
#include "zeledge/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "support/run.h"
#include "zeledge/canonical.h"
#include "zeledge/json.h"

namespace zeledge {
namespace {

using testsupport::binary;
using testsupport::run;

// The parse step decides between 2 and 1: a repeated member name or bad UTF-8 is status 2, while
// 1e400, too large for a double, still counts as JSON and is refused as a float with 1. In the bad
// UTF-8 row the offset counts from zero: bracket 0, quote 1, bad byte 2.
TEST(CanonCommand, WritesCanonicalBytesOrRefuses) {
  struct Case {
    const char* input;
    int status;
    const char* out;
    const char* err_has;
  } cases[] = {
      {"{\"b\": 1, \"a\": [true, null, \"x\"]}\n", 0, R"({"a":[true,null,"x"],"b":1})", ""},
      {"\"\\u20ac\"", 0, "\"\xe2\x82\xac\"", ""},
      {"{\"x\": 1.0}", 1, "", "floats are not canonicalizable here at $.x"},
      {"99999999999999999999", 1, "", "integer out of safe range at $"},
      {"{\"x\": ", 2, "", "not JSON"},
      {"{\"x\": {\"y\": 1e400}}", 1, "", "floats are not canonicalizable here at $.x.y"},
      {"{\"a\": 1, \"a\": 2}", 2, "", "member name 'a' appears twice in one object at $"},
      {"[\"\xff\"]", 2, "", "not JSON: the text is not valid UTF-8 at byte 2"},
      {"", 2, "", "not JSON"},
  };
  for (const auto& c : cases) {
    auto r = run(binary("zeledge") + " canon", c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    // An empty err_has is found in any text, so such rows check only status and output.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.input << " -> " << r.err;
  }
}

// The members stand out of order here, in the record as well as in own_doc_ref and the line, so
// that the reordering done by record-hash can be seen.
constexpr const char* SELLER_INVOICE = R"({
  "record_schema": "VIZAVAVO_RECORD_V1",
  "member_id": "urn:zeledge:member:beta",
  "role": "SELLER",
  "counterparty_id": "urn:zeledge:member:alpha",
  "relation_ref": "RELATION",
  "doc_kind": "INVOICE",
  "own_doc_ref": {"fiscal_year": "2026", "system": "SAP", "company_code": "1000", "document_no": "INV-1"},
  "originator_doc_no": "INV-1",
  "doc_date": "2026-03-01",
  "amount": "12500.00",
  "currency": "EUR",
  "amount_basis": "NET",
  "lines": [{"unit_price": "125.00", "sku": "BOLT-8", "quantity": "100", "unit": "EA"}]
})";

std::string invoice() {
  std::string text = SELLER_INVOICE;
  std::string rel(64, 'a');
  // Puts 64 hex digits in place of the 8-letter word, since relation_ref must look like a sha-256
  // digest. The search is case-sensitive and so passes over the lower-case member name.
  text.replace(text.find("RELATION"), 8, rel);
  return text;
}

TEST(RecordHashCommand, PrintsTheCleanRecordAndItsHandles) {
  auto r = run(binary("zeledge") + " record-hash", invoice());
  ASSERT_EQ(r.status, 0) << r.err;
  // Must stop the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  Json line = parse_json(r.out);
  ASSERT_EQ(line.size(), 3u);
  const Json& rec = line["record"];
  // Clean record: fields in ascending order, references and lines reordered.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) {
    keys.push_back(k);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The input has fiscal_year first in the reference and unit_price first in the line; unlike the
  // record itself, these nested objects get a fixed order that is not alphabetical.
  EXPECT_EQ(rec["own_doc_ref"].begin().key(), "system");
  EXPECT_EQ(rec["lines"][0].begin().key(), "sku");
  // The hashes recomputed here from the printed record.
  EXPECT_EQ(line["record_hash"], platform::sha256_hex("VIZAVAVO:RECORD:V1", canonical_bytes(rec)));
  // The event key covers just these three fields, so it does not depend on which party's record is
  // hashed.
  Json body = {{"doc_kind", "INVOICE"}, {"originator_doc_no", "INV-1"}, {"relation_ref", std::string(64, 'a')}};
  EXPECT_EQ(line["event_key"], platform::sha256_hex("VIZAVAVO:EVENT:V1", canonical_bytes(body)));
}

TEST(RecordHashCommand, RefusalPrintsCodeAndDetail) {
  std::string text = invoice();
  // The quotes are part of the search, and the replacement has the same length. 100 x 125.01 gives
  // 12501.00 against the stated 12500.00.
  text.replace(text.find("\"125.00\""), 8, "\"125.01\"");
  auto r = run(binary("zeledge") + " record-hash", text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "REFUSED_CONSERVATION: INVOICE: NET amount 12500.00 does not equal the sum of its priced lines (12501.00)\n");
  EXPECT_EQ(run(binary("zeledge") + " record-hash", "[1,").status, 2);
}

// Every usage error of every program ends with status 2 and says what was
// wrong; help is not an error.
TEST(Programs, UsageErrorsEndWithStatusTwo) {
  // Rows with an empty err_has check the status alone. An empty args runs the program without
  // arguments, which is an error for both programs.
  struct Case {
    const char* program;
    const char* args;
    int status;
    const char* err_has;
  } cases[] = {
      {"zeledge", "demo --companies 0", 2, "the demo needs at least two companies, got 0"},
      {"zeledge", "demo --companies -1", 2, "the demo needs at least two companies, got -1"},
      {"zeledge", "demo --companies 1", 2, "the demo needs at least two companies, got 1"},
      {"zeledge", "demo --companies abc", 2, "--companies"},
      {"zeledge", "demo --companies", 2, "--companies"},
      {"zeledge", "demo --fault nosuch", 2, "--fault"},
      {"zeledge", "no-such-command", 2, "A subcommand is required"},
      {"zeledge", "ui --port 70000", 2, "--port"},
      {"zeledge", "serve --mcp-port x", 2, "--mcp-port"},
      {"zeledge", "bind-device --data /nonexistent", 2, "--member-id"},
      {"zeledge", "agents", 2, "--endpoint"},
      {"zeledge", "agents --endpoint 127.0.0.1:1 --wait -1", 2, "--wait"},
      {"zeledge", "canon --extra", 2, "--extra"},
      {"zeledge", "", 2, ""},
      {"zeledge", "mcp", 2, "need --demo or --book"},
      {"zeledge", "--help", 0, ""},
      {"zeledge", "demo --help", 0, ""},
      {"kavzeledge-desktop", "--edge-worker", 2, "usage: kavzeledge-desktop --edge-worker --data DIR"},
      {"kavzeledge-desktop", "--edge-worker --data", 2, "usage:"},
      {"kavzeledge-desktop", "--edge-worker --data /tmp --more", 2, "usage:"},
      {"kavzeledge-desktop", "", 2, "usage: kavzeledge-desktop --data DIR"},
  };
  for (const auto& c : cases) {
    auto r = run(binary(c.program) + " " + c.args, "");
    EXPECT_EQ(r.status, c.status) << c.program << " " << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.program << " " << c.args << " -> " << r.err;
  }
}

}  // namespace
}  // namespace zeledge
