/*
 * Sends commitments to a rail gate over one kept session and, when a door URL is given, collects
 * proofs for admitted deals. run_rail_runtime wires the parts: the store gets submit as a
 * callback, submit opens a session if none is held and gives the commitment to a frame sink, and
 * the sink's transport callback talks to the gate while noting how far it got. That note, not the
 * exception, decides between RailNotSent, RailUncertain and RailRefused. A second thread runs the
 * collector, which asks the door for receipts and moves rows from ADMITTED to WITNESSED once
 * verified.
 */
#include "kavzeledge/hackathon_rail_runtime.h"

#include <condition_variable>
#include <ostream>
#include <thread>

#include "kavzeledge/service_log.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/signals.h"
#include "platform/url.h"
#include "zeledge/framesink.h"
#include "zeledge/text.h"
#include "zeledge/wire.h"

namespace kavzeledge {

namespace {

using SteadyClock = platform::sock::Clock;

// Big-endian, filled from the last byte backwards: be(300, 4) gives 00 00 01 2C. Bits that do not
// fit in the given number of bytes are dropped without an error.
std::string be(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The inverse of be: 01 2C gives 1 * 256 + 44 = 300. Beyond eight bytes the leading ones would be
// shifted out, so callers pass at most eight.
std::uint64_t read_be(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) {
    v = (v << 8) | c;
  }
  return v;
}

// The stand-in gate protocol, over TCP on the loopback address:
//   hello   client: "ZGH1", device public key (32), nonce (16)
//   session gate:   edge_id (8) session_id (8) epoch (4) policy (2) key (32),
//                   Ed25519 signature (64) by the gate key over "ZGH1",
//                   the nonce and those 54 bytes
//   frame   client: length (4) and the frame
//   receipt gate:   status length (1), status, frame_seq (8),
//                   admission_seq (8), payload hash (32)
class StandinTransport : public RailTransport {
 public:
  StandinTransport(platform::sock::Socket socket, GateSession session)
      : socket_(std::move(socket)), session_(std::move(session)) {}
  const GateSession& session() const override { return session_; }
  void send(std::string_view frame, SteadyClock::time_point deadline) override {
    // Length and frame go out in one write, under one deadline.
    socket_.write_all(be(frame.size(), 4) + std::string(frame), deadline);
  }
  GateReceipt read_receipt(SteadyClock::time_point deadline) override {
    GateReceipt r;
    // The cast keeps the length in 0 to 255; a plain char may be signed, and a length of 128 or
    // more would then turn into a huge size.
    std::size_t n = static_cast<unsigned char>(socket_.read_exact(1, deadline)[0]);
    r.status = socket_.read_exact(n, deadline);
    r.frame_seq = static_cast<std::int64_t>(read_be(socket_.read_exact(8, deadline)));
    r.admission_seq = static_cast<std::int64_t>(read_be(socket_.read_exact(8, deadline)));
    r.payload_hash = socket_.read_exact(32, deadline);
    return r;
  }
  platform::sock::Socket& socket() override { return socket_; }

