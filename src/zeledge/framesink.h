// The frame sink: the outbox sink that speaks the binary wire. Each sealed
// snapshot is queued as its 32-byte hash, queued commitments are packed into
// chained, MAC-protected frames (every checkpoint_every-th one also signed),
// and each frame is offered to a transport that may answer with the gate's
// admission receipt. A frame is delivered only once its receipt is accepted;
// the sink never retries, waits or reads a clock: the host calls
// resend_pending. With a state file the queue, frames and receipts live in a
// journal beside the book, written before they are acted on, so a restarted
// edge resumes the same chain. No lock of its own: one thread at a time
// (failures() may be read from any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeledge/json.h"
#include "zeledge/outbox.h"
#include "zeledge/snapshot.h"
#include "zeledge/wire.h"

namespace zeledge {

class Journal;

inline constexpr std::string_view FRAME_CUSTODY_SCHEMA = "ZELEDGE_FRAME_CUSTODY_V1";
inline constexpr std::string_view SUBMISSION_CONTEXT_SCHEMA = "ZELEDGE_SUBMISSION_CONTEXT_V1";
inline constexpr int CHECKPOINT_EVERY = 16;

// Fixed texts of the sink's refusals.
inline constexpr const char* FRAMES_BAD_CONFIG = "invalid frame batching configuration";
inline constexpr const char* FRAMES_CLOSED = "frame sink is closed";
inline constexpr const char* FRAMES_VOLATILE_BEGUN = "cannot attach durability after volatile sending has begun";
inline constexpr const char* FRAMES_BAD_ENQUEUE = "invalid or duplicated snapshot enqueue";
inline constexpr const char* FRAMES_BAD_FRAME = "saved frame does not match its queue/session/chain";
inline constexpr const char* FRAMES_BAD_ADMISSION = "saved admission does not match its frame";
inline constexpr const char* FRAMES_UNKNOWN_EVENT = "unknown frame custody event";
inline constexpr const char* FRAMES_DAMAGED_CONTEXT = "stored context frame is damaged";

// What whoever established the session with the gate hands over; never
// negotiated here. The key is the session's MAC key.
struct FrameSession {
  std::uint64_t edge_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t epoch = 0;
  std::uint16_t policy_profile_id = 0;
  std::string key;
  wire::Signer signer;  // empty: no frame is a checkpoint
};

// The gate's word that one frame is durable.
struct AdmissionReceipt {
  std::int64_t frame_seq = 0;
  std::int64_t admission_seq = 0;  // at least 1, rising from receipt to receipt
  std::string payload_hash;        // 32 raw bytes: the frame's payload hash
  bool operator==(const AdmissionReceipt&) const = default;
};

// Offers one frame's bytes; answers the receipt, or nothing. May throw.
using FrameTransport = std::function<std::optional<AdmissionReceipt>(std::string_view frame)>;

struct FrameSinkOptions {
  int objects_per_frame = wire::OBJECTS_PER_FRAME;  // 1 to 65,535
  int checkpoint_every = CHECKPOINT_EVERY;          // at least 1
  std::optional<std::string> state_path;            // bound at construction
};

class FrameSink : public OutboxSink {
 public:
  // Refuses a batching configuration out of range (InvalidValueError
  // FRAMES_BAD_CONFIG); with a state path, binds it at once.
  FrameSink(FrameSession session, FrameTransport transport, FrameSinkOptions options = {});
  ~FrameSink() override;
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  // Queues the snapshot's hash once; a snapshot queued before only flushes
  // a full queue. Any failure is counted and answered false.
  bool send(const Snapshot& snapshot) noexcept override;

  bool offers_bind_state() const override { return true; }
  // Attaches the journal at path and replays it, checking every event
  // against the session and the chain; any failure releases the sink.
  // Already bound: nothing to do.
  void bind_state(const std::string& path) override;
  bool offers_has_snapshot() const override { return true; }
  // Whether that snapshot was ever queued here.
  bool has_snapshot(const std::string& snapshot_hash) override;
  bool offers_release() const override { return true; }
  // Closes the journal without sending; every later operation fails with
  // StateError(FRAMES_CLOSED). Idempotent.
  void release() override;

