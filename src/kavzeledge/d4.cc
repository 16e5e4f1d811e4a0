/*
 * Keeps a journalled queue of disclosures that wait for an outside proof, and the proof packages
 * accepted for them. A job enters through enqueue, which derives its request from the disclosure
 * and the frame it was sent in; collect then fetches answers for open jobs and stores those the
 * verifier accepts, and export_package verifies once more before handing one out. New jobs and
 * packages are appended to the journal before the maps in memory change, and construction rebuilds
 * those maps by replaying the events in order. The request is recomputed from the evidence at each
 * local check, so a stored one is not taken at its word.
 */
#include "kavzeledge/d4.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/rail.h"
#include "platform/crypto.h"
#include "zeledge/canonical.h"
#include "zeledge/custody.h"
#include "zeledge/edge.h"
#include "zeledge/grammar.h"
#include "zeledge/wire.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// The parts of a package that belong to the job: collect copies them in, and verify_package
// compares them in this order and names the first that differs.
constexpr const char* JOB_FIELDS[] = {"disclosure", "request", "context"};

// Compares sorted-key text instead of using Json's own ==, under which the numbers 1 and 1.0 are
// equal.
bool same_value(const Json& a, const Json& b) {
  return zeledge::compact_sorted(a) == zeledge::compact_sorted(b);
}

// Edge 7, epoch 2 and frame 5 give "fx.7.2.5", the common stem of both request tags.
std::string lineage(const zeledge::wire::FrameHeader& h) {
  return "fx." + std::to_string(h.edge_id()) + "." + std::to_string(h.epoch()) + "." + std::to_string(h.frame_seq());
}

// The returned reference points into object, which must outlive it. The caller supplies the
// refusal, so a missing field can read the same as a wrong one.
const std::string& text_field(const Json& object, const char* name, const char* refusal) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw zeledge::InvalidValueError(refusal);
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

// Drops the two fields from a copy, so enqueueing the same submission again with another status or
// receipt still yields an equal job.
Json job_context(const Json& context) {
  Json c = context;
  if (c.is_object()) {
    c.erase("status");
    c.erase("receipt");
  }
  return c;
}

