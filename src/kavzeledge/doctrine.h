// The consumer side of the owner's canon: the canon transports (the live
// knowledge service over MCP, an offline pack, a compiled Context Capsule,
// and the bridge onto the service's `search_vanguard` tool), the reading of
// search results into cited passages, the Compass (the owner's standing
// orders, shipped as COMPASS_FILE of the "kavzeledge" package), and
// DoctrineAdvisor, the citation-first agent. A broken transport fails
// loudly and is never reported as a gap in the canon; an empty search is a
// refusal, never an unsourced answer. Transports are built once and are
// thread-safe; so is `ask`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavzeledge/advisor.h"
#include "kavzeledge/http_mcp.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* COMPASS_FILE = "KAV_COMPASS.md";
inline constexpr const char* COMPASS_REF = "KAV-COMPASS-v0";
inline constexpr const char* SEARCH_TOOL = "foundry_search";
inline constexpr int DEFAULT_TOP_K = 4;
inline constexpr const char* CANON_NAMESPACE = "canon";

inline constexpr const char* CANON_UNAVAILABLE = "canon unavailable: ";
inline constexpr const char* NO_CANON = "no canon passage covers this \xe2\x80\x94 no canon, no counsel";
inline constexpr const char* EMPTY_QUESTION = "empty question";

// The offline pack's file is not a JSON array.
inline constexpr const char* CANON_PACK_INVALID = "KAV_CANON_PACK_INVALID";

// Context Capsule codes, construction then each call.
inline constexpr const char* CAPSULE_UNREADABLE = "KAV_CONTEXT_CAPSULE_UNREADABLE";
inline constexpr const char* CAPSULE_SCHEMA_INVALID = "KAV_CONTEXT_CAPSULE_SCHEMA_INVALID";
inline constexpr const char* CAPSULE_SHA256_REQUIRED = "KAV_CONTEXT_CAPSULE_SHA256_REQUIRED";
inline constexpr const char* CAPSULE_CONTENT_ADDRESS_MISMATCH = "KAV_CONTEXT_CAPSULE_CONTENT_ADDRESS_MISMATCH";
inline constexpr const char* CAPSULE_BINDING_INVALID = "KAV_CONTEXT_CAPSULE_BINDING_INVALID";
inline constexpr const char* CAPSULE_DOCTRINE_REQUIRED = "KAV_CONTEXT_CAPSULE_DOCTRINE_REQUIRED";
inline constexpr const char* CAPSULE_LANES_INVALID = "KAV_CONTEXT_CAPSULE_LANES_INVALID";
inline constexpr const char* CAPSULE_CURRICULUM_CARRIER_INVALID = "KAV_CONTEXT_CAPSULE_CURRICULUM_CARRIER_INVALID";
inline constexpr const char* CAPSULE_TOOL_NOT_ALLOWED = "KAV_CONTEXT_CAPSULE_TOOL_NOT_ALLOWED:";
inline constexpr const char* CAPSULE_PURPOSE_MISMATCH = "KAV_CONTEXT_CAPSULE_PURPOSE_MISMATCH";
inline constexpr const char* CAPSULE_DOCTRINE_INVALID = "KAV_CONTEXT_CAPSULE_DOCTRINE_INVALID";
inline constexpr const char* CAPSULE_EPISODE_INVALID = "KAV_CONTEXT_CAPSULE_EPISODE_INVALID";
inline constexpr const char* CAPSULE_EPISODE_SHA_INVALID = "KAV_CONTEXT_CAPSULE_EPISODE_SHA_INVALID";

