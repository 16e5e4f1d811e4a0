// The canon transports, the reading of search results into passages, the
// Compass and the doctrine advisor. Capsules are named by Python's digest
// (support/capsule.h); the model is a fake chat-completions endpoint.
#include "kavzeledge/doctrine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/operational_curriculum.h"
#include "platform/package_data.h"
#include "support/capsule.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zeledge/text.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// Builds search arguments. A null k is left out altogether, so a test that wants an explicit JSON
// null under "k" must set that member itself.
Json args(const std::string& query, Json k = nullptr) {
  Json out = {{"query", query}};
  if (!k.is_null()) {
    out["k"] = k;
  }
  return out;
}

// The hits of a transport's one text item.
Json hits_of(const Json& result) {
  // One item is the contract of the transports read through this helper, since later items would
  // be ignored. The check does not stop the test, so the parse below still runs after a mismatch.
  EXPECT_EQ(result.at("content").size(), 1u);
  return zeledge::parse_json(result.at("content")[0].at("text").get<std::string>());
}

// Collects the refs in row order, so a comparison checks ranking as well as membership. A row
// without a string ref throws instead of being skipped.
std::vector<std::string> refs(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) {
    out.push_back(r.at("ref").get<std::string>());
  }
  return out;
}

// The innermost braces form the item object and the pair around them makes "content" an array of
// one. Dropping a pair would change the JSON shape.
Json text_item(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

// Runs the callable and turns its outcome into one comparable string. A DoctrineError gives its
// bare code, another zeledge::Error gives "kind: message", and a normal return gives "no error",
// so a check that fails to fire shows up as a mismatch. Other exceptions pass through and fail the
// test.
template <typename Call>
std::string code_of(Call call) {
  try {
    call();
  } catch (const DoctrineError& e) {
    return e.code();
  } catch (const zeledge::Error& e) {
    // The kind is part of the string so that a test can also pin the class of failure, as with
    // "ConnectionError: VANGUARD_BRIDGE_RATE_LIMITED" in the bridge table.
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// googletest builds a new fixture for each test, so each one gets its own directory. Within one
// test, a second call to pack would overwrite the same pack.json.
class Pack : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  Transport pack(const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the transport is built from the path.
    std::ofstream(dir_.file("pack.json")) << text;
    return file_canon_transport("file://" + dir_.file("pack.json"));
  }
};

// Entries rank by how many different query words they hold, and ties go by ref. For "beta",
// entries a, b and c each score 1 and come out alphabetically although the pack lists b first; d
// scores 0 and is left out.
TEST_F(Pack, RanksByDistinctQueryWordsThenRef) {
  Transport t = pack(R"([
    {"ref": "b", "text": "alpha beta"},
    {"ref": "a", "text": "beta gamma", "source_id": "G-1"},
    {"ref": "c", "text": "Alpha, ALPHA and beta!"},
    {"ref": "d", "text": "nothing here"}])");
  // The pack transport answers under whatever tool name it is given, unlike the bridge and the
  // capsule, which refuse names other than SEARCH_TOOL.
  Json hits = hits_of(t("any tool", args("beta")));
  EXPECT_EQ(refs(hits), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hits[0], Json({{"ref", "a"}, {"text", "beta gamma"}, {"source_id", "G-1"}}));  // every field kept
  // Repeats count once: c and b both hold two distinct query words.
  EXPECT_EQ(refs(hits_of(t(SEARCH_TOOL, args("alpha beta alpha")))), (std::vector<std::string>{"b", "c", "a"}));
  // Two-letter words are not words: nothing matches.
  EXPECT_EQ(hits_of(t(SEARCH_TOOL, args("is it ok"))), Json::array());
}

// An entry that is not an object, or lacks a non-empty string ref or a non-empty text, is passed
// over without failing the pack. Four of the skipped entries have "šuma" in their text or would
// otherwise be candidates, so only "ok" may come back.
TEST_F(Pack, SkipsEntriesThatCannotBeCitedAndReadsCroatianWords) {
  Transport t = pack(R"([
    5, "text", {"text": "šuma bez reference"}, {"ref": "", "text": "šuma"}, {"ref": "x", "text": ""},
    {"ref": 7, "text": "šuma"}, {"ref": "ok", "text": "Velika ŠUMA, đak i čaša"}])");
  // Case folding has to reach beyond ASCII in both directions: here a lower-case query meets
  // "ŠUMA", and the next check sends upper-case "ČAŠA" against "čaša".
  EXPECT_EQ(refs(hits_of(t(SEARCH_TOOL, args("šuma")))), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(refs(hits_of(t(SEARCH_TOOL, args("ČAŠA")))), (std::vector<std::string>{"ok"}));
}

// All nine entries match equally, so the number of hits shows how k was read and nothing else. A
// value that is not a positive integer falls back to 4, and one above the pack size returns all 9.
TEST_F(Pack, KIsAPositiveIntegerOrFour) {
  std::string entries = "[";
  for (int i = 0; i < 9; ++i) {
    // The comma goes before each entry but the first, which keeps the array valid JSON with refs
    // r0 to r8.
    entries += std::string(i ? "," : "") + R"({"ref": "r)" + std::to_string(i) + R"(", "text": "common word"})";
  }
  Transport t = pack(entries + "]");
  struct Case {
    const char* k;  // JSON text, or null for a missing k
    std::size_t kept;
  };
  // Negative values are not counted back from the end: -1 keeps 4, not 8. Booleans are not taken
  // as 0 or 1, and "2" as a string is not converted. An integer too large for 64 bits still counts
  // by its sign, so the positive one keeps all 9 and the negative one falls back to 4.
  const Case cases[] = {{nullptr, 4},
                        {"1", 1},
                        {"7", 7},
                        {"100", 9},
                        {"0", 4},
                        {"-1", 4},
                        {"-9", 4},
                        {"true", 4},
                        {"false", 4},
                        {"2.5", 4},
                        {"\"2\"", 4},
                        {"null", 4},
                        {"[3]", 4},
                        {"123456789012345678901234567890", 9},
                        {"-123456789012345678901234567890", 4}};
  for (const Case& c : cases) {
    Json a = args("common");
    // A null pointer leaves the member out, while the text "null" sends an explicit JSON null.
    // Both must give the default.
    if (c.k != nullptr) {
      a["k"] = zeledge::parse_json(c.k);
    }
    EXPECT_EQ(hits_of(t(SEARCH_TOOL, a)).size(), c.kept) << (c.k ? c.k : "missing");
  }
}

// Two kinds of bad input are kept apart. A result whose structure is wrong throws a code for the
// level that broke, while a well-formed hit that lacks a usable ref or text is dropped quietly.
TEST(Passages, BrokenResultsFailLoudlyAndUncitableHitsAreDropped) {
  struct Case {
    Json result;
    std::string code;
  };
  // The rows go from the outside in: the result, its content items, the item's text, the parsed
  // payload, its results member and then a single hit. In the last row one non-object hit fails
  // the whole result even though the hit before it is good.
  const Case cases[] = {
      {Json::array(), SEARCH_RESULT_INVALID},
      {{{"content", "x"}}, SEARCH_RESULT_INVALID},
      {{{"content", {5}}}, SEARCH_CONTENT_INVALID},
      {{{"content", {{{"type", "text"}, {"text", 5}}}}}, SEARCH_TEXT_INVALID},
      {text_item("not json"), SEARCH_JSON_INVALID},
      {text_item("5"), SEARCH_PAYLOAD_INVALID},
      {text_item(R"({"results": {"ref": "a"}})"), SEARCH_RESULTS_INVALID},
      {text_item(R"([{"ref": "a", "text": "t"}, "hit"])"), SEARCH_HIT_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { _passages(c.result); }), c.code) << c.result.dump();
  }

  // One result covers the tolerant paths. The image item is skipped; D1 takes its ref from doc_id
  // and its text from a trimmed excerpt; the numeric ref and the blank text are dropped; D3 shows
  // that an empty ref or text falls through to the next field; an object without "results" adds
  // nothing.
  Json result = {{"content",
                  {{{"type", "image"}, {"data", "..."}},
                   {{"type", "text"}, {"text", R"([{"doc_id": "D1", "excerpt": " x "}, {"ref": 5, "text": "y"},
                       {"id": "I2", "content": "from content", "memory_lane": "failures", "outcome_status": null,
                        "score": 0.9},
                       {"ref": "", "doc_id": "D3", "text": "", "excerpt": "falls through empties"},
                       {"ref": "blank", "text": "   "}])"}},
                   {{"type", "text"}, {"text", R"({"results": [{"ref": "R9", "text": "in results"}]})"}},
                   {{"type", "text"}, {"text", R"({"note": "no results member"})"}}}}};
  // Passages keep the order of the items and of the hits within them. memory_lane and
  // outcome_status are carried over, the latter even when null, but score is not.
  EXPECT_EQ(_passages(result), Json::parse(R"([
      {"ref": "D1", "text": "x"},
      {"ref": "I2", "text": "from content", "memory_lane": "failures", "outcome_status": null},
      {"ref": "D3", "text": "falls through empties"},
      {"ref": "R9", "text": "in results"}])"));
}