// Rebuilds the request from evidence alone: the disclosure must verify, its snapshot must stand in
// the frame at the claimed place, and the tags computed from the frame header must equal those in
// the context.
Json original_submission(const Json& disclosure, const Json& context) {
  zeledge::Snapshot snapshot;
  try {
    const zeledge::Disclosure d = zeledge::Disclosure::from_json(disclosure);
    if (!d.verify()) {
      throw zeledge::InvalidValueError(MSG_INVALID_DISCLOSURE);
    }
    snapshot = zeledge::decode_snapshot(disclosure.at("snapshot"));
  } catch (const std::exception&) {
    // Any decoding failure, and the failed verification thrown inside the try, ends in this one
    // message.
    throw zeledge::InvalidValueError(MSG_INVALID_DISCLOSURE);
  }
  const std::string snapshot_hash = snapshot.snapshot_hash();
  if (!context.is_object() || text_field(context, "snapshot_hash", MSG_OTHER_SNAPSHOT) != snapshot_hash) {
    throw zeledge::InvalidValueError(MSG_OTHER_SNAPSHOT);
  }
  const std::string& frame_hex = text_field(context, "frame_hex", MSG_FRAME_COORDINATE);
  std::string frame;
  try {
    frame = platform::from_hex(frame_hex);
  } catch (const std::invalid_argument&) {
    throw zeledge::wire::WireError("frame_hex is not hexadecimal");
  }
  // The MAC is not the question here: only where the snapshot stands.
  const zeledge::wire::ParsedFrame parsed = zeledge::wire::parse_frame(frame, "");
  const zeledge::wire::FrameHeader& h = parsed.header();
  const std::vector<std::string_view> objects = parsed.unverified_objects();
  auto seq = context.find("object_seq");
  if (seq == context.end() || !seq->is_number_integer() || h.version() != zeledge::wire::FRAME_VERSION) {
    throw zeledge::InvalidValueError(MSG_FRAME_COORDINATE);
  }
  // An unsigned value above INT64_MAX turns negative in this cast and is refused by the object_seq
  // < 0 test below.
  const std::int64_t object_seq =
      seq->is_number_unsigned() ? static_cast<std::int64_t>(seq->get<std::uint64_t>()) : seq->get<std::int64_t>();
  // Position within the frame: with first_object_seq 40, object_seq 42 gives index 2.
  const std::int64_t index = object_seq - static_cast<std::int64_t>(h.first_object_seq());
  // The bounds tests must come before objects is indexed. Objects are raw bytes, hence the hash is
  // decoded from hex to compare. The header's own range must also match the content: first 40 and
  // last 42 require exactly three objects.
  if (object_seq < 0 || index < 0 || index >= static_cast<std::int64_t>(objects.size()) ||
      objects[static_cast<std::size_t>(index)] != platform::from_hex(snapshot_hash) ||
      h.last_object_seq() - h.first_object_seq() + 1 != objects.size()) {
    throw zeledge::InvalidValueError(MSG_FRAME_COORDINATE);
  }
  const std::string base = lineage(h);
  Json request = Json::object();
  request["edge_seal"] = snapshot_hash;
  // The request id names one object in the frame, such as "fx.7.2.5.2"; relation_ref names the
  // frame itself, by the first 8 bytes of its payload hash as 16 hex digits.
  request["request_id"] = base + "." + std::to_string(index);
  request["relation_ref"] = base + "." + platform::to_hex(h.payload_hash().substr(0, 8));
  auto rid = context.find("request_id");
  auto rref = context.find("relation_ref");
  if (rid == context.end() || rref == context.end() || *rid != request["request_id"] ||
      *rref != request["relation_ref"]) {
    throw zeledge::InvalidValueError(MSG_REQUEST_TAG);
  }
  return request;
}

// ---- custody ------------------------------------------------------------------

D4Custody::D4Custody(std::string path, std::string member, Json authority, ProofVerifier verifier,
                     zeledge::JournalOptions options)
    : member_(std::move(member)), verifier_(std::move(verifier)) {
  Json identity = Json::object();
  identity["schema"] = D4_SCHEMA;
  identity["member"] = member_;
  identity["authority"] = std::move(authority);
  journal_ = std::make_unique<zeledge::Journal>(std::move(path), identity, options);
  // The destructor does not run when a constructor throws, so a failed replay has to close the
  // journal here. Replay calls the verifier, which must therefore be usable already during
  // construction.
  try {
    replay();
  } catch (...) {
    journal_->close();
    throw;
  }
}

D4Custody::~D4Custody() {
  try {
    close();
  } catch (...) {
    // Closing releases the file lock; nothing is left to report to.
  }
}

void D4Custody::close() {
  if (journal_) {
    journal_->close();
  }
}

void D4Custody::check() const {
  if (!journal_ || !journal_->is_open()) {
    throw zeledge::StateError(zeledge::JOURNAL_CLOSED);
  }
  journal_->check();
}

const Json* D4Custody::job(const std::string& key) const {
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : &it->second;
}

// The request is derived from the full context, yet local_check can repeat it from the trimmed
// one, because original_submission reads neither status nor receipt.
Json D4Custody::make_job(const Json& disclosure, const Json& context) const {
  Json job = Json::object();
  job["disclosure"] = disclosure;
  job["context"] = job_context(context);
  job["request"] = original_submission(disclosure, context);
  return job;
}