// Bridge codes, in the order the checks run.
inline constexpr const char* BRIDGE_REQUIRES_CANON = "VANGUARD_BRIDGE_DOCTRINE_REQUIRES_CANON";
inline constexpr const char* BRIDGE_TOOL_NOT_ALLOWED = "VANGUARD_BRIDGE_TOOL_NOT_ALLOWED:";
inline constexpr const char* BRIDGE_QUERY_REQUIRED = "VANGUARD_BRIDGE_QUERY_REQUIRED";
inline constexpr const char* BRIDGE_TOP_K_INVALID = "VANGUARD_BRIDGE_TOP_K_INVALID";
inline constexpr const char* BRIDGE_MCP_RESULT_INVALID = "VANGUARD_BRIDGE_MCP_RESULT_INVALID";
inline constexpr const char* BRIDGE_TEXT_RESULT_INVALID = "VANGUARD_BRIDGE_TEXT_RESULT_INVALID";
inline constexpr const char* BRIDGE_JSON_INVALID = "VANGUARD_BRIDGE_JSON_INVALID";
inline constexpr const char* BRIDGE_PAYLOAD_INVALID = "VANGUARD_BRIDGE_PAYLOAD_INVALID";
inline constexpr const char* BRIDGE_RATE_LIMITED = "VANGUARD_BRIDGE_RATE_LIMITED";
inline constexpr const char* BRIDGE_STATUS_INVALID = "VANGUARD_BRIDGE_STATUS_INVALID:";
inline constexpr const char* BRIDGE_RECEIPT_REQUIRED = "VANGUARD_BRIDGE_RECEIPT_REQUIRED";
inline constexpr const char* BRIDGE_RESULTS_INVALID = "VANGUARD_BRIDGE_RESULTS_INVALID";
inline constexpr const char* BRIDGE_NOT_FOUND_WITH_RESULTS = "VANGUARD_BRIDGE_NOT_FOUND_WITH_RESULTS";
inline constexpr const char* BRIDGE_HIT_INVALID = "VANGUARD_BRIDGE_HIT_INVALID";
inline constexpr const char* BRIDGE_NAMESPACE_VIOLATION = "VANGUARD_BRIDGE_NAMESPACE_VIOLATION";
inline constexpr const char* BRIDGE_CITATION_INVALID = "VANGUARD_BRIDGE_CITATION_INVALID";
inline constexpr const char* BRIDGE_LOCATOR_INVALID = "VANGUARD_BRIDGE_LOCATOR_INVALID";
inline constexpr const char* BRIDGE_TEXT_RESULT_MISSING = "VANGUARD_BRIDGE_TEXT_RESULT_MISSING";

// Normalisation codes.
inline constexpr const char* SEARCH_RESULT_INVALID = "FOUNDRY_SEARCH_RESULT_INVALID";
inline constexpr const char* SEARCH_CONTENT_INVALID = "FOUNDRY_SEARCH_CONTENT_INVALID";
inline constexpr const char* SEARCH_TEXT_INVALID = "FOUNDRY_SEARCH_TEXT_INVALID";
inline constexpr const char* SEARCH_JSON_INVALID = "FOUNDRY_SEARCH_JSON_INVALID";
inline constexpr const char* SEARCH_PAYLOAD_INVALID = "FOUNDRY_SEARCH_PAYLOAD_INVALID";
inline constexpr const char* SEARCH_RESULTS_INVALID = "FOUNDRY_SEARCH_RESULTS_INVALID";
inline constexpr const char* SEARCH_HIT_INVALID = "FOUNDRY_SEARCH_HIT_INVALID";

inline constexpr const char* DOCTRINE_SYSTEM =
    "You are the doctrine advisor on a company's own edge node. Your standing orders are the KAV Compass, supplied as "
    "the FIRST passage (ref KAV-COMPASS-v0): read it first and obey its laws in every answer \xe2\x80\x94 it governs "
    "HOW you answer; the remaining passages govern WHAT. Answer ONLY from the supplied canon passages; cite each "
    "passage ref you use. You advise; the human decides. If the passages do not cover the question, say so.";

