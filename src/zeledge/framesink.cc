/*
 * Queues 32-byte commitments, packs them in order into hash-chained frames and tracks each frame
 * until a receipt admits it. An object moves from queue_ to pending_ through flush and
 * take_framed, and its frame leaves pending_ through admit. When a journal is bound, each of these
 * steps is appended to it before memory changes, and replay rebuilds the same state by running the
 * saved events through matching checks. Sequence numbers start at 1 and have no gaps, which is
 * what lets frames_ and admitted_ be indexed by frame number.
 */
#include "zeledge/framesink.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "platform/crypto.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"

namespace zeledge {
namespace {

// The text of a journal member, or a StateError with the replay's message.
const std::string& text_member(const Json& event, const char* name, const char* refusal) {
  auto it = event.find(name);
  if (it == event.end() || !it->is_string()) {
    throw StateError(refusal);
  }
  return it->get_ref<const std::string&>();
}

// Turns the decoder's invalid_argument into the caller's refusal, so bad hex in saved data
// surfaces as a StateError like other replay failures.
std::string from_hex_or(const std::string& hex, const char* refusal) {
  try {
    return platform::from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw StateError(refusal);
  }
}

}  // namespace

FrameSink::FrameSink(FrameSession session, FrameTransport transport, FrameSinkOptions options)
    : session_(std::move(session)),
      transport_(std::move(transport)),
      objects_per_frame_(options.objects_per_frame),
      checkpoint_every_(options.checkpoint_every) {
  // Checked before any state path is bound, so a refused configuration opens no journal.
  // checkpoint_every_ is a divisor in checkpoint(), and a frame size of 0 would let flush build
  // frames that hold nothing.
  if (objects_per_frame_ < 1 || objects_per_frame_ > 65535 || checkpoint_every_ < 1) {
    throw InvalidValueError(FRAMES_BAD_CONFIG);
  }
  if (options.state_path) {
    bind_state(*options.state_path);
  }
}

FrameSink::~FrameSink() {
  try {
    release();
  } catch (...) {
    // Closing in a destructor must not end the process.
  }
}

// Guards the operations that change or read custody state. The journal gets its own say, so a
// journal that reports a failure stops the sink as well.
void FrameSink::check() const {
  if (closed_) {
    throw StateError(FRAMES_CLOSED);
  }
  if (journal_) {
    journal_->check();
  }
}

// The description handed to the Journal on binding. The batching settings and the presence of a
// signer belong in it because replay_frame judges saved frames by them: another checkpoint_every
// would expect signatures on different frames.
Json FrameSink::identity() const {
  Json id = Json::object();
  id["schema"] = FRAME_CUSTODY_SCHEMA;
  id["edge_id"] = session_.edge_id;
  id["session_id"] = session_.session_id;
  id["epoch"] = session_.epoch;
  id["policy_profile_id"] = session_.policy_profile_id;
  // Only the key's digest is written: the journal never holds the key.
  id["key_digest"] = platform::sha256_hex(session_.key);
  id["checkpoint_signer"] = static_cast<bool>(session_.signer);
  id["objects_per_frame"] = objects_per_frame_;
  id["checkpoint_every"] = checkpoint_every_;
  return id;
}

// Frame numbers start at 1, so the first frame is a checkpoint: with checkpoint_every 16 the
// signed frames are 1, 17, 33 and so on. Without a signer no frame is.
bool FrameSink::checkpoint(std::uint64_t frame_seq) const {
  return static_cast<bool>(session_.signer) && (frame_seq - 1) % static_cast<std::uint64_t>(checkpoint_every_) == 0;
}

void FrameSink::bind_state(const std::string& path) {
  check();
  if (journal_) {
    return;
  }
  try {
    // Replay starts from object 1 and frame 1 with a zero chain hash, so it cannot be merged with
    // work already numbered in memory.
    if (!queue_.empty() || !queued_snapshots_.empty() || last_frame_seq_ > 0 || !admitted_.empty()) {
      throw StateError(FRAMES_VOLATILE_BEGUN);
    }
    journal_ = std::make_unique<Journal>(path, identity());
    replay();
  } catch (...) {
    // Nothing half-replayed stays behind; the sink refuses all later work.
    reset_state();
    release();
    throw;
  }
}

// Returns to the state of a new sink, including the 32 zero bytes that the first frame names as
// its predecessor. The failure count is left alone.
void FrameSink::reset_state() {
  pending_.clear();
  admitted_.clear();
  queue_.clear();
  queued_snapshots_.clear();
  frames_.clear();
  last_object_seq_ = 0;
  last_frame_seq_ = 0;
  previous_frame_hash_ = std::string(32, '\0');
}

void FrameSink::replay() {
  // Event numbers count from 1, because FrameRecord uses 0 for a frame that is not in a journal.
  // They are later passed to journal_->event to fetch the frame's bytes again.
  std::int64_t number = 0;
  for (const Json& event : journal_->events()) {
    ++number;
    auto kind = event.find("kind");
    std::string k = kind != event.end() && kind->is_string() ? kind->get<std::string>() : std::string();
    if (k == "queue") {
      replay_queue(event);
    } else if (k == "frame") {
      replay_frame(event, number);
    } else if (k == "admit") {
      replay_admit(event);
    } else {
      throw StateError(FRAMES_UNKNOWN_EVENT);
    }
  }
}

void FrameSink::replay_queue(const Json& event) {
  const std::string& hex = text_member(event, "commitment", FRAMES_BAD_ENQUEUE);
  // The hex form is tested first; text that fails gives an empty string, so the size check below
  // refuses both bad hex and a wrong length.
  std::string raw = platform::is_lower_hex(hex, 64) ? platform::from_hex(hex) : std::string();
  if (raw.size() != wire::COMMITMENT_SIZE) {
    throw StateError(FRAMES_BAD_ENQUEUE);
  }
  auto source = event.find("snapshot_hash");
  if (source == event.end()) {
    throw StateError(FRAMES_BAD_ENQUEUE);
  }
  queue_.push_back(std::move(raw));
  if (!source->is_null()) {
    // A snapshot's hash is its commitment, so the two texts must agree, and a snapshot may be
    // queued once. A null source marks a commitment queued through emit, which may repeat.
    if (!source->is_string() || source->get_ref<const std::string&>() != hex || queued_snapshots_.contains(hex)) {
      throw StateError(FRAMES_BAD_ENQUEUE);
    }
    queued_snapshots_[hex] = last_object_seq_ + queue_.size();
  }
}

// Accepts a saved frame only if flush could have produced it at this point: same session, next in
// the chain, signed exactly when due, and carrying the commitments at the head of the queue.
void FrameSink::replay_frame(const Json& event, std::int64_t number) {
  std::string bytes = from_hex_or(text_member(event, "bytes", FRAMES_BAD_FRAME), FRAMES_BAD_FRAME);
  std::optional<wire::ParsedFrame> parsed;
  try {
    parsed.emplace(wire::parse_frame(bytes, session_.key));
  } catch (const wire::WireError&) {
    throw StateError(FRAMES_BAD_FRAME);
  }
  const wire::FrameHeader& h = parsed->header();
  // The test for enough queued objects guards the indexing below and the erase in take_framed. The
  // range must also match the count: objects 33 to 35 require a count of 3.
  bool ok = parsed->mac_valid() && h.version() == wire::FRAME_VERSION && h.edge_id() == session_.edge_id &&
            h.session_id() == session_.session_id && h.epoch() == session_.epoch &&
            h.policy_profile_id() == session_.policy_profile_id && h.frame_seq() == last_frame_seq_ + 1 &&
            h.previous_frame_hash() == previous_frame_hash_ && h.first_object_seq() == last_object_seq_ + 1 &&
            h.object_count() >= 1 && h.object_count() <= objects_per_frame_ &&
            h.last_object_seq() - h.first_object_seq() + 1 == h.object_count() &&
            h.is_signed() == checkpoint(h.frame_seq()) && queue_.size() >= h.object_count();
  if (ok) {
    std::vector<std::string_view> objects = parsed->objects();
    for (std::size_t i = 0; ok && i < objects.size(); ++i) {
      ok = objects[i] == queue_[i];
    }
  }
  if (!ok) {
    throw StateError(FRAMES_BAD_FRAME);
  }
  take_framed(std::move(bytes), h, number);
}

void FrameSink::replay_admit(const Json& event) {
  auto fs = event.find("frame_seq");
  auto as = event.find("admission_seq");
  auto ph = event.find("payload_hash");
  // A boolean is never a sequence number.
  if (fs == event.end() || as == event.end() || ph == event.end() || !fs->is_number_integer() ||
      !as->is_number_integer() || !ph->is_string()) {
    throw StateError(FRAMES_BAD_ADMISSION);
  }
  AdmissionReceipt r{fs->get<std::int64_t>(), as->get<std::int64_t>(),
                     from_hex_or(ph->get<std::string>(), FRAMES_BAD_ADMISSION)};
  // Uses the same rule as a live receipt, so a saved admission must name the oldest pending frame
  // at that point in the journal.
  if (!receipt_valid(r)) {
    throw StateError(FRAMES_BAD_ADMISSION);
  }
  pending_.erase(static_cast<std::uint64_t>(r.frame_seq));
  admitted_.push_back(std::move(r));
}

// True means the snapshot is held in the queue or a frame, not that it was admitted: a transport
// failure is absorbed in offer and leaves the frame pending.
bool FrameSink::send(const Snapshot& snapshot) noexcept {
  try {
    check();
    std::string hash = snapshot.snapshot_hash();
    // If an earlier call queued the hash but then failed to flush, sending the snapshot again
    // lands in the second branch and retries the flush without queueing it twice.
    if (!queued_snapshots_.contains(hash)) {
      enqueue(platform::from_hex(hash), hash);
    } else if (queue_.size() >= static_cast<std::size_t>(objects_per_frame_)) {
      flush();
    }
    return true;
  } catch (...) {
    ++failures_;
    return false;
  }
}

// Passes no snapshot hash, so repeated commitments are accepted and has_snapshot and
// snapshot_context do not know of them.
void FrameSink::emit(std::string_view bytes) {
  check();
  enqueue(wire::commitment(bytes), std::nullopt);
}

void FrameSink::enqueue(std::string commitment, std::optional<std::string> snapshot_hash) {
  // Written ahead: the queue entry is on disk before it is in memory.
  if (journal_) {
    Json event = Json::object();
    event["kind"] = "queue";
    event["commitment"] = platform::to_hex(commitment);
    event["snapshot_hash"] = snapshot_hash ? Json(*snapshot_hash) : Json();
    journal_->append(event);
  }
  queue_.push_back(std::move(commitment));
  if (snapshot_hash) {
    // The new entry is already in the queue, so its position gives its number: with 32 objects
    // framed and 3 now waiting, it is object 35. Framing moves entries from one term to the other,
    // so the number stays valid.
    queued_snapshots_[*snapshot_hash] = last_object_seq_ + queue_.size();
  }
  if (queue_.size() >= static_cast<std::size_t>(objects_per_frame_)) {
    flush();
  }
}

std::optional<std::uint64_t> FrameSink::flush() {
  check();
  if (queue_.empty()) {
    return std::nullopt;  // silence is free: no empty frame
  }
  // The queue can be longer than one frame when an earlier flush failed, so the surplus stays for
  // the next call.
  const std::size_t n = std::min(queue_.size(), static_cast<std::size_t>(objects_per_frame_));
  std::string payload;
  payload.reserve(n * wire::COMMITMENT_SIZE);
  for (std::size_t i = 0; i < n; ++i) {
    payload += queue_[i];
  }
  const std::uint64_t seq = last_frame_seq_ + 1;
  const std::uint64_t first = last_object_seq_ + 1;
  const bool is_signed = checkpoint(seq);
  platform::Digest payload_hash = platform::sha256(payload);
  // The object range is inclusive: after object 32, three commitments become 33 to 35, hence first
  // + n - 1.
  wire::FrameHeader header({.version = wire::FRAME_VERSION,
                            .is_signed = is_signed,
                            .edge_id = session_.edge_id,
                            .session_id = session_.session_id,
                            .epoch = session_.epoch,
                            .frame_seq = seq,
                            .first_object_seq = first,
                            .last_object_seq = first + n - 1,
                            .object_count = n,
                            .payload_hash = platform::as_view(payload_hash),
                            .previous_frame_hash = previous_frame_hash_,
                            .policy_profile_id = session_.policy_profile_id});
  std::string frame = wire::build_frame(header, payload, session_.key, is_signed ? session_.signer : wire::Signer{});
  std::int64_t event_no = 0;
  // Written ahead: the frame is on disk before it is offered.
  if (journal_) {
    Json event = Json::object();
    event["kind"] = "frame";
    event["bytes"] = platform::to_hex(frame);
    journal_->append(event);
    event_no = journal_->count();
  }
  take_framed(std::move(frame), header, event_no);
  // A frame behind an unadmitted one waits for resend_pending.
  if (pending_.begin()->first == seq) {
    offer(seq);
  }
  return seq;
}

// The one place where queued objects become a frame, shared by flush and replay so both leave
// identical state. The hash is taken before the bytes are moved into pending_, and each call
// appends one record, keeping frames_[i] at frame i + 1.
void FrameSink::take_framed(std::string bytes, const wire::FrameHeader& header, std::int64_t journal_event) {
  queue_.erase(queue_.begin(), queue_.begin() + header.object_count());
  last_object_seq_ = header.last_object_seq();
  last_frame_seq_ = header.frame_seq();
  previous_frame_hash_ = wire::frame_hash(bytes);
  frames_.push_back(FrameRecord{header.frame_seq(), header.first_object_seq(), header.last_object_seq(),
                                header.payload_hash(), journal_event});
  pending_[header.frame_seq()] = std::move(bytes);
}

// A throwing transport, a missing receipt or one for another frame counts as a failure and leaves
// the frame pending. admit is called outside the try block, so a journal error there reaches the
// caller.
void FrameSink::offer(std::uint64_t frame_seq) {
  std::optional<AdmissionReceipt> receipt;
  try {
    receipt = transport_(pending_.at(frame_seq));
  } catch (...) {
    ++failures_;
    return;
  }
  // The sign is tested before the cast, since a negative number would turn into a large unsigned
  // one.
  if (!receipt || receipt->frame_seq < 0 || static_cast<std::uint64_t>(receipt->frame_seq) != frame_seq) {
    ++failures_;
    return;
  }
  admit(*receipt);
}

// Admission is strictly in order: only the oldest pending frame qualifies, and admission numbers
// must rise, so after 7 comes 8 or 12 but not 7. Matching a pending frame also keeps the index
// into frames_ in range.
bool FrameSink::receipt_valid(const AdmissionReceipt& r) const {
  if (r.admission_seq < 1 || pending_.empty() || r.frame_seq < 1 ||
      static_cast<std::uint64_t>(r.frame_seq) != pending_.begin()->first) {
    return false;
  }
  if (!admitted_.empty() && r.admission_seq <= admitted_.back().admission_seq) {
    return false;
  }
  return r.payload_hash == frames_[static_cast<std::size_t>(r.frame_seq - 1)].payload_hash;
}

bool FrameSink::admit(const AdmissionReceipt& receipt) {
  check();
  if (!receipt_valid(receipt)) {
    ++failures_;
    return false;
  }
  if (journal_) {
    Json event = Json::object();
    event["kind"] = "admit";
    event["frame_seq"] = receipt.frame_seq;
    event["admission_seq"] = receipt.admission_seq;
    event["payload_hash"] = platform::to_hex(receipt.payload_hash);
    // If this append throws, the frame is still pending in memory and the receipt can be presented
    // again.
    journal_->append(event);
  }
  // Without a journal the admitted frame's bytes go with it: a long session
  // keeps only its pending frames in memory.
  pending_.erase(static_cast<std::uint64_t>(receipt.frame_seq));
  admitted_.push_back(receipt);
  return true;
}

std::size_t FrameSink::resend_pending() {
  check();
  while (!pending_.empty()) {
    const std::uint64_t seq = pending_.begin()->first;
    offer(seq);
    // A frame still pending was not admitted, and later ones cannot be admitted before it, so the
    // loop ends. Otherwise each round removes one frame.
    if (pending_.contains(seq)) {
      break;
    }
  }
  return pending_.size();
}

// The last frame may be short. A transport failure does not stop the loop, because a framed object
// leaves the queue whether or not it is admitted.
void FrameSink::close() {
  while (flush()) {
  }
}

// Makes no check() call, so it still answers after release.
bool FrameSink::has_snapshot(const std::string& snapshot_hash) {
  return queued_snapshots_.contains(snapshot_hash);
}

void FrameSink::release() {
  if (journal_) {
    journal_->close();
    journal_.reset();
  }
  closed_ = true;
}

std::vector<std::uint64_t> FrameSink::pending() const {
  std::vector<std::uint64_t> out;
  out.reserve(pending_.size());
  for (const auto& entry : pending_) {
    out.push_back(entry.first);
  }
  return out;
}

Json FrameSink::snapshot_context(const std::string& snapshot_hash) {
  check();
  auto queued = queued_snapshots_.find(snapshot_hash);
  if (queued == queued_snapshots_.end()) {
    throw NotFoundError("snapshot " + snapshot_hash + " was never queued here");
  }
  const std::uint64_t object_seq = queued->second;
  Json ctx = Json::object();
  ctx["schema"] = SUBMISSION_CONTEXT_SCHEMA;
  ctx["snapshot_hash"] = snapshot_hash;
  ctx["object_seq"] = object_seq;
  ctx["status"] = "queued";
  // Numbers above the last framed object are still in the queue, so there is no frame to describe
  // yet.
  if (object_seq > last_object_seq_) {
    return ctx;
  }
  // Finds the first frame that starts after the object; the one before it holds the object. With
  // frames starting at 1, 33 and 65, object 40 stops at 65 and steps back to 33.
  auto rec = std::upper_bound(frames_.begin(), frames_.end(), object_seq,
                              [](std::uint64_t seq, const FrameRecord& f) { return seq < f.first_object_seq; });
  if (rec == frames_.begin()) {
    throw StateError(FRAMES_DAMAGED_CONTEXT);
  }
  const FrameRecord& frame = *std::prev(rec);
  std::optional<std::string> bytes;
  if (auto p = pending_.find(frame.frame_seq); p != pending_.end()) {
    bytes = p->second;
  } else if (journal_ && frame.journal_event > 0) {
    Json event = journal_->event(frame.journal_event);
    auto b = event.find("bytes");
    if (b == event.end() || !b->is_string()) {
      throw StateError(FRAMES_DAMAGED_CONTEXT);
    }
    bytes = from_hex_or(b->get<std::string>(), FRAMES_DAMAGED_CONTEXT);
  }
  // The bytes are parsed and their MAC verified again, then compared with the record kept in
  // memory, so a context is not built from a journal entry that belongs to another frame.
  if (bytes) {
    bool ok = false;
    try {
      wire::ParsedFrame parsed = wire::parse_frame(*bytes, session_.key);
      const wire::FrameHeader& h = parsed.header();
      ok = parsed.mac_valid() && h.frame_seq() == frame.frame_seq && h.first_object_seq() == frame.first_object_seq &&
           h.last_object_seq() == frame.last_object_seq && h.first_object_seq() <= object_seq &&
           object_seq <= h.last_object_seq();
    } catch (const wire::WireError&) {
    }
    if (!ok) {
      throw StateError(FRAMES_DAMAGED_CONTEXT);
    }
  }
  const std::string lineage = "fx." + std::to_string(session_.edge_id) + "." + std::to_string(session_.epoch) + "." +
                              std::to_string(frame.frame_seq);
  ctx["status"] = "pending";
  if (bytes) {
    ctx["frame_hex"] = platform::to_hex(*bytes);
  }
  // The suffix is the object's zero-based place in its frame: object 40 in a frame starting at 33
  // ends in .7. relation_ref instead ends in 16 hex digits, the first 8 bytes of the payload hash.
  ctx["request_id"] = lineage + "." + std::to_string(object_seq - frame.first_object_seq);
  ctx["relation_ref"] = lineage + "." + platform::to_hex(std::string_view(frame.payload_hash).substr(0, 8));
  if (frame.frame_seq <= admitted_.size()) {
    // Frames are admitted strictly in order, so receipt k is frame k's.
    const AdmissionReceipt& r = admitted_[frame.frame_seq - 1];
    ctx["status"] = "admitted";
    Json receipt = Json::object();
    receipt["frame_seq"] = r.frame_seq;
    receipt["admission_seq"] = r.admission_seq;
    receipt["payload_hash"] = platform::to_hex(r.payload_hash);
    ctx["receipt"] = receipt;
  }
  return ctx;
}

wire::Signer ed25519_signer(std::string_view seed) {
  if (seed.size() != 32) {
    throw InvalidValueError("an Ed25519 seed is 32 bytes");
  }
  // The seed is copied into the closure because the view passed in may be gone by the time a frame
  // is signed.
  return [seed = std::string(seed)](std::string_view message) { return platform::Ed25519::sign(seed, message); };
}

}  // namespace zeledge