 private:
  platform::sock::Socket socket_;
  GateSession session_;
};

}  // namespace

RailClient standin_rail_client() {
  RailClient c;
  c.open = [](const GateEndpoint& gate, SteadyClock::time_point deadline) -> std::unique_ptr<RailTransport> {
    // Checked before connecting, so a gate elsewhere never sees a byte, not even the device's
    // public key.
    if (!platform::url::is_loopback_host(gate.host)) {
      throw std::runtime_error(STANDIN_LOOPBACK_ONLY);
    }
    auto socket = platform::sock::Socket::connect(gate.host, gate.port, deadline);
    // A new nonce for each session: the gate signs over it, so an answer recorded from an earlier
    // session does not verify.
    std::string nonce = platform::random_bytes(16);
    socket.write_all("ZGH1" + platform::Ed25519::public_key(gate.device_seed) + nonce, deadline);
    std::string fields = socket.read_exact(54, deadline);
    std::string signature = socket.read_exact(64, deadline);
    // Nothing in fields is used until the signature holds against the pinned key.
    if (!platform::Ed25519::verify(gate.gate_public, "ZGH1" + nonce + fields, signature)) {
      throw std::runtime_error("gate key does not match the pinned key");
    }
    GateSession s;
    // The slices use up the 54 bytes exactly: they start at 0, 8, 16, 20 and 22, and the last one
    // ends at 22 + 32 = 54.
    s.edge_id = read_be(fields.substr(0, 8));
    s.session_id = read_be(fields.substr(8, 8));
    s.epoch = static_cast<std::uint32_t>(read_be(fields.substr(16, 4)));
    s.policy_profile_id = static_cast<std::uint16_t>(read_be(fields.substr(20, 2)));
    s.key = fields.substr(22, 32);
    return std::make_unique<StandinTransport>(std::move(socket), s);
  };
  // The request a one-object frame names at the door: the lineage of the
  // frame (edge, epoch, frame sequence) as the frame sink writes it.
  c.decode_request = [](std::string_view frame, const std::string& key) {
    auto parsed = zeledge::wire::parse_frame(frame, key);
    const auto& h = parsed.header();
    // For edge 7, epoch 2 and frame sequence 5 this is "fx.7.2.5". The request_id is then
    // "fx.7.2.5.0", and the relation_ref adds the first 8 bytes of the payload hash as 16 hex
    // digits.
    std::string lineage =
        "fx." + std::to_string(h.edge_id()) + "." + std::to_string(h.epoch()) + "." + std::to_string(h.frame_seq());
    auto objects = parsed.objects();  // refuses a frame whose MAC fails
    Json request = Json::object();
    request["request_id"] = lineage + ".0";
    // A frame without objects gives an empty seal, which cannot match the commitment that the
    // submitter compares it with.
    request["edge_seal"] = objects.empty() ? std::string() : platform::to_hex(objects[0]);
    request["relation_ref"] = lineage + "." + platform::to_hex(std::string(h.payload_hash()).substr(0, 8));
    return request;
  };
  return c;
}

// ------------------------------------------------------------------ submitter

struct ZelRailSubmitter::Open {
  std::unique_ptr<RailTransport> transport;
  // Declared after transport, so it is destroyed first: its callback uses the transport through a
  // raw pointer to this struct.
  std::unique_ptr<zeledge::FrameSink> sink;
  // Per send.
  std::string expected;
  // Points at the argument of the submit call under way, so it is valid only until that call
  // returns.
  const AttemptCallback* on_attempt = nullptr;
  // How far the current frame got: empty before the exchange, then "offer" before the write and
  // "sent" after it, or "binding" when the frame does not carry the expected commitment.
  std::string stage;
  Json request;
  std::optional<std::string> refusal;
  bool receipt = false;
  SteadyClock::time_point deadline;
};

ZelRailSubmitter::ZelRailSubmitter(SubmitterOptions options) : options_(std::move(options)) {
  // Only open is tested. A client given with decode_request alone is replaced as a whole, so the
  // two functions always come from the same client.
  if (!options_.client.open) {
    options_.client = standin_rail_client();
  }
}

ZelRailSubmitter::~ZelRailSubmitter() {
  close();
}

// Tells whether a session is held, without probing the socket. It takes the same lock as submit,
// so it can wait until a send under way has ended.
bool ZelRailSubmitter::connected() {
  std::lock_guard<std::mutex> g(lock_);
  return open_ != nullptr;
}

void ZelRailSubmitter::close() {
  std::lock_guard<std::mutex> g(lock_);
  drop();
}

// Needs lock_ held by the caller. The mutex is not recursive, which is why submit calls this and
// not close. The sink is released before the socket under it is closed.
void ZelRailSubmitter::drop() {
  if (open_) {
    open_->sink->release();
    open_->transport->socket().close();
    open_.reset();
  }
}

// Runs under submit's lock. The session is built aside and becomes open_ only at the end, so a
// failure on the way leaves no half-made session behind.
void ZelRailSubmitter::connect(SteadyClock::time_point deadline) {
  auto open = std::make_unique<Open>();
  try {
    open->transport = options_.client.open(options_.gate, deadline);
  } catch (const std::exception& e) {
    // No frame exists yet at this point, so a failed set-up can be reported as certainly not sent.
    throw RailNotSent(std::string("gate session failed: ") + e.what());
  }
  // An option that could not be set is only logged; the session works without it.
  for (const auto& name : open->transport->socket().tune_keepalive()) {
    service_log::warning(RUNTIME_LOGGER, "socket option " + name + " not applied");
  }
  const GateSession& s = open->transport->session();
  zeledge::FrameSession fs{s.edge_id, s.session_id, s.epoch, s.policy_profile_id, s.key, {}};
  // The callback keeps this raw pointer. It stays valid when the unique_ptr moves into open_,
  // because the struct itself does not move on the heap.
  Open* o = open.get();
  auto decode = options_.client.decode_request;
  auto transport = [o, decode](std::string_view frame) -> std::optional<zeledge::AdmissionReceipt> {
    Json request = decode(frame, o->transport->session().key);
    // The last check before the gate sees the frame: the seal decoded from the finished frame must
    // be the hex of the commitment submit was given.
    if (request.value("edge_seal", std::string()) != o->expected) {
      o->stage = "binding";
      throw std::runtime_error("rail commitment binding mismatch");
    }
    // Kept so that the receipt or error can carry it. The attempt callback then runs before the
    // first byte leaves; if it throws, the stage is still empty and submit reports RailNotSent.
    o->request = request;
    (*o->on_attempt)(request);
    o->stage = "offer";
    o->transport->send(frame, o->deadline);
    o->stage = "sent";
    GateReceipt r = o->transport->read_receipt(o->deadline);
    // The gate's other answers go to submit through refusal; the sink gets no receipt for them.
    if (r.status != DURABLY_ADMITTED) {
      o->refusal = r.status;
      return std::nullopt;
    }
    o->receipt = true;
    return zeledge::AdmissionReceipt{r.frame_seq, r.admission_seq, r.payload_hash};
  };
  open->sink = std::make_unique<zeledge::FrameSink>(fs, transport, zeledge::FrameSinkOptions{1, 16, std::nullopt});
  open_ = std::move(open);
  ++sessions_;
  service_log::info(RUNTIME_LOGGER,
                    "rail session " + std::to_string(sessions_) + " open (epoch " + std::to_string(s.epoch) + ")");
}

RailReceipt ZelRailSubmitter::submit(std::string_view commitment, const AttemptCallback& on_attempt) {
  std::lock_guard<std::mutex> g(lock_);
  // One deadline covers connecting, sending and reading the receipt, so time spent on connecting
  // leaves less for the exchange.
  auto deadline = SteadyClock::now() +
                  std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(options_.deadline));
  // Testing an idle session first lets a lost one be replaced while nothing has been offered.
  // Found out only after the write, the same loss would make the outcome uncertain.
  if (open_ && !open_->transport->socket().alive()) {
    service_log::info(RUNTIME_LOGGER, "rail session lost while idle; reconnecting");
    drop();
  }
  if (!open_) {
    connect(deadline);
  }
  Open& o = *open_;
  o.expected = platform::to_hex(commitment);
  o.on_attempt = &on_attempt;
  // Clears what the previous send left; an old stage or refusal would otherwise be taken for this
  // one's result.
  o.stage.clear();
  o.request = nullptr;
  o.refusal.reset();
  o.receipt = false;
  o.deadline = deadline;
  // The watchdog ends a blocked read or write at the deadline.
  std::mutex wl;
  std::condition_variable wc;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(wl);
    // The predicate guards against spurious wake-ups. Shutting the socket down, rather than
    // closing it, makes the blocked call fail while the socket object stays usable for drop.
    if (!wc.wait_until(l, deadline, [&] { return done; })) {
      o.transport->socket().shutdown();
    }
  });
  try {
    o.sink->emit(commitment);
  } catch (const std::exception&) {
    // Counted by the sink; the stage says how far the frame got.
  }
  {
    // Set under the lock, so that the watchdog cannot test done, miss the notification and sleep
    // on until the deadline.
    std::lock_guard<std::mutex> l(wl);
    done = true;
  }
  wc.notify_all();
  // The watchdog refers to locals and to the open session, so it must have ended before drop or
  // any return.
  watchdog.join();
  // Both are required: the gate's receipt arrived, and the sink accepted it for the frame. A
  // receipt that leaves the frame pending falls through with stage "sent" and ends as
  // RailUncertain.
  if (o.receipt && o.sink->pending().empty()) {
    const auto& r = o.sink->admitted().back();
    return RailReceipt{o.request.value("request_id", std::string()), r.admission_seq, o.request};
  }
  // Copied out because drop destroys the struct that o refers to. A send that fails always gives
  // up its session, and the next submit opens a new one.
  std::string stage = o.stage.empty() ? "none" : o.stage;
  std::optional<std::string> refusal = o.refusal;
  Json request = o.request;
  drop();
  // Tested before the stage, since a refused frame also has stage "sent" but its outcome is known.
  if (refusal) {
    throw RailRefused(*refusal, request);
  }
  if (stage == "sent") {
    throw RailUncertain("frame sent, no receipt", request);
  }
  throw RailNotSent("frame not delivered (stage " + stage + ")");
}