void D4Custody::local_check(const Json& job) const {
  if (!job.is_object() || !job.contains("disclosure") || !job.contains("context") || !job.contains("request")) {
    throw zeledge::InvalidValueError(MSG_ANOTHER_SUBMISSION);
  }
  const Json& disclosure = job["disclosure"];
  // The shape is tested first because value() throws on anything but an object; a missing or
  // malformed record counts as another member's.
  const Json* record = disclosure.is_object() && disclosure.contains("record") ? &disclosure["record"] : nullptr;
  if (record == nullptr || !record->is_object() || record->value("member_id", Json()) != member_) {
    throw zeledge::InvalidValueError(MSG_ANOTHER_MEMBER);
  }
  if (!same_value(original_submission(disclosure, job["context"]), job["request"])) {
    throw zeledge::InvalidValueError(MSG_ANOTHER_SUBMISSION);
  }
}

// The key must already be in jobs_, since at() throws otherwise. job_checked skips the local check
// for a caller that has just run it.
void D4Custody::verify_package(const std::string& key, const Json& package, bool job_checked) {
  const Json& job = jobs_.at(key);
  if (!job_checked) {
    local_check(job);
  }
  for (const char* field : JOB_FIELDS) {
    // Both sides read from JSON text: compared as values, no text form needed.
    if (!package.contains(field) || package[field] != job[field]) {
      throw zeledge::InvalidValueError(std::string(MSG_CHANGED_ORIGINAL) + field);
    }
  }
  // The verifier gets copies, so it cannot change the stored job or package. Its verdict passes
  // only as an object whose "valid" is the boolean true; 1 or "true" is refused.
  const Json verdict = verifier_(Json(package), Json(job));
  auto valid = verdict.is_object() ? verdict.find("valid") : verdict.end();
  if (!verdict.is_object() || valid == verdict.end() || !valid->is_boolean() || !valid->get<bool>()) {
    throw zeledge::InvalidValueError(MSG_NOT_VERIFIED);
  }
}

std::string D4Custody::enqueue(const Json& disclosure, const Json& context) {
  check();
  Json job = make_job(disclosure, context);
  local_check(job);
  // local_check has already shown that the record is an object of this member, so the key can be
  // taken from it.
  const std::string key = zeledge::grammar::event_key_of(job["disclosure"]["record"]);
  auto it = jobs_.find(key);
  // Enqueueing an equal job again returns its key without a second event; a different job under
  // the same key is refused and the first one stays.
  if (it != jobs_.end()) {
    if (!same_value(it->second, job)) {
      throw zeledge::InvalidValueError(MSG_CANNOT_REPLACE);
    }
    return key;
  }
  Json event = Json::object();
  event["kind"] = "pending";
  event["key"] = key;
  event["job"] = job;
  // Journal first: if the append throws, memory holds no job that a restart would lose.
  journal_->append(event);
  jobs_.emplace(key, std::move(job));
  order_.push_back(key);
  return key;
}

Json D4Custody::collect(const ProofFetch& fetch, const D4CollectOptions& options) {
  check();
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  std::size_t taken = 0;
  for (const std::string& key : order_) {
    // Rejected packages are skipped like finished ones, so they are not fetched again.
    if (packages_.count(key) != 0 || rejected_.count(key) != 0) {
      continue;
    }
    // The limit counts attempts, failed ones included. The first open job is tried even when the
    // budget is zero, unless the limit is 0. Time is checked only between jobs, so one slow fetch
    // can run past the deadline.
    if (taken == options.limit || (taken > 0 && std::chrono::steady_clock::now() >= deadline)) {
      break;
    }
    ++taken;
    const Json& job = jobs_.at(key);
    try {
      std::optional<Json> response = fetch(Json(job["request"]));
      if (!response) {
        errors_[key] = MSG_PROOF_UNAVAILABLE;
        continue;
      }
      // An answer may not bring its own job fields; they are filled in from the stored job below,
      // so the proof is judged against what was actually submitted.
      if (!response->is_object() || response->contains("disclosure") || response->contains("request") ||
          response->contains("context")) {
        throw zeledge::InvalidValueError(MSG_PROVIDER_CONTEXT);
      }
      Json package = std::move(*response);
      for (const char* field : JOB_FIELDS) {
        package[field] = job[field];
      }
      // A value the journal cannot keep exactly is refused before any write,
      // so an outside answer never latches the journal.
      try {
        zeledge::canonical_bytes(package);
      } catch (const zeledge::Error&) {
        throw zeledge::InvalidValueError(MSG_PROVIDER_NOT_CANONICAL);
      }
      verify_package(key, package);
      Json event = Json::object();
      event["kind"] = "verified";
      event["key"] = key;
      event["package"] = package;
      journal_->append(event);
      packages_.emplace(key, std::move(package));
      // Clears the message an earlier failed attempt may have left for this job.
      errors_.erase(key);
    } catch (const zeledge::StateError&) {
      // A state error, such as a closed journal, is not the fault of one job, so it ends the whole
      // run; the failures caught below are noted under their key and the loop goes on.
      throw;
    } catch (const zeledge::InvalidValueError& e) {
      errors_[key] = e.what();
    } catch (const RailError& e) {
      errors_[key] = e.what();
    } catch (const std::system_error& e) {
      errors_[key] = e.what();
    }
  }
  return status();
}

