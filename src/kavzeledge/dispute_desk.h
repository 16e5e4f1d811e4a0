// The dispute desk: this edge's part when a witnessed hackathon deal goes to
// the Vudarir. It keeps the edge's own checked evidence of the deal, files
// disputes, hands in its record (or refuses explicitly) when the Vudarir
// asks, and checks a decision itself: the pinned reviewers' signatures over
// its content and its inclusion in the rail. Nothing it can check is taken
// on the Vudarir's word. Every request is signed with the device key that
// signed the deal. Custody files are replaced atomically (file and folder
// forced): they are the edge's proof when the coordinator is gone.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/rail_proof.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr std::string_view EDGE_REQUEST_DOMAIN = "BFJ:VYCAYQH:QVMM:Q2\n";
inline constexpr const char* CHECKPOINT_RELATION = "zel-chamber:checkpoint:v1";
inline constexpr std::size_t MAX_DOCUMENTS = 20;
// The total of all documents of one answer.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1'400'000;
inline constexpr std::size_t MAX_CLAIM_BYTES = 12'000;
inline constexpr const char* CHAMBER_CONFIG_FILE = "hackathon-chamber.json";
inline constexpr const char* DISPUTES_DIR = "hackathon-disputes";
inline constexpr int DEFAULT_REVIEWER_K = 2;
// Left out of a decision's content: they say how it was evaluated, not what
// was decided.
inline constexpr const char* EVALUATION_KEY_FIELDS[] = {"source_event_ref",    "governance_input_view_ref",
                                                        "policy_snapshot_ref", "evaluator_id",
                                                        "evaluator_version",   "supersedes_decision_ref"};

namespace desk_codes {
inline constexpr const char* CHAMBER_REFUSED = "CHAMBER_REFUSED";
inline constexpr const char* CHAMBER_UNREACHABLE = "CHAMBER_UNREACHABLE";
inline constexpr const char* INVALID_CHAMBER_RESPONSE = "INVALID_CHAMBER_RESPONSE";
inline constexpr const char* DEAL_NOT_WITNESSED_YET = "DEAL_NOT_WITNESSED_YET";
inline constexpr const char* DEAL_EVIDENCE_SCHEMA = "DEAL_EVIDENCE_SCHEMA";
inline constexpr const char* DEAL_NOT_BILATERAL = "DEAL_NOT_BILATERAL";
inline constexpr const char* DEAL_SIGNATURE_INVALID = "DEAL_SIGNATURE_INVALID";
inline constexpr const char* DEAL_COMMITMENT_MISMATCH = "DEAL_COMMITMENT_MISMATCH";
inline constexpr const char* NOT_A_PARTY_TO_THIS_DEAL = "NOT_A_PARTY_TO_THIS_DEAL";
inline constexpr const char* DEAL_EVIDENCE_MALFORMED = "DEAL_EVIDENCE_MALFORMED";
inline constexpr const char* RAIL_PROOF_FAILED = "RAIL_PROOF_FAILED";
inline constexpr const char* DOCUMENTS_TOO_LARGE = "DOCUMENTS_TOO_LARGE";
inline constexpr const char* CLAIM_REQUIRED = "CLAIM_REQUIRED";
inline constexpr const char* REFUSAL_REASON_REQUIRED = "REFUSAL_REASON_REQUIRED";
inline constexpr const char* NO_PINNED_REVIEWER_KEYS = "NO_PINNED_REVIEWER_KEYS";
inline constexpr const char* NO_DECISION_YET = "NO_DECISION_YET";
inline constexpr const char* DECISION_FOR_ANOTHER_CASE = "DECISION_FOR_ANOTHER_CASE";
inline constexpr const char* DECISION_SIGNATURES_SHORT = "DECISION_SIGNATURES_SHORT";
// A case or deal id that cannot safely name a file or folder.
inline constexpr const char* ID_NOT_PLAIN = "ID_NOT_PLAIN";
// A decision body that canonical bytes cannot encode (a real number, an
// integer beyond the exact range): it has no content to sign.
inline constexpr const char* DECISION_CONTENT_UNENCODABLE = "DECISION_CONTENT_UNENCODABLE";
// A text that is not UTF-8.
inline constexpr const char* TEXT_INVALID = "DISPUTE_TEXT_INVALID";
}  // namespace desk_codes