// A canon artifact or search result that is refused: an invalid value whose
// text is its code (a code ending in ":" is followed by what it names).
class DoctrineError : public zeledge::InvalidValueError {
 public:
  explicit DoctrineError(const std::string& code) : zeledge::InvalidValueError(code) {}
  std::string code() const { return what(); }
};

// A canon search: a Transport, with the Context Capsule's metadata attached
// when the search is a capsule (none otherwise). Converts from any Transport.
struct CanonTransport {
  Transport call;
  std::shared_ptr<const zeledge::Json> context_capsule;  // null: no capsule

  CanonTransport() = default;
  CanonTransport(Transport transport) : call(std::move(transport)) {}  // NOLINT: a Transport is a canon search
  zeledge::Json operator()(const std::string& tool, const zeledge::Json& arguments) const;
  explicit operator bool() const { return static_cast<bool>(call); }
};

// The Compass, trimmed; empty when it is not shipped or cannot be read as
// UTF-8 text (a missing Compass never stops an answer).
std::string load_compass();

// The path a canon address names: the address less a leading "file://".
std::string canon_file_path(std::string_view address);

// The offline pack at path (optionally "file://..."), read and tokenised
// once here. A call scores every entry by the distinct query words among its
// words, drops zeros, orders by score descending then `ref` ascending and
// keeps the first `k` (a positive integer; anything else counts as 4). A
// missing file throws std::system_error; a file that is not a JSON array
// throws DoctrineError CANON_PACK_INVALID.
Transport file_canon_transport(std::string_view path);

// The Context Capsule at path (optionally "file://..."), validated here in a
// fixed order (the first failing check decides the code; the curriculum
// carrier's payload fails with the curriculum's own codes). Answers only the
// question it was compiled for, with every row it holds.
CanonTransport file_context_capsule_transport(std::string_view path);

// `foundry_search(query, k)` over the service's `search_vanguard(query,
// namespace, top_k)`, pinned to the "canon" namespace: any other namespace
// throws DoctrineError BRIDGE_REQUIRES_CANON here. A "rate_limited" reply is
// a ServiceConnectionError; every other refusal a DoctrineError.
Transport vanguard_bridge_transport(Transport base, std::string_view name_space = CANON_NAMESPACE);

// The cited passages of a transport's result, in hit order: rows without
// both a text reference and a non-blank text are dropped; a result that
// breaks the transport contract throws DoctrineError.
zeledge::Json _passages(const zeledge::Json& result);

// Checks a carried curriculum {"payload", "sha256"} against its own digest
// (the curriculum's codes); a carrier of another shape throws an
// invalid-value error carrier_code. An empty digest never passes.
void verify_curriculum_carrier(const zeledge::Json& carrier, const char* carrier_code);

// Whether error is one the agents turn into "canon unavailable: " + its
// text: a connection, input/output or invalid-value error.
bool is_canon_failure(const std::exception& error);

struct DoctrineOptions {
  CanonTransport transport;  // required
  std::optional<ModelProfile> profile;
  std::string search_tool = SEARCH_TOOL;
  int top_k = DEFAULT_TOP_K;
  std::optional<std::string> compass;  // none: load_compass()
};

class DoctrineAdvisor : public KavAdvisor {
 public:
  static constexpr const char* NAME = "kav";
  static constexpr const char* DESCRIPTION =
      "KAV \xe2\x80\x94 the doctrine of the house. Answers from the curated canon corpus, always with citations. "
      "Advisory only; it never signs or decides.";

  // A missing transport is a fault of the caller: std::invalid_argument.
  DoctrineAdvisor(AgentContext context, DoctrineOptions options);

  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  zeledge::Json capabilities() const override;
  // Options are accepted and unused.
  zeledge::Json ask(const std::string& question, const zeledge::Json& options) override;
  using KavAdvisor::ask;

  const std::string& compass() const { return compass_; }

 private:
  CanonTransport transport_;
  std::string search_tool_;
  int top_k_;
  std::string compass_;
};

}  // namespace kavzeledge