// ------------------------------------------------------------------ door

DoorConnection::DoorConnection(std::string base_url, std::string ca_file)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)) {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.ca_file = ca_file_;
  kept_ = std::make_unique<platform::http::KeptClient>(o);
}

DoorConnection::~DoorConnection() = default;

std::pair<long, Json> DoorConnection::call(const std::string& method, const std::string& path, const Json* body) {
  platform::http::Headers headers{{"Content-Type", "application/json"}};
  std::string text = body != nullptr ? zeledge::compact_sorted(*body) : std::string();
  platform::http::Response r;
  try {
    r = kept_->request(method, base_url_ + path, text, headers);
  } catch (const platform::http::HttpError&) {
    // Until one request has succeeded there is no kept connection to blame, so the first failure
    // goes to the caller. The retry may bring the same request to the door twice, so it must be
    // one that can be repeated, as the lookups here are.
    if (!used_) {
      throw;
    }
    // The kept connection went stale: once more on a new one.
    kept_->close();
    r = kept_->request(method, base_url_ + path, text, headers);
  }
  used_ = true;
  Json parsed;
  try {
    parsed = Json::parse(r.body);
  } catch (const std::exception&) {
    // A body that is not JSON does not fail the call; callers still get the status and must test
    // the value before reading fields.
    parsed = nullptr;
  }
  return {r.status, parsed};
}