// The desk's settings, all public values.
struct DeskConfig {
  // The Vudarir's base URL (https, or http to this machine).
  std::string chamber_url;
  // Path of the pinned witness registry; empty: the rail is not checked here.
  std::string witness_registry;
  // Pinned decision reviewers: key id to raw Ed25519 public key.
  std::map<std::string, std::string> reviewers;
  int k = DEFAULT_REVIEWER_K;
  // The member under which the Vudarir's decision checkpoints are stamped;
  // empty: decisions are not checked on the rail here.
  std::string chamber_member;
};

// Letters, digits, ".", "_" and "-", 1 to 128 of them, not starting with ".":
// only such ids become file or folder names.
bool is_plain_id(std::string_view id);

// EDGE_REQUEST_DOMAIN, then method, path, stamp and the lower-case hex
// SHA-256 of the body, separated by line feeds.
std::string edge_signature_message(std::string_view method, std::string_view path, std::string_view stamp,
                                   std::string_view body);

// The summary {commitment, deal_id, parties, position} of evidence that
// checks, for the optional member and public key (hex) of the checker.
// Throws HackathonError with the first failed check's code.
zeledge::Json check_deal_evidence(const zeledge::Json& evidence, const std::optional<std::string>& member = {},
                                  const std::optional<std::string>& public_key = {});

// SHA3-256 (32 raw bytes) of the canonical bytes of a resolution body
// without the evaluation key fields.
std::string decision_content(const zeledge::Json& body);

// The check {root, signers, k, review, rationale} of a resolution bundle
// ({"body", "cosign_proofs"}) for case_id under the pinned reviewers.
zeledge::Json check_decision(const zeledge::Json& bundle, std::string_view case_id,
                             const std::map<std::string, std::string>& reviewers, int k);

class DisputeDesk {
 public:
  DisputeDesk(std::shared_ptr<HackathonClient> client, DeskConfig config, RailVerifiers verifiers = {});
  // The desk of the client's "hackathon-chamber.json", or none when that file
  // is missing, unreadable, not a JSON object, or names no usable Vudarir
  // address.
  static std::unique_ptr<DisputeDesk> from_client(std::shared_ptr<HackathonClient> client,
                                                  RailVerifiers verifiers = {});

  const std::string& custody() const { return custody_; }
  const DeskConfig& config() const { return config_; }

  // The disputes this edge filed, then those it answered, each newest name
  // first: {case_id, deal_id, claim, role, decision}.
  zeledge::Json cases() const;
  // The deal's documents folder, created when missing.
  std::string document_folder(std::string_view deal_id) const;
  // The regular files of that folder not starting with ".", in name order,
  // as {name, media_type, sha256, content_b64}.
  zeledge::Json documents(std::string_view deal_id) const;
  // The kept, checked evidence of the deal, read from the coordinator once.
  zeledge::Json evidence(std::string_view deal_id);
  zeledge::Json file(std::string_view deal_id, std::string_view claim);
  zeledge::Json inbox();
  zeledge::Json hand_in(std::string_view case_id, std::int64_t revision, std::string_view deal_id,
                        std::string_view statement);
  zeledge::Json refuse(std::string_view case_id, std::int64_t revision, std::string_view reason);
  zeledge::Json case_state(std::string_view case_id);
  zeledge::Json decision(std::string_view case_id);

  // One signed exchange with the Vudarir; path is sent exactly as given.
  zeledge::Json signed_request(std::string_view method, const std::string& path,
                               const std::optional<zeledge::Json>& document);

 private:
  std::optional<bool> rail_check(const zeledge::Json& request, const zeledge::Json& receipt,
                                 const zeledge::Json& bundle, const std::string& member) const;
  std::string device_member() const;
  void keep(const std::string& name, const zeledge::Json& document) const;

  std::shared_ptr<HackathonClient> client_;
  DeskConfig config_;
  RailVerifiers verifiers_;
  std::string custody_;
};

}  // namespace kavzeledge
