// An isolated test gate on 127.0.0.1: it learns frame sessions, checks each
// frame's MAC under its session key, admits frames (or withholds admission,
// or answers a chosen HTTP status), and serves Ed25519-signed proofs for
// admitted original submissions that derive from the frame it admitted.
// Modes can be switched while it runs; every frame it received is kept for
// oracles. Handlers run on the server's threads, so state is under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kavzeledge/rail.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "zeledge/canonical.h"
#include "zeledge/json.h"
#include "zeledge/wire.h"

namespace testsupport {

// Plays the rail's gate over HTTP with three handlers that build on each other: session() stores a
// key, frame() uses it to check a MAC and records what it admits, and proof() signs only for
// objects recorded that way. A client must therefore call them in that order. Tests steer the
// answers through set_frames() and set_proofs() and read back what arrived. Handlers and tests
// meet in fields guarded by mu_, except the atomic request counter.
class TestGate {
 public:
  enum class Frames { kAdmit, kWithhold, kStatus };
  // kHang, kNone and kStatus answer before the request body is parsed; the other modes first need
  // an admitted submission and then serve or distort the proof built for it.
  enum class Proofs {
    kServe,
    kNone,
    kWithRequest,
    kWithDisclosure,
    kNonObject,
    kOversized,
    kBadSignature,
    kHang,
    kStatus
  };

  TestGate() : seed_(platform::random_bytes(32)) {
    platform::http::ServerOptions options;
    // A hanging proof request occupies its thread, so further threads are needed to keep answering
    // the rest.
    options.threads = 8;
    server_ = std::make_unique<platform::http::Server>(options);
    server_->route("POST", "/v1/session", [this](const auto& r) { return session(r); });
    server_->route("POST", "/v1/frames", [this](const auto& r) { return frame(r); });
    server_->route("POST", "/v1/proofs", [this](const auto& r) { return proof(r); });
    // Port 0 lets the system pick a free port; url() tells which.
    server_->start("127.0.0.1", 0);
  }
  ~TestGate() {
    // A handler waiting on cv_ would not return by itself, so it is let go before the server
    // stops.
    release_hang();
    server_->stop();
  }

  std::string url() const { return server_->base_url(); }
  std::string public_key_hex() const { return platform::to_hex(platform::Ed25519::public_key(seed_)); }

  void set_frames(Frames mode, int status = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_mode_ = mode;
    frames_status_ = status;
  }
  void set_proofs(Proofs mode, int status = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    proofs_mode_ = mode;
    proofs_status_ = status;
    // Needed for a second hang after release_hang(), since released_ would otherwise let the new
    // requests through at once. Leaving kHang for another mode does not wake requests already
    // waiting.
    if (mode == Proofs::kHang) {
      released_ = false;
    }
  }
  // Ends every hanging proof request (it answers 404).
  void release_hang() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Returns a copy, so the caller can walk it while more frames arrive. It holds bodies whose MAC
  // was valid, resends and withheld ones included.
  std::vector<std::string> frames_received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int proof_requests() const { return proof_requests_.load(); }
  // The key of the lowest (edge_id, session_id) pair, because the map is ordered by it; empty
  // before the first session.
  std::string session_key_hex() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.empty() ? std::string() : platform::to_hex(sessions_.begin()->second);
  }

  // Writes DIR/isolated-rail.json naming this gate.
  void write_settings(const std::string& dir, int timeout_ms = 5000, int budget_ms = 10000) const {
    zeledge::Json s = zeledge::Json::object();
    s["gate_url"] = url();
    s["gate_public_key"] = public_key_hex();
    s["timeout_ms"] = timeout_ms;
    s["collect_budget_ms"] = budget_ms;
    platform::write_atomic(dir + "/" + kavzeledge::RAIL_SETTINGS_FILE, zeledge::compact_sorted(s));
  }

 private:
  using Request = platform::http::ServerRequest;
  using Response = platform::http::ServerResponse;
  using Json = zeledge::Json;

  struct Admitted {
    Json receipt;
    std::string lineage;
    std::int64_t index;
    std::string payload_hash_hex;
  };

  Response session(const Request& r) {
    Json j = zeledge::parse_json(r.body);
    const auto id = std::make_pair(j.at("edge_id").get<std::uint64_t>(), j.at("session_id").get<std::uint64_t>());
    const std::string key = platform::from_hex(j.at("key").get<std::string>());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    // Registering the same key again succeeds. A different key gets 409 and the stored one stays,
    // so frames already made under it still verify.
    if (it != sessions_.end() && it->second != key) {
      return Response::text("session known with another key", 409);
    }
    sessions_[id] = key;
    return Response::json("{}");
  }