// The bridge checks the arguments before it calls out and the reply afterwards, and each fault has
// its own code.
TEST(Bridge, ChecksEachCallAndEachReplyInOrder) {
  // The namespace is checked when the bridge is built, so the error appears although no search is
  // ever made.
  EXPECT_EQ(code_of([] { vanguard_bridge_transport([](const std::string&, const Json&) { return Json(); }, "notes"); }),
            BRIDGE_REQUIRES_CANON);

  // The lambda below captures reply and calls by reference. Assigning reply before a call
  // therefore sets what the same bridge receives, and both variables must outlive it.
  Json reply;
  std::vector<std::pair<std::string, Json>> calls;
  Transport bridge = vanguard_bridge_transport([&](const std::string& tool, const Json& arguments) {
    calls.emplace_back(tool, arguments);
    return reply;
  });
  // A payload travels as JSON text inside a text item, so it is dumped here and parsed again by
  // the bridge.
  auto payload = [](Json p) { return text_item(p.dump()); };
  // The least a hit needs to be accepted: the canon namespace, a source_id and a non-blank
  // excerpt. A locator is optional.
  Json ok_hit = {{"namespace", "canon"}, {"source_id", "S1"}, {"excerpt", "e"}};

  struct Case {
    std::string tool;
    Json arguments;
    Json reply;
    std::string code;
  };
  // The argument faults carry a null reply because they must be caught before any reply is read.
  // Later rows also fix the order of checks: "odd" has no receipt yet reports its status, and the
  // row with an empty receipt has no results yet reports the receipt. The not_found row uses a
  // valid hit, so only the clash between status and results can trip it.
  const Case cases[] = {
      {"search_vanguard", args("q"), {}, std::string(BRIDGE_TOOL_NOT_ALLOWED) + "search_vanguard"},
      {SEARCH_TOOL, args("  "), {}, BRIDGE_QUERY_REQUIRED},
      {SEARCH_TOOL, {{"query", 5}}, {}, BRIDGE_QUERY_REQUIRED},
      {SEARCH_TOOL, args("q", 0), {}, BRIDGE_TOP_K_INVALID},
      {SEARCH_TOOL, args("q", true), {}, BRIDGE_TOP_K_INVALID},
      {SEARCH_TOOL, args("q", 2.5), {}, BRIDGE_TOP_K_INVALID},
      {SEARCH_TOOL, args("q", "4"), {}, BRIDGE_TOP_K_INVALID},
      {SEARCH_TOOL, args("q"), {{"content", 1}}, BRIDGE_MCP_RESULT_INVALID},
      {SEARCH_TOOL, args("q"), {{"content", {{{"type", "text"}, {"text", 1}}}}}, BRIDGE_TEXT_RESULT_INVALID},
      {SEARCH_TOOL, args("q"), text_item("nope"), BRIDGE_JSON_INVALID},
      {SEARCH_TOOL, args("q"), text_item("[]"), BRIDGE_PAYLOAD_INVALID},
      {SEARCH_TOOL, args("q"), payload({{"status", "odd"}}), std::string(BRIDGE_STATUS_INVALID) + "odd"},
      {SEARCH_TOOL, args("q"), payload({{"status", "ok"}, {"query_receipt", ""}}), BRIDGE_RECEIPT_REQUIRED},
      {SEARCH_TOOL, args("q"), payload({{"status", "ok"}, {"query_receipt", "r"}, {"results", {{"a", 1}}}}),
       BRIDGE_RESULTS_INVALID},
      {SEARCH_TOOL, args("q"), payload({{"status", "not_found"}, {"query_receipt", "r"}, {"results", {ok_hit}}}),
       BRIDGE_NOT_FOUND_WITH_RESULTS},
      {SEARCH_TOOL, args("q"), payload({{"status", "ok"}, {"query_receipt", "r"}, {"results", {5}}}),
       BRIDGE_HIT_INVALID},
      {SEARCH_TOOL, args("q"),
       payload({{"status", "ok"}, {"query_receipt", "r"}, {"results", {{{"source_id", "S1"}, {"excerpt", "e"}}}}}),
       BRIDGE_NAMESPACE_VIOLATION},
      {SEARCH_TOOL, args("q"),
       payload({{"status", "ok"},
                {"query_receipt", "r"},
                {"results", {{{"namespace", "canon"}, {"source_id", "S1"}, {"excerpt", " "}}}}}),
       BRIDGE_CITATION_INVALID},
      {SEARCH_TOOL, args("q"),
       payload({{"status", "ok"},
                {"query_receipt", "r"},
                {"results", {{{"namespace", "canon"}, {"source_id", "S1"}, {"excerpt", "e"}, {"locator", 3}}}}}),
       BRIDGE_LOCATOR_INVALID},
      {SEARCH_TOOL, args("q"), {{"content", {{{"type", "image"}}}}}, BRIDGE_TEXT_RESULT_MISSING},
      {SEARCH_TOOL, args("q"), payload({{"status", "rate_limited"}}), "ConnectionError: VANGUARD_BRIDGE_RATE_LIMITED"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    EXPECT_EQ(code_of([&] { bridge(c.tool, c.arguments); }), c.code) << c.reply.dump();
  }

  // Some cases above did reach the fake tool, so the log is emptied to make the count below cover
  // this call alone.
  calls.clear();
  reply = payload(
      {{"status", "ok"},
       {"query_receipt", "rcpt"},
       {"results", {ok_hit, {{"namespace", "canon"}, {"source_id", "S2"}, {"excerpt", "f"}, {"locator", "§2"}}}}});
  Json rows = hits_of(bridge(SEARCH_TOOL, args("keep it small", 2)));
  // The ref is the source_id alone, or source_id and locator joined by a colon: "S2" with "§2"
  // becomes "S2:§2".
  EXPECT_EQ(refs(rows), (std::vector<std::string>{"S1", "S2:§2"}));
  // Optional fields absent from the hit become empty strings, and the receipt of the whole reply
  // is copied onto the row.
  EXPECT_EQ(rows[0], Json::parse(R"({"ref": "S1", "text": "e", "source_id": "S1", "title": "", "locator": "",
      "namespace": "canon", "authorship": "", "query_receipt": "rcpt"})"));
  // This one must abort the test on failure, since the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "search_vanguard");
  // The bridge translates the request: the tool name becomes "search_vanguard", k becomes top_k,
  // and the namespace is added by the bridge, not by the caller.
  EXPECT_EQ(calls[0].second, Json({{"query", "keep it small"}, {"namespace", "canon"}, {"top_k", 2}}));
}

// A capsule's text with the placeholders filled as the case needs.
std::string capsule_text(const std::string& curriculum = "null", const std::string& anchors = "",
                         const std::string& extra = "") {
  // An empty anchors argument selects the two default anchors, so a capsule with none has to pass
  // "[]". The question has blanks at both ends to exercise trimming, and the numbers include one
  // with 17 significant digits and the smallest positive double, which must come through reading
  // unchanged. The "@SHA@" mark has to be replaced before the text is a valid capsule.
  return R"({
  "schema": "kav-context-capsule-v1",
  "artifact_kind": "KAV_CONTEXT_CAPSULE",
  "artifact_sha256": "@SHA@",
  "request_binding": {"decision_question": " Širiti se u inozemstvo? ", "scale": 1e15,
                      "precise": 1234567890123456.7, "tiny": 5e-324},
  "doctrine_anchors": )" +
         (anchors.empty() ? R"([{"ref": "CANON-7", "text": "Neovisnost prije marže.", "version": "v3"},
                        {"ref": "CANON-9", "text": "Grow with partners you trust."}])"
                          : anchors) +
         R"(,
  "resolved_supporting_precedents": [
    {"case_id": "ACME-1", "outcome_status": "RESOLVED", "structural_score_ppt": 812,
     "episode_context": {"summary": "Ušli smo u Sloveniju", "outcome_status": "RESOLVED_GOOD"},
     "episode_ref": {"sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}],
  "resolved_counterprecedents": [],
  "open_analogues": [
    {"case_id": "ACME-2", "episode_context": {"summary": "pending"},
     "episode_ref": {"sha256": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}}],
  "failures": [], "road_not_taken": [], "doctrine_collisions": [],
  "counterprecedent_status": "NO_QUALIFYING_COUNTERPRECEDENT",
  "operational_curriculum": )" +
         curriculum + extra + R"(,
  "advisory_only": true,
  "canon_write": false
})";
}