  // Queues one commitment of exactly 32 bytes; failures reach the caller.
  void emit(std::string_view commitment);
  // Packs up to objects_per_frame queued commitments into the next frame,
  // journals it and offers it when it is the oldest pending frame. Returns
  // its frame sequence number; nothing when the queue was empty.
  std::optional<std::uint64_t> flush();
  // Flushes until the queue is empty; the journal stays open.
  void close();
  // Accepts a receipt for the oldest pending frame: the only way a frame
  // leaves pending. An invalid receipt is counted and answered false.
  bool admit(const AdmissionReceipt& receipt);
  // Offers pending frames again, oldest first and byte-identical, stopping
  // after the first that stays pending; returns how many are pending.
  std::size_t resend_pending();
  // The private record of one snapshot's submission (schema, snapshot_hash,
  // object_seq, status; frame_hex, request_id, relation_ref once framed;
  // receipt once admitted). NotFoundError for a snapshot never queued here.
  // A sink without a state file keeps no admitted frame's bytes, so such a
  // context has no frame_hex.
  Json snapshot_context(const std::string& snapshot_hash);

  // The transport every later offer goes through; a host may wrap it (to
  // observe each call) before the first send. Not while an offer runs.
  const FrameTransport& transport() const { return transport_; }
  void set_transport(FrameTransport transport) { transport_ = std::move(transport); }

  std::int64_t failures() const { return failures_.load(); }
  // Pending frame sequence numbers, ascending, and one pending frame's bytes.
  std::vector<std::uint64_t> pending() const;
  const std::string& pending_frame(std::uint64_t frame_seq) const { return pending_.at(frame_seq); }
  const std::vector<AdmissionReceipt>& admitted() const { return admitted_; }
  std::size_t queued() const { return queue_.size(); }
  std::uint64_t last_object_seq() const { return last_object_seq_; }
  std::uint64_t last_frame_seq() const { return last_frame_seq_; }
  const std::string& previous_frame_hash() const { return previous_frame_hash_; }
  int objects_per_frame() const { return objects_per_frame_; }
  int checkpoint_every() const { return checkpoint_every_; }
  bool bound() const { return journal_ != nullptr; }
  bool is_closed() const { return closed_; }

 private:
  // What is kept of every frame for the life of the sink: a few numbers,
  // never its bytes (those stay in the journal, or only while pending).
  struct FrameRecord {
    std::uint64_t frame_seq;
    std::uint64_t first_object_seq;
    std::uint64_t last_object_seq;
    std::string payload_hash;
    std::int64_t journal_event;  // 0: not journalled
  };

  void check() const;
  Json identity() const;
  bool checkpoint(std::uint64_t frame_seq) const;
  bool receipt_valid(const AdmissionReceipt& receipt) const;
  void enqueue(std::string commitment, std::optional<std::string> snapshot_hash);
  void take_framed(std::string bytes, const wire::FrameHeader& header, std::int64_t journal_event);
  void offer(std::uint64_t frame_seq);
  void replay();
  void replay_queue(const Json& event);
  void replay_frame(const Json& event, std::int64_t number);
  void replay_admit(const Json& event);
  void reset_state();

  const FrameSession session_;
  FrameTransport transport_;
  const int objects_per_frame_;
  const int checkpoint_every_;
  std::unique_ptr<Journal> journal_;
  std::atomic<std::int64_t> failures_{0};
  std::map<std::uint64_t, std::string> pending_;
  std::vector<AdmissionReceipt> admitted_;
  std::deque<std::string> queue_;
  std::uint64_t last_object_seq_ = 0;
  std::uint64_t last_frame_seq_ = 0;
  std::string previous_frame_hash_ = std::string(32, '\0');
  std::unordered_map<std::string, std::uint64_t> queued_snapshots_;  // hash -> object seq
  std::vector<FrameRecord> frames_;                                  // frames_[i] has frame_seq i + 1
  bool closed_ = false;
};

// A signer of Ed25519 signatures with the private key of a 32-byte seed
// (any other length is an InvalidValueError).
wire::Signer ed25519_signer(std::string_view seed);

}  // namespace zeledge