  Response frame(const Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key;
    try {
      // The ids in the header are needed to find the session key, so the header is read first and
      // the MAC is checked only after that.
      const auto header = zeledge::wire::FrameHeader::parse(r.body);
      auto it = sessions_.find({header.edge_id(), header.session_id()});
      if (it == sessions_.end()) {
        return Response::text("unknown session", 401);
      }
      key = it->second;
    } catch (const std::exception&) {
      return Response::text("not a frame", 400);
    }
    const auto parsed = zeledge::wire::parse_frame(r.body, key);
    if (!parsed.mac_valid()) {
      return Response::text("bad MAC", 401);
    }
    received_.push_back(r.body);
    if (frames_mode_ == Frames::kStatus) {
      return Response::text("refused", frames_status_);
    }
    // Nothing is entered in by_frame_ here, so the same frame sent again under kAdmit is admitted
    // then as new.
    if (frames_mode_ == Frames::kWithhold) {
      return Response::json(R"({"status": "WAITING"})", 202);
    }
    const auto& h = parsed.header();
    const std::string payload_hash = platform::to_hex(h.payload_hash());
    // A payload admitted before gets its first receipt again and uses up no new admission_seq.
    auto known = by_frame_.find(payload_hash);
    if (known == by_frame_.end()) {
      Json receipt = Json::object();
      receipt["frame_seq"] = h.frame_seq();
      receipt["admission_seq"] = ++admission_seq_;
      receipt["payload_hash"] = payload_hash;
      known = by_frame_.emplace(payload_hash, receipt).first;
      // Edge 7, epoch 1 and frame 3 give "fx.7.1.3"; the first object of that frame then has the
      // request_id "fx.7.1.3.0".
      const std::string lineage =
          "fx." + std::to_string(h.edge_id()) + "." + std::to_string(h.epoch()) + "." + std::to_string(h.frame_seq());
      const auto objects = parsed.objects();
      for (std::size_t i = 0; i < objects.size(); ++i) {
        admitted_[platform::to_hex(objects[i])] =
            Admitted{receipt, lineage, static_cast<std::int64_t>(i), payload_hash};
      }
    }
    return Response::json(zeledge::compact_sorted(known->second));
  }

  Response proof(const Request& r) {
    ++proof_requests_;
    std::unique_lock<std::mutex> lock(mu_);
    if (proofs_mode_ == Proofs::kHang) {
      // wait() gives up mu_ while it sleeps, so frames and mode changes go on during the hang.
      cv_.wait(lock, [this] { return released_; });
      return Response::text("released", 404);
    }
    if (proofs_mode_ == Proofs::kNone) {
      return Response::text("no proof yet", 404);
    }
    if (proofs_mode_ == Proofs::kStatus) {
      return Response::text("refused", proofs_status_);
    }
    const Json request = zeledge::parse_json(r.body);
    auto it = admitted_.find(request.value("edge_seal", ""));
    // A proof only for the submission exactly as this gate admitted it.
    if (it == admitted_.end() || request.size() != 3 ||
        request.value("request_id", "") != it->second.lineage + "." + std::to_string(it->second.index) ||
        request.value("relation_ref", "") != it->second.lineage + "." + it->second.payload_hash_hex.substr(0, 16)) {
      return Response::text("not admitted", 404);
    }
    Json out = Json::object();
    out["schema"] = kavzeledge::PROOF_SCHEMA;
    out["receipt"] = it->second.receipt;
    std::string signature = platform::Ed25519::sign(seed_, kavzeledge::proof_statement(request, it->second.receipt));
    if (proofs_mode_ == Proofs::kBadSignature) {
      // Flipping one bit keeps the length and the hex form, so only the signature check can tell.
      signature[0] = static_cast<char>(signature[0] ^ 1);
    }
    out["signature"] = platform::to_hex(signature);
    switch (proofs_mode_) {
      case Proofs::kWithRequest:
        out["request"] = request;
        break;
      case Proofs::kWithDisclosure:
        out["disclosure"] = Json::object({{"record", Json::object()}});
        break;
      case Proofs::kNonObject:
        return Response::json("[1, 2, 3]");
      case Proofs::kOversized:
        // The padding alone is one byte over the limit, whatever the other fields add.
        out["padding"] = std::string(kavzeledge::MAX_PROOF_BYTES + 1, 'x');
        break;
      default:
        break;
    }
    return Response::json(zeledge::dumps(out));
  }

  const std::string seed_;
  std::unique_ptr<platform::http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Frames frames_mode_ = Frames::kAdmit;
  int frames_status_ = 0;
  Proofs proofs_mode_ = Proofs::kServe;
  int proofs_status_ = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> sessions_;
  std::vector<std::string> received_;
  std::map<std::string, Json> by_frame_;  // payload hash hex -> receipt
  std::map<std::string, Admitted> admitted_;
  std::int64_t admission_seq_ = 0;
  std::atomic<int> proof_requests_{0};
};

}  // namespace testsupport