// A capsule answers just the question it is bound to, and returns its whole content: the anchors
// first, then the episodes lane by lane.
TEST(Capsule, AnswersItsOwnQuestionWithAnchorsThenEpisodes) {
  testsupport::TempDir dir;
  std::string path = testsupport::write_capsule(dir.path(), capsule_text());
  CanonTransport t = file_context_capsule_transport("file://" + path);
  ASSERT_NE(t.context_capsule, nullptr);
  const Json& meta = *t.context_capsule;
  // The file name without its extension is the capsule's digest, which the metadata must report as
  // capsule_sha256.
  std::string address = std::filesystem::path(path).stem().string();
  // The metadata holds a count for each lane instead of its rows. forbidden_inferences is not in
  // the capsule text and so appears as an empty list.
  EXPECT_EQ(meta, Json::parse(R"({"schema": "kav-context-capsule-v1", "capsule_sha256": ")" + address + R"(",
      "request_binding": {"decision_question": " Širiti se u inozemstvo? ", "scale": 1e15,
                          "precise": 1234567890123456.7, "tiny": 5e-324},
      "counterprecedent_status": "NO_QUALIFYING_COUNTERPRECEDENT",
      "lane_counts": {"resolved_supporting_precedents": 1, "resolved_counterprecedents": 0, "open_analogues": 1,
                      "failures": 0, "road_not_taken": 0, "doctrine_collisions": 0},
      "forbidden_inferences": [], "operational_curriculum": null, "advisory_only": true, "canon_write": false})"));
  // The metadata must not reveal where the capsule lies on disk.
  EXPECT_EQ(zeledge::dumps(meta).find(dir.path()), std::string::npos);

  // k never limits a capsule; the question is compared trimmed.
  Json rows = hits_of(t(SEARCH_TOOL, args("Širiti se u inozemstvo?", 1)));
  // An episode ref joins the case_id and the first 12 hex digits of its sha256. The two outcome
  // values have different sources: the text takes "RESOLVED_GOOD" from episode_context, while the
  // row takes "RESOLVED" from the lane entry. ACME-2 has neither, so both are null. The text is
  // itself JSON with sorted keys and unescaped Croatian letters.
  EXPECT_EQ(rows, Json::parse(R"([
    {"ref": "CANON-7", "text": "Neovisnost prije marže.", "source_kind": "CANON_DOCTRINE", "source_version": "v3"},
    {"ref": "CANON-9", "text": "Grow with partners you trust.", "source_kind": "CANON_DOCTRINE", "source_version": ""},
    {"ref": "episode:ACME-1:0123456789ab",
     "text": "{\"case_id\": \"ACME-1\", \"memory_lane\": \"resolved_supporting_precedents\", \"outcome_status\": \"RESOLVED_GOOD\", \"structural_score_ppt\": 812, \"summary\": \"Ušli smo u Sloveniju\"}",
     "source_kind": "DECISION_EPISODE", "memory_lane": "resolved_supporting_precedents", "outcome_status": "RESOLVED"},
    {"ref": "episode:ACME-2:fedcba987654",
     "text": "{\"case_id\": \"ACME-2\", \"memory_lane\": \"open_analogues\", \"outcome_status\": null, \"structural_score_ppt\": null, \"summary\": \"pending\"}",
     "source_kind": "DECISION_EPISODE", "memory_lane": "open_analogues", "outcome_status": null}])"));

  EXPECT_EQ(code_of([&] { t("search_vanguard", args("Širiti se u inozemstvo?")); }),
            std::string(CAPSULE_TOOL_NOT_ALLOWED) + "search_vanguard");
  EXPECT_EQ(code_of([&] { t(SEARCH_TOOL, args("Another question?")); }), CAPSULE_PURPOSE_MISMATCH);
  // A query that is not a string is reported as a mismatch with the bound question, not as a type
  // error.
  EXPECT_EQ(code_of([&] { t(SEARCH_TOOL, {{"query", 5}}); }), CAPSULE_PURPOSE_MISMATCH);
}