// Uses a connection of its own, since DoorConnection has no lock and the collector's belongs to
// its thread. A failure or an unexpected status gives no answer, so trouble at the door is never
// read as "absent".
std::optional<std::string> door_lookup(const std::string& base_url, const Json& request, const std::string& ca_file) {
  try {
    DoorConnection fresh(base_url, ca_file);
    auto [status, body] = fresh.call("POST", "/v1/seals/receipt/lookup", &request);
    if (status == 200) {
      return "admitted";
    }
    if (status == 404) {
      return "absent";
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ collector

ProofCollector::ProofCollector(HackathonStore& store, WitnessRegistry registry, RailVerifiers verifiers,
                               std::unique_ptr<DoorConnection> door)
    : store_(store), registry_(std::move(registry)), verifiers_(std::move(verifiers)), door_(std::move(door)) {}

ProofCollector::~ProofCollector() = default;

// next_check_ has no lock, so this must not run beside a pass.
std::optional<double> ProofCollector::next_check(const std::string& deal_id) const {
  auto it = next_check_.find(deal_id);
  if (it == next_check_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// No value means "not yet" and the deal is tried later; an exception means the proof did not hold
// or the door call failed. The detail is changed only after verify_inclusion has returned.
std::optional<Json> ProofCollector::collect(const std::string& deal_id, Json& detail) {
  (void)deal_id;
  if (!detail.contains("admission") || !detail["admission"].contains("request") ||
      detail["admission"]["request"].is_null()) {
    return std::nullopt;
  }
  Json request = detail["admission"]["request"];
  auto [status, receipt] = door_->call("POST", "/v1/seals/receipt/lookup", &request);
  if (status != 200 || !receipt.is_object() || receipt.value("status", std::string()) != "anchored") {
    return std::nullopt;
  }
  std::string root = receipt.value("root", std::string());
  Json bundle;
  // Bundles are kept by root, so deals whose receipts name the same root need one fetch.
  auto cached = cache_.find(root);
  if (cached != cache_.end()) {
    bundle = cached->second;
  } else {
    // The root becomes part of the path below, so only 64 lowercase hex digits are let through.
    if (!platform::is_lower_hex(root, 64)) {
      throw RailProofError("Merkle inclusion failed");
    }
    auto [bstatus, fetched] = door_->call("GET", "/proof/" + root, nullptr);
    if (bstatus != 200) {
      return std::nullopt;
    }
    bundle = fetched;
    cache_[root] = bundle;
    cache_order_.push_back(root);
    // Drops the oldest entry first: with a size of 64, the 65th root pushes out the first. The
    // bundle in hand is a copy and is not affected.
    while (cache_order_.size() > cache_size) {
      cache_.erase(cache_order_.front());
      cache_order_.pop_front();
    }
  }
  // Runs for cached bundles too, since the request and receipt belong to this deal and not to the
  // root.
  verify_inclusion(request, receipt, bundle, registry_, verifiers_);
  detail["receipt"] = receipt;
  detail["bundle"] = bundle;
  return bundle;
}

// Works page by page: reads rows under the store lock, asks the door without it, then takes it
// again to write. Slow network calls therefore do not hold up the store's other users.
int ProofCollector::collect_once() {
  int witnessed = 0;
  std::int64_t after = -1;
  for (;;) {
    std::vector<SqlRow> page;
    {
      std::lock_guard<std::recursive_mutex> g(store_.store_lock());
      // By key, not offset: rows leave "ADMITTED" as pages are written.
      page = store_.sql().query(
          "SELECT {order}, deal_id, detail FROM rail WHERE status = ? AND {order} > ? "
          "ORDER BY {order} LIMIT ?",
          {std::string(ADMITTED), after, static_cast<std::int64_t>(page_size)});
    }
    if (page.empty()) {
      break;
    }
    struct Update {
      std::string deal_id;
      Json position;
      Json detail;
    };
    std::vector<Update> updates;
    for (const auto& row : page) {
      {
        // Results of this page not yet written are given up; their rows are still ADMITTED, so a
        // later run finds them again.
        std::lock_guard<std::mutex> l(stop_lock_);
        if (stopping_) {
          return witnessed;
        }
      }
      // Moved on before any skip below. Otherwise a page full of waiting deals would be read again
      // without end.
      after = sql_int(row[0]);
      std::string deal_id = sql_text(row[1]);
      double now = store_.now();
      auto next = next_check_.find(deal_id);
      if (next != next_check_.end() && next->second > now) {
        continue;
      }
      Json detail = Json::parse(sql_text(row[2]));
      // The last attempt's time counts, with queued_at as the fallback: queued at 100 with
      // attempts at 110 and 170 gives 170.
      double admitted_at = detail.value("queued_at", 0.0);
      if (detail.contains("attempts") && detail["attempts"].is_array() && !detail["attempts"].empty()) {
        admitted_at = detail["attempts"].back().value("at", admitted_at);
      }
      double first = first_proof_check(admitted_at);
      if (first > now) {
        next_check_[deal_id] = first;
        continue;
      }
      try {
        auto bundle = collect(deal_id, detail);
        if (!bundle) {
          // With the defaults, a deal without a proof at time 0 is skipped by the pass at 30 and
          // asked about again by the first pass from 60 on.
          next_check_[deal_id] = now + retry_delay;
          continue;
        }
        next_check_.erase(deal_id);
        updates.push_back({deal_id, bundle->value("position", Json()), detail});
      } catch (const std::exception& e) {
        // One bad proof does not stop the page. No new check time is set, so the next pass tries
        // the deal again.
        service_log::warning(RUNTIME_LOGGER, "proof collection failed for deal " + deal_id + ": " + e.what());
      }
    }
    if (!updates.empty()) {
      {
        std::lock_guard<std::recursive_mutex> g(store_.store_lock());
        SqlTransaction tx(store_.sql());
        for (const auto& u : updates) {
          SqlValue position = u.position.is_number_integer() ? SqlValue(u.position.get<std::int64_t>()) : SqlValue();
          // The status test in the WHERE clause leaves alone a row that has changed since the page
          // was read, and such a row is not counted.
          witnessed += static_cast<int>(store_.sql().execute(
              "UPDATE rail SET status = ?, position = ?, detail = ? WHERE deal_id = ? AND "
              "status = ?",
              {std::string(WITNESSED), position, u.detail.dump(-1, ' ', true), u.deal_id, std::string(ADMITTED)}));
        }
        tx.commit();
      }
      store_.notify_rail_change();
    }
  }
  return witnessed;
}

// A failed pass is logged and the loop goes on; an exception leaving the thread's function would
// end the whole process.
void ProofCollector::run() {
  for (;;) {
    try {
      collect_once();
    } catch (const std::exception& e) {
      service_log::error(RUNTIME_LOGGER, std::string("proof collection pass failed: ") + e.what());
    }
    std::unique_lock<std::mutex> l(stop_lock_);
    // Waits out the interval but wakes at once on stop. Testing the flag first also catches a stop
    // that came during the pass.
    if (stop_cv_.wait_for(l, std::chrono::duration<double>(interval), [&] { return stopping_; })) {
      return;
    }
  }
}

// Only asks: the caller still has to join the thread. The flag is never cleared, so a stopped
// collector does not run again.
void ProofCollector::stop() {
  {
    std::lock_guard<std::mutex> l(stop_lock_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

// ------------------------------------------------------------------ runtime

namespace {

std::string read_seed(const std::string& path) {
  // Any right for group or others is refused: 0640 & 077 is 040, while 0600 gives 0.
  if ((platform::file_mode(path) & 077) != 0) {
    throw std::runtime_error("rail seed file must have mode 0600");
  }
  std::string raw = platform::read_file(path);
  std::string text(zeledge::strip_space(raw));
  if (text.size() == 64 && platform::is_lower_hex(text, 64)) {
    return platform::from_hex(text);
  }
  // Tests the unstripped bytes, because a raw key may begin or end with a byte that looks like
  // white space.
  if (raw.size() == 32) {
    return raw;
  }
  throw std::runtime_error("rail seed must be 32 bytes (or 64 hex digits)");
}

}  // namespace

int run_rail_runtime(const RuntimeArgs& args, std::ostream& err) {
  try {
    // Called before any thread is started here, as new threads take over the signal mask of the
    // one that starts them.
    platform::block_interrupts();
    platform::make_dirs(args.data, 0700);
    SubmitterOptions so;
    so.gate.host = args.gate_host;
    so.gate.port = args.gate_port;
    so.gate.device_seed = read_seed(args.seed);
    std::string gate_hex(zeledge::strip_space(platform::read_file(args.gate_public)));
    so.gate.gate_public = platform::from_hex(gate_hex);
    if (so.gate.gate_public.size() != 32) {
      throw std::runtime_error("gate public key must be 32 bytes of hex");
    }
    WitnessRegistry registry = load_registry(args.witness_registry);
    // Shared with the two callbacks below, so the submitter lives as long as the store can call
    // it.
    auto submitter = std::make_shared<ZelRailSubmitter>(so);
    StoreOptions options;
    options.submit = [submitter](std::string_view c, const AttemptCallback& cb) { return submitter->submit(c, cb); };
    options.connected = [submitter]() -> std::optional<bool> { return submitter->connected(); };
    std::string door = args.door_url;
    if (!door.empty()) {
      options.lookup = [door](const Json& request) { return door_lookup(door, request); };
    }
    auto store = std::make_unique<HackathonStore>(args.data + "/hackathon.sqlite", args.data + "/service.key", options);
    std::unique_ptr<ProofCollector> collector;
    std::thread collector_thread;
    if (!door.empty()) {
      // The rail's verifiers are outside this system and none is installed
      // here: the collector reports each proof as not verified.
      collector =
          std::make_unique<ProofCollector>(*store, registry, RailVerifiers{}, std::make_unique<DoorConnection>(door));
      collector_thread = std::thread([&] { collector->run(); });
    } else {
      service_log::warning(RUNTIME_LOGGER, "no rail door configured: no proof collection and no door lookup");
    }
    CoordinatorService service(*store);
    int port = service.start(args.host, args.port);
    service_log::info(RUNTIME_LOGGER, "rail runtime serving on " + args.host + ":" + std::to_string(port));
    platform::wait_for_interrupt();
    if (collector) {
      collector->stop();
    }
    service.stop();
    store->close();
    submitter->close();
    if (collector_thread.joinable()) {
      collector_thread.join();
    }
    return 0;
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kavzeledge
