// D4 custody: per business event, the worker's obligation to obtain proofs
// that the rail admitted the snapshot holding it (a job, with the original
// submission derived locally, never taken from a provider) and the verified
// proof package once one arrives. Only a package the verifier accepts is
// journalled, and every package is verified again at open and at export.
// Used from the worker's single thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zeledge/durable.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* D4_FILE = "d4.sqlite";
inline constexpr const char* D4_SCHEMA = "studio-d4-custody.v1";
inline constexpr std::size_t D4_COLLECT_LIMIT = 16;

// Fixed texts.
inline constexpr const char* MSG_INVALID_DISCLOSURE = "invalid local disclosure";
inline constexpr const char* MSG_OTHER_SNAPSHOT = "context belongs to another snapshot";
inline constexpr const char* MSG_FRAME_COORDINATE = "snapshot is not at its saved frame coordinate";
inline constexpr const char* MSG_REQUEST_TAG = "saved request/tag does not derive from original frame";
inline constexpr const char* MSG_ANOTHER_MEMBER = "another member";
inline constexpr const char* MSG_ANOTHER_SUBMISSION = "another original submission";
inline constexpr const char* MSG_CANNOT_REPLACE = "D4 obligation cannot replace the original submission";
inline constexpr const char* MSG_CHANGED_ORIGINAL = "proof response changed original ";
inline constexpr const char* MSG_NOT_VERIFIED = "accounting/DLT proof not verified";
inline constexpr const char* MSG_PROVIDER_CONTEXT = "provider may supply proofs, not local submission context";
inline constexpr const char* MSG_PROOF_UNAVAILABLE = "proof unavailable; original submission retained";
inline constexpr const char* MSG_DUPLICATE_OBLIGATION = "duplicate D4 obligation";
inline constexpr const char* MSG_COMPLETION_UNIQUE = "D4 completion lacks a unique obligation";
inline constexpr const char* MSG_UNKNOWN_EVENT = "unknown D4 custody event";
inline constexpr const char* MSG_PROVIDER_NOT_CANONICAL = "provider response is not canonical JSON";
// A journalled package the verifier now rejects: kept as evidence, not
// counted as verified, not exported; the worker still opens.
inline constexpr const char* MSG_STORED_REJECTED = "stored D4 package no longer verifies; kept for review";

// Takes an original submission; a proof response, or nothing yet.
using ProofFetch = std::function<std::optional<zeledge::Json>(const zeledge::Json& request)>;
// Takes a package and its job; {"valid": true, ...} when the proofs hold.
using ProofVerifier = std::function<zeledge::Json(const zeledge::Json& package, const zeledge::Json& job)>;

// The request the rail received for the disclosed snapshot: {"edge_seal",
// "request_id", "relation_ref"}, derived from the disclosure and the frame
// in the submission context. InvalidValueError with the texts above, or the
// wire's structural error for a frame that does not parse.
zeledge::Json original_submission(const zeledge::Json& disclosure, const zeledge::Json& context);
// The context as a job keeps it: without "status" and "receipt".
zeledge::Json job_context(const zeledge::Json& context);

struct D4CollectOptions {
  std::size_t limit = D4_COLLECT_LIMIT;
  // No fetch after the first starts once this much time has passed; the
  // keys not reached keep their place for the next collection.
  std::chrono::milliseconds budget{10000};
};

class D4Custody {
 public:
  // Opens the journal (identity: schema, member, authority) and replays it;
  // StateError for a duplicated obligation, a completion without a unique
  // obligation, or an unknown event. A stored package that no longer
  // verifies is kept aside (MSG_STORED_REJECTED), not a failure.
  D4Custody(std::string path, std::string member, zeledge::Json authority, ProofVerifier verifier,
            zeledge::JournalOptions options = {});
  ~D4Custody();
  D4Custody(const D4Custody&) = delete;
  D4Custody& operator=(const D4Custody&) = delete;

  // The job for a disclosed record and its submission context; the event
  // key. An equal job already held is no new write.
  std::string enqueue(const zeledge::Json& disclosure, const zeledge::Json& context);
  // Fetches for the first options.limit keys that have a job but no
  // package, in creation order; per-key errors are kept, StateError passes.
  zeledge::Json collect(const ProofFetch& fetch, const D4CollectOptions& options = {});
  // A deep copy of the key's package, verified again. LookupError for a key
  // without one.
  zeledge::Json export_package(const std::string& key);
  // {"pending", "verified", "errors"}.
  zeledge::Json status() const;
  void close();

  bool has_job(const std::string& key) const { return jobs_.count(key) != 0; }
  bool has_package(const std::string& key) const { return packages_.count(key) != 0; }
  const zeledge::Json* job(const std::string& key) const;
  // Keys with a job, in creation order.
  const std::vector<std::string>& keys() const { return order_; }

 private:
  zeledge::Json make_job(const zeledge::Json& disclosure, const zeledge::Json& context) const;
  void local_check(const zeledge::Json& job) const;
  void verify_package(const std::string& key, const zeledge::Json& package, bool job_checked = false);
  void replay();
  void check() const;

  std::string member_;
  ProofVerifier verifier_;
  std::unique_ptr<zeledge::Journal> journal_;
  std::map<std::string, zeledge::Json> jobs_;
  std::vector<std::string> order_;
  std::map<std::string, zeledge::Json> packages_;
  std::set<std::string> rejected_;
  std::map<std::string, std::string> errors_;
};

}  // namespace kavzeledge