TEST(Capsule, RefusedAtConstructionByTheFirstFailingCheck) {
  testsupport::TempDir dir;
  // Three ways to place a file: named stores it through write_capsule under its matching name, raw
  // stores exact text under a chosen name, and renamed copies a good capsule to a name that no
  // longer fits its digest.
  auto named = [&](const std::string& text) { return testsupport::write_capsule(dir.path(), text); };
  auto raw = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
  };
  auto renamed = [&](const std::string& path) {
    std::string to = dir.file("copy-" + std::filesystem::path(path).filename().string());
    std::filesystem::copy_file(path, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  };
  std::string text = capsule_text();
  // Changes the first occurrence only. If the searched text is absent, std::string::replace
  // throws, so a case cannot silently test an unmodified capsule.
  auto replaced = [&](std::string from, std::string to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // The tampered copy keeps the old sha256 over a changed payload, and the unnamed copy keeps the
  // payload but has an empty sha256. Both must end in the same mismatch code.
  Json carrier = curriculum_envelope();
  Json tampered = carrier;
  tampered["payload"]["owner_flags"] = "changed";
  Json unnamed = carrier;
  unnamed["sha256"] = "";

  struct Case {
    std::string path;
    std::string code;
  };
  // The files are written while this table is built. A repeated key counts as unreadable. In the
  // row of 64 a's the file name and the declared digest agree with each other, but the content
  // does not hash to them, so it is still refused. The last row has a wrong schema and a wrong
  // sha256 and reports the schema, which shows that it is checked first.
  const Case cases[] = {
      {raw("broken.json", "{not json"), CAPSULE_UNREADABLE},
      {dir.file("absent.json"), CAPSULE_UNREADABLE},
      {raw("twice.json", R"({"schema": "kav-context-capsule-v1", "schema": "x"})"), CAPSULE_UNREADABLE},
      {named(replaced("kav-context-capsule-v1", "kav-context-capsule-v2")), CAPSULE_SCHEMA_INVALID},
      {raw("short.json", replaced("@SHA@", "abc")), CAPSULE_SHA256_REQUIRED},
      {renamed(named(text)), CAPSULE_CONTENT_ADDRESS_MISMATCH},
      {raw(std::string(64, 'a') + ".json", replaced("@SHA@", std::string(64, 'a'))), CAPSULE_CONTENT_ADDRESS_MISMATCH},
      {named(replaced("\"decision_question\"", "\"question\"")), CAPSULE_BINDING_INVALID},
      {named(capsule_text("null", "[]")), CAPSULE_DOCTRINE_REQUIRED},
      {named(replaced("\"failures\": []", "\"failures\": {}")), CAPSULE_LANES_INVALID},
      {named(replaced("\"failures\": [], ", "")), CAPSULE_LANES_INVALID},
      {named(capsule_text(R"({"payload": {}, "sha256": "x", "extra": 1})")), CAPSULE_CURRICULUM_CARRIER_INVALID},
      {named(capsule_text(R"({"payload": {}, "sha256": 5})")), CAPSULE_CURRICULUM_CARRIER_INVALID},
      {named(capsule_text(tampered.dump())), CURRICULUM_SHA256_MISMATCH},
      {named(capsule_text(unnamed.dump())), CURRICULUM_SHA256_MISMATCH},
      {named(capsule_text(R"({"payload": {"schema": "x"}, "sha256": "x"})")), CURRICULUM_SCHEMA_INVALID},
  };
  for (const Case& c : cases) {
    std::string got;
    // Only InvalidValueError is caught, so the type of the refusal is tested along with its text.
    // The curriculum codes must arrive as that type too.
    try {
      file_context_capsule_transport(c.path);
      got = "accepted";
    } catch (const zeledge::InvalidValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.code) << c.path;
  }
  // A valid carrier is kept whole in the metadata.
  CanonTransport with = file_context_capsule_transport(named(capsule_text(carrier.dump())));
  EXPECT_EQ(with.context_capsule->at("operational_curriculum"), carrier);
}

// These faults lie inside single rows and surface when the capsule is searched. The transport is
// built outside code_of, so a refusal at construction would fail the test.
TEST(Capsule, RowsItCannotCiteFailTheCall) {
  testsupport::TempDir dir;
  struct Case {
    std::string anchors;
    std::string extra_lane;  // replaces the empty failures lane
    std::string code;
  };
  // An empty string keeps the default anchors or the empty lane, leaving one fault per case. The
  // 64 c's have the form of a digest, so those rows fail on case_id or episode_context and not on
  // the sha.
  const Case cases[] = {
      {R"([{"ref": "A"}])", "", CAPSULE_DOCTRINE_INVALID},
      {R"([5])", "", CAPSULE_DOCTRINE_INVALID},
      {"", R"([{"case_id": 1, "episode_context": {}, "episode_ref": {"sha256": ")" + std::string(64, 'c') + R"("}}])",
       CAPSULE_EPISODE_INVALID},
      {"", R"([{"case_id": "C", "episode_context": [], "episode_ref": {"sha256": ")" + std::string(64, 'c') + R"("}}])",
       CAPSULE_EPISODE_INVALID},
      {"", R"([{"case_id": "C", "episode_context": {}, "episode_ref": {"sha256": "short"}}])",
       CAPSULE_EPISODE_SHA_INVALID},
      {"", R"([{"case_id": "C", "episode_context": {}}])", CAPSULE_EPISODE_SHA_INVALID},
  };
  for (const Case& c : cases) {
    std::string text = capsule_text("null", c.anchors);
    if (!c.extra_lane.empty()) {
      // 14 is the length of "failures": [] with its quotes, colon and space, so the empty list is
      // replaced together with its key.
      text.replace(text.find("\"failures\": []"), 14, "\"failures\": " + c.extra_lane);
    }
    CanonTransport t = file_context_capsule_transport(testsupport::write_capsule(dir.path(), text));
    EXPECT_EQ(code_of([&] { t(SEARCH_TOOL, args("Širiti se u inozemstvo?")); }), c.code) << text;
  }
}

// The shipped text must be non-empty and already trimmed, so stripping it again changes nothing.
TEST(Compass, ShippedTrimmedAndAbsentWhenNotShipped) {
  std::string compass = load_compass();
  EXPECT_FALSE(compass.empty());
  EXPECT_EQ(compass, std::string(zeledge::strip_space(compass)));
  EXPECT_NE(compass.find("the human decides"), std::string::npos);
  testsupport::TempDir empty;
  // With the share directory pointing at an empty one, the next load must return an empty string
  // and not throw. It also shows that the text loaded above is not reused.
  testsupport::ScopedEnv share(platform::SHARE_DIR_ENV, empty.path());
  EXPECT_EQ(load_compass(), "");
}

// The result is captured by value, so the transport can outlive the argument and gives the same
// reply to whatever is asked.
Transport fixed(Json result) {
  return [result](const std::string&, const Json&) { return result; };
}

TEST(DoctrineAdvisor, CitesPassagesBehindTheCompassAndRefusesWithoutCanon) {
  testsupport::TempDir dir;
  // Entry d is there for the prefix checks below: the bare query "doctrine:" needs a passage
  // holding that word, or the advisor would refuse and the answer would have no "question".
  std::ofstream(dir.file("pack.json")) << R"([{"ref": "b", "text": "alpha beta"}, {"ref": "a", "text": "beta gamma"},
      {"ref": "d", "text": "the doctrine of the house"}])";
  DoctrineOptions options;
  options.transport = file_canon_transport(dir.file("pack.json"));
  options.compass = "ORDERS";
  DoctrineAdvisor advisor(desktop_context("urn:zeledge:member:acme"), options);
  EXPECT_EQ(advisor.name(), "kav");
  EXPECT_EQ(advisor.capabilities(), Json::parse(R"([{"question": "doctrine: <situation or terms to assess>",
                "returns": "canon passages with citations; synthesized advice if a company model is configured"}])"));

  // The prefix and the blank after it are removed, leaving "beta". The Compass goes in front under
  // its own ref, and a and b follow in the transport's order. Without a model profile there is no
  // synthesis, and the provenance says deterministic.
  Json answer = advisor.ask("doctrine: beta");
  EXPECT_EQ(answer, Json::parse(R"({"answered": true, "agent": "kav", "advisory": true, "binding": false,
      "provenance": {"deterministic": true}, "question": "beta",
      "passages": [{"ref": "KAV-COMPASS-v0", "text": "ORDERS"}, {"ref": "a", "text": "beta gamma"},
                   {"ref": "b", "text": "alpha beta"}]})"));
  // "doctrine:" alone is the query itself; the prefix is exact and case-sensitive.
  EXPECT_EQ(advisor.ask("doctrine:").at("question"), "doctrine:");
  EXPECT_EQ(advisor.ask("Doctrine: beta").at("question"), "Doctrine: beta");

  // A refusal has exactly these three members, without question or passages.
  auto refusal = [](const std::string& why) { return Json({{"answered", false}, {"why", why}, {"agent", "kav"}}); };
  EXPECT_EQ(advisor.ask("  "), refusal("empty question"));
  // The Compass is not a hit: a search that finds nothing still refuses.
  EXPECT_EQ(advisor.ask("is it ok"), refusal("no canon passage covers this \xe2\x80\x94 no canon, no counsel"));

  // A failing transport must not make ask throw. The error becomes the reason of an ordinary
  // refusal: the code for an unreadable result, and the full message for a connection error.
  DoctrineOptions broken;
  broken.transport = fixed(text_item("not json"));
  broken.compass = "";
  EXPECT_EQ(DoctrineAdvisor(desktop_context(""), broken).ask("x"),
            refusal("canon unavailable: FOUNDRY_SEARCH_JSON_INVALID"));
  broken.transport = Transport([](const std::string&, const Json&) -> Json {
    throw ServiceConnectionError(FOUNDRY_REFUSED, "foundry refused foundry_search: {\"code\": -32601}");
  });
  EXPECT_EQ(DoctrineAdvisor(desktop_context(""), broken).ask("x"),
            refusal("canon unavailable: foundry refused foundry_search: {\"code\": -32601}"));
}