Json D4Custody::export_package(const std::string& key) {
  check();
  if (rejected_.count(key) != 0) {
    throw zeledge::InvalidValueError(MSG_STORED_REJECTED);
  }
  auto it = packages_.find(key);
  if (it == packages_.end()) {
    // Both an unknown key and a job still without a package end here.
    throw zeledge::LookupError(zeledge::quoted(std::string_view(key)));
  }
  // Verified again on each export, because the verifier may since have stopped accepting what it
  // once accepted.
  verify_package(key, it->second);
  return Json(it->second);
}

Json D4Custody::status() const {
  Json s = Json::object();
  // Each package has its job, so this cannot go below zero. Five jobs with three packages give 2,
  // and a job whose stored package was rejected counts among those.
  s["pending"] = static_cast<std::int64_t>(jobs_.size() - packages_.size());
  s["verified"] = static_cast<std::int64_t>(packages_.size());
  Json errors = Json::object();
  for (const auto& [key, text] : errors_) {
    errors[key] = text;
  }
  s["errors"] = std::move(errors);
  return s;
}

void D4Custody::replay() {
  for (const Json& event : journal_->events()) {
    // value() throws on a non-object, hence the guard; the null it yields instead fails the test
    // below.
    const Json kind = event.is_object() ? event.value("kind", Json()) : Json();
    const Json key_value = event.is_object() ? event.value("key", Json()) : Json();
    if ((kind != "pending" && kind != "verified") || !key_value.is_string()) {
      throw zeledge::StateError(MSG_UNKNOWN_EVENT);
    }
    const std::string key = key_value.get<std::string>();
    if (kind == "pending") {
      if (jobs_.count(key) != 0) {
        throw zeledge::StateError(MSG_DUPLICATE_OBLIGATION);
      }
      const Json job = event.value("job", Json());
      // A missing job reads as null and is refused here. Unlike a rejected package, a job that
      // fails this check stops the construction.
      local_check(job);
      jobs_.emplace(key, job);
      order_.push_back(key);
      continue;
    }
    // A completion needs its pending event earlier in the journal and may occur once per key,
    // whether its package was accepted or rejected.
    if (jobs_.count(key) == 0 || packages_.count(key) != 0 || rejected_.count(key) != 0) {
      throw zeledge::StateError(MSG_COMPLETION_UNIQUE);
    }
    const Json package = event.value("package", Json());
    // Evidence never blocks recording: a package the verifier no longer
    // accepts stays journalled and is shown as an error, not opened as
    // verified, and cannot be exported. The job's local check ran at its
    // own event, just before.
    try {
      verify_package(key, package, /*job_checked=*/true);
    } catch (const zeledge::InvalidValueError&) {
      rejected_.insert(key);
      errors_[key] = MSG_STORED_REJECTED;
      continue;
    }
    packages_.emplace(key, package);
  }
}

}  // namespace kavzeledge