TEST(DoctrineAdvisor, AModelPhrasesTheCitedPassages) {
  testsupport::FakeModelServer model;
  model.answer_with("Stay small [CANON-1].");
  DoctrineOptions options;
  options.transport = fixed(text_item(R"([{"ref": "CANON-1", "text": "Ostani malen."}])"));
  // An empty Compass adds no passage, which is why the request checked at the end holds CANON-1
  // alone.
  options.compass = "";
  options.profile = ModelProfile{model.base_url(), "house-model", "", 5.0};
  DoctrineAdvisor advisor(desktop_context(""), options);
  Json answer = advisor.ask("growth?");
  EXPECT_EQ(answer.at("synthesis"), "Stay small [CANON-1].");
  // Once a model has written the synthesis, the provenance names its endpoint and model id in
  // place of the deterministic flag.
  EXPECT_EQ(answer.at("provenance"), Json({{"base_url", model.base_url()}, {"model_id", "house-model"}}));
  ASSERT_EQ(model.requests().size(), 1u);
  Json body = Json::parse(model.requests()[0].body);
  // The system message is compared word for word, so a change to the prompt has to be made here
  // too. It mentions the Compass even when, as here, none is supplied.
  EXPECT_EQ(body.at("messages")[0].at("content"),
            "You are the doctrine advisor on a company's own edge node. Your standing orders are the KAV Compass, "
            "supplied as the FIRST passage (ref KAV-COMPASS-v0): read it first and obey its laws in every answer "
            "\xe2\x80\x94 it governs HOW you answer; the remaining passages govern WHAT. Answer ONLY from the supplied "
            "canon passages; cite each passage ref you use. You advise; the human decides. If the passages do not "
            "cover the question, say so.");
  // The user message is JSON sent as a string, so the order of keys and the spacing count in this
  // comparison.
  EXPECT_EQ(body.at("messages")[1].at("content"),
            "{\"question\": \"growth?\", \"passages\": [{\"ref\": \"CANON-1\", \"text\": \"Ostani malen.\"}]}");
}

}  // namespace
}  // namespace kavzeledge
