// The enrollment document and signature, checked with the openssl command
// line, and bind_device against a small fake Vudarir on 127.0.0.1.
#include "zeledge/enrollment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/http.h"
#include "zeledge/canonical.h"

namespace {

namespace fs = std::filesystem;
using platform::http::ServerRequest;
using platform::http::ServerResponse;
using zeledge::DeviceEnrollment;
using zeledge::DeviceIdentity;
using zeledge::EnrollmentError;
using zeledge::Json;

const std::string MEMBER = "urn:zeledge:member:acme";
// 32 letters and 32 digits make 64 lower-case hex characters, the shape that document() accepts
// for an install hash.
const std::string HASH = std::string(32, 'a') + std::string(32, '0');

// Derives the public key from a 32-byte seed and captures the same seed in the signing lambda, so
// signatures match public_hex without any key file. The same seed gives the same identity on every
// run.
DeviceIdentity fixed_identity(const std::string& seed) {
  std::string pub = platform::to_hex(platform::Ed25519::public_key(seed));
  return DeviceIdentity{"", pub, [seed](std::string_view m) { return platform::Ed25519::sign(seed, m); }};
}

// Returns a fresh valid enrollment on each call, so a test can spoil one field of its own copy.
// Capabilities are left unset, so the default list applies.
DeviceEnrollment sample() {
  DeviceEnrollment e;
  e.member_id = MEMBER;
  e.edge_id = "edge-1";
  e.install_version = "1.4.2";
  e.install_hash = HASH;
  return e;
}

// Returns the message of the EnrollmentError that f throws. When f returns normally the result is
// a marker that equals no expected code, so a comparison fails with readable text. Exceptions of
// another type are not caught here and fail the calling test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnrollmentError& e) {
    EXPECT_STREQ(e.kind(), "EnrollmentError");
    return e.what();
  }
  return "<no EnrollmentError>";
}

// mkdtemp replaces the six X characters in place, which is why it needs the writable buffer of a
// std::string. The caller removes the directory.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zeledge-enroll-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return fs::path(tmpl);
}

TEST(EnrollmentDocument, HoldsTheFieldsAndSortedDistinctCapabilities) {
  DeviceIdentity id = fixed_identity(std::string(32, '\x11'));
  DeviceEnrollment e = sample();
  e.capabilities = {"zoderid", "b", "zoderid"};
  Json doc = e.document(id);
  // The expected text pins the canonical form: keys in alphabetical order and no spaces. The input
  // list zoderid, b, zoderid comes out as b, zoderid.
  EXPECT_EQ(zeledge::canonical_bytes(doc), R"({"capabilities":["b","zoderid"],"device_pub_hex":")" + id.public_hex +
                                               R"(","edge_id":"edge-1","install_hash":")" + HASH +
                                               R"(","install_version":"1.4.2","member_id":"urn:zeledge:member:acme"})");
  // An enrollment that sets no capabilities still names zoderid in its document.
  EXPECT_EQ(sample().document(id)["capabilities"], Json::array({"zoderid"}));
}

TEST(EnrollmentDocument, RefusesMissingFieldsAndMalformedInstallHashes) {
  DeviceIdentity id = fixed_identity(std::string(32, '\x11'));
  struct Case {
    const char* name;
    std::function<void(DeviceEnrollment&)> edit;
    std::string code;
  };
  // An empty hash counts as a missing field, not as a malformed hash. Lengths 63 and 65 sit on
  // either side of the required 64, while the upper-case and non-hex values have exactly 64
  // characters, so only their alphabet can cause the refusal.
  std::vector<Case> cases = {
      {"no member", [](auto& e) { e.member_id = ""; }, "DEVICE_ENROLL_FIELDS_REQUIRED"},
      {"no edge", [](auto& e) { e.edge_id = ""; }, "DEVICE_ENROLL_FIELDS_REQUIRED"},
      {"no version", [](auto& e) { e.install_version = ""; }, "DEVICE_ENROLL_FIELDS_REQUIRED"},
      {"no hash", [](auto& e) { e.install_hash = ""; }, "DEVICE_ENROLL_FIELDS_REQUIRED"},
      {"upper-case hash", [](auto& e) { e.install_hash = std::string(32, 'A') + std::string(32, '0'); },
       "INSTALL_HASH_MUST_BE_SHA256_HEX"},
      {"short hash", [](auto& e) { e.install_hash = std::string(63, 'a'); }, "INSTALL_HASH_MUST_BE_SHA256_HEX"},
      {"long hash", [](auto& e) { e.install_hash = std::string(65, 'a'); }, "INSTALL_HASH_MUST_BE_SHA256_HEX"},
      {"non-hex hash", [](auto& e) { e.install_hash = std::string(63, 'a') + "g"; }, "INSTALL_HASH_MUST_BE_SHA256_HEX"},
  };
  for (const auto& c : cases) {
    DeviceEnrollment e = sample();
    c.edit(e);
    // Both entry points must refuse alike, so signed_document() cannot yield a signature over
    // fields that document() rejects.
    EXPECT_EQ(error_text([&] { e.document(id); }), c.code) << c.name;
    EXPECT_EQ(error_text([&] { e.signed_document(id); }), c.code) << c.name;
  }
}

// Returns the wait status from pclose, not the plain exit code: on Linux an exit code of 1 arrives
// as 256. Callers should therefore only compare with 0. A result of -1 can mean that popen failed,
// and then out is left untouched.
int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return -1;
  }
  char buf[512];
  std::string text;
  // Reads to end of file before pclose, so the child can write all its output first.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    text.append(buf, n);
  }
  if (out != nullptr) {
    *out = text;
  }
  return ::pclose(p);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later command reads it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The base64 goes on a single line. That fits the 64-column PEM limit for the two keys used here:
// 44 bytes of public key DER give 60 characters and 48 bytes of private key DER give 64.
std::string pem(const char* label, const std::string& der) {
  return std::string("-----BEGIN ") + label + "-----\n" + platform::base64_encode(der) + "\n-----END " + label +
         "-----\n";
}

TEST(EnrollmentSignature, VerifiesWithTheOpensslCommandLine) {
  fs::path dir = make_temp_dir();
  // The identity comes from disk here because the test later reads its seed back from device.key
  // to sign with openssl.
  auto id = zeledge::load_or_create(dir / "data");
  ASSERT_TRUE(id.has_value());
  Json signed_doc = sample().signed_document(*id);
  std::string sig = platform::from_hex(signed_doc["signature_hex"].get<std::string>());
  ASSERT_EQ(sig.size(), 64u);
  // Taking out signature_hex must leave exactly what document() returns, which shows that the
  // signature is the only member added and does not cover itself.
  Json unsigned_doc = signed_doc;
  unsigned_doc.erase("signature_hex");
  EXPECT_EQ(unsigned_doc, sample().document(*id));

  // The message is the domain followed directly by the canonical document.
  std::string msg = "ZEL-CHAMBER:DEVICE-ENROLL:V1" + zeledge::canonical_bytes(unsigned_doc);
  EXPECT_EQ(zeledge::enrollment_message(unsigned_doc), msg);

  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the raw key.
  write_file(dir / "pub.pem", pem("PUBLIC KEY", platform::from_hex("302a300506032b6570032100" + id->public_hex)));
  write_file(dir / "msg", msg);
  write_file(dir / "sig", sig);
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The command
  // names files, so rewriting msg changes what the next run checks.
  std::string verify = "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
                       (dir / "msg").string() + " -sigfile " + (dir / "sig").string();
  std::string out;
  EXPECT_EQ(run(verify, &out), 0) << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

  std::string tampered = msg;
  // The message ends in acme"} and the third character from the end is the e. Flipping its lowest
  // bit turns acme into acmd, so the text stays well formed and only the signature can expose the
  // change.
  tampered[tampered.size() - 3] ^= 1;
  write_file(dir / "msg", tampered);
  EXPECT_NE(run(verify, &out), 0) << out;

  // openssl signing the same message with the same seed gives the same bytes.
  std::string seed_hex;
  std::ifstream(dir / "data" / "device.key") >> seed_hex;
  write_file(dir / "key.pem", pem("PRIVATE KEY", platform::from_hex("302e020100300506032b657004220420" + seed_hex)));
  // Puts the untampered message back, since the signing command reads the same file.
  write_file(dir / "msg", msg);
  EXPECT_EQ(run("openssl pkeyutl -sign -inkey " + (dir / "key.pem").string() + " -rawin -in " + (dir / "msg").string() +
                " -out " + (dir / "osig").string()),
            0);
  std::ifstream osig(dir / "osig", std::ios::binary);
  std::string theirs((std::istreambuf_iterator<char>(osig)), std::istreambuf_iterator<char>());
  // Ed25519 signatures are deterministic, with no random input, so two implementations can be
  // compared byte for byte.
  EXPECT_EQ(platform::to_hex(theirs), signed_doc["signature_hex"].get<std::string>());
  fs::remove_all(dir);
}

// The Vudarir's enrollment endpoint as a small fake: it records what it got
// and answers in the way the test chose.
class FakeVudarir {
 public:
  enum class Mode {
    kAccept,
    kConflict,
    kOtherMember,
    kNotJson,
    kNoDeviceRef,
    kEmptyDecision,
    kArray,
    kCreated,
    kServerError,
    kNumericRefs
  };

  FakeVudarir() {
    // The leading group in the pattern accepts any base path, so /chamber/v1/enroll/device also
    // arrives here. The handler captures this, so the object must stay where it was built.
    server_.route("POST", "(.*)/v1/enroll/device", [this](const ServerRequest& r) { return answer(r); });
    server_.start();
  }
  std::string base_url() const { return server_.base_url(); }
  // Takes the lock because the handler reads the mode while answering. Requests recorded so far
  // are kept.
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = m;
  }
  // Returns a copy made under the lock, so a test can inspect it while the server goes on running.
  std::vector<ServerRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  ServerResponse answer(const ServerRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the answer is chosen, so refused requests count too and a client that has
    // its answer finds its request in the list.
    seen_.push_back(r);
    Json doc = Json::parse(r.body);
    // Echoes the member_id of the request, so the good answer agrees with whatever enrollment was
    // sent. The modes below start from this object and spoil one aspect.
    Json ok = {
        {"member_id", doc["member_id"]}, {"decision_ref", "dec-7"}, {"device_ref", "dev-3"}, {"status", "BOUND"}};
    switch (mode_) {
      case Mode::kAccept:
        return ServerResponse::json(ok.dump());
      case Mode::kConflict:
        return ServerResponse::json(R"({"detail": "DEVICE_ALREADY_BOUND"})", 409);
      case Mode::kOtherMember:
        ok["member_id"] = "urn:zeledge:member:other";
        return ServerResponse::json(ok.dump());
      case Mode::kNotJson:
        return ServerResponse::text("<html>secret upstream page</html>");
      case Mode::kNoDeviceRef:
        ok.erase("device_ref");
        return ServerResponse::json(ok.dump());
      case Mode::kEmptyDecision:
        ok["decision_ref"] = "";
        return ServerResponse::json(ok.dump());
      case Mode::kArray:
        // The element is a good answer, so only the outer array can be the reason for a refusal.
        return ServerResponse::json(Json::array({ok}).dump());
      case Mode::kCreated:
        return ServerResponse::json(ok.dump(), 201);
      case Mode::kServerError:
        return ServerResponse::text("down", 503);
      case Mode::kNumericRefs:
        ok["decision_ref"] = 7;
        return ServerResponse::json(ok.dump());
    }
    return ServerResponse::text("", 500);
  }

  platform::http::Server server_;
  std::mutex mu_;
  Mode mode_ = Mode::kAccept;
  std::vector<ServerRequest> seen_;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty request list,
// the accepting mode and its own key directory.
class BindDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    auto made = zeledge::load_or_create(dir);
    ASSERT_TRUE(made.has_value());
    id = *made;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  DeviceIdentity id;
  FakeVudarir vudarir;
};

TEST_F(BindDeviceTest, AcceptedBindReturnsTheAnswerUnchangedAfterASignedCanonicalPost) {
  Json answer = zeledge::bind_device(vudarir.base_url(), sample(), id);
  // Unchanged: every member kept, in the order the service wrote them.
  EXPECT_EQ(answer.dump(),
            R"({"member_id":")" + MEMBER + R"(","decision_ref":"dec-7","device_ref":"dev-3","status":"BOUND"})");

  auto seen = vudarir.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/enroll/device");
  EXPECT_EQ(seen[0].header("Content-Type").value_or(""), "application/json");
  Json body = Json::parse(seen[0].body);
  // Parsing and encoding again reproduces the body only if it was canonical when sent.
  EXPECT_EQ(seen[0].body, zeledge::canonical_bytes(body));  // sent as canonical bytes
  EXPECT_EQ(body["device_pub_hex"], id.public_hex);
  std::string sig = platform::from_hex(body["signature_hex"].get<std::string>());
  body.erase("signature_hex");
  EXPECT_EQ(zeledge::canonical_bytes(body), zeledge::canonical_bytes(sample().document(id)));
  EXPECT_TRUE(platform::Ed25519::verify(platform::from_hex(id.public_hex),
                                        "ZEL-CHAMBER:DEVICE-ENROLL:V1" + zeledge::canonical_bytes(body), sig));
}

TEST_F(BindDeviceTest, TrailingSlashesAndBasePathsPostToTheSamePath) {
  zeledge::bind_device(vudarir.base_url() + "/", sample(), id);
  zeledge::bind_device(vudarir.base_url() + "//", sample(), id);
  zeledge::bind_device(vudarir.base_url() + "/chamber/", sample(), id);
  auto seen = vudarir.requests();
  // The route would also match a path that starts with two slashes, so the path comparisons below,
  // not a missing route, are what detect a slash left over from the base URL.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/enroll/device");
  EXPECT_EQ(seen[1].path, "/v1/enroll/device");
  EXPECT_EQ(seen[2].path, "/chamber/v1/enroll/device");
}

TEST_F(BindDeviceTest, EachUnacceptableAnswerHasItsExactRefusal) {
  using Mode = FakeVudarir::Mode;
  struct Case {
    const char* name;
    Mode mode;
    std::string text;
  };
  // Statuses 409 and 503 are reported with their number. A 201 with a perfectly good body is
  // refused as an invalid readback, so success means more than any 2xx status.
  std::vector<Case> cases = {
      {"refused", Mode::kConflict, "CHAMBER_DEVICE_BIND_REFUSED:409"},
      {"server error", Mode::kServerError, "CHAMBER_DEVICE_BIND_REFUSED:503"},
      {"other member", Mode::kOtherMember, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"no device_ref", Mode::kNoDeviceRef, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"empty decision_ref", Mode::kEmptyDecision, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"numeric decision_ref", Mode::kNumericRefs, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"array", Mode::kArray, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      {"201", Mode::kCreated, "CHAMBER_DEVICE_BIND_READBACK_INVALID"},
      // The upstream page never appears in our error.
      {"not JSON", Mode::kNotJson, "CHAMBER_DEVICE_BIND_UNREACHABLE:answer is not JSON"},
  };
  for (const auto& c : cases) {
    vudarir.set_mode(c.mode);
    EXPECT_EQ(error_text([&] { zeledge::bind_device(vudarir.base_url(), sample(), id); }), c.text) << c.name;
  }
  // The list grows across all modes, so equal counts mean one request per case and no retry, even
  // after the 503.
  EXPECT_EQ(vudarir.requests().size(), cases.size());
}

TEST_F(BindDeviceTest, InvalidEnrollmentIsRefusedBeforeAnythingIsSent) {
  DeviceEnrollment e = sample();
  // The length of 64 is right and only the upper case is wrong.
  e.install_hash = std::string(64, 'F');
  EXPECT_EQ(error_text([&] { zeledge::bind_device(vudarir.base_url(), e, id); }), "INSTALL_HASH_MUST_BE_SHA256_HEX");
  EXPECT_TRUE(vudarir.requests().empty());
}

TEST(BindDevice, UnreachableServicesNameTheFailure) {
  DeviceIdentity id = fixed_identity(std::string(32, '\x22'));
  const std::string prefix = "CHAMBER_DEVICE_BIND_UNREACHABLE:";

  // This socket is bound but never listens, so connections to it are refused while the port stays
  // reserved for the test.
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname
  // then reads back the port chosen, in network byte order.
  auto bind_loopback = [](int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
  };
  std::string refused_port = bind_loopback(refused);
  std::string silent_port = bind_loopback(silent);
  ASSERT_EQ(::listen(silent, 4), 0);  // accepts into the backlog, never answers

  std::string text = error_text([&] { zeledge::bind_device("http://127.0.0.1:" + refused_port, sample(), id); });
  // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
  // text is not compared, only required to be non-empty.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size());

  // The short timeout keeps the test quick, and its value must reappear in the message.
  text = error_text(
      [&] { zeledge::bind_device("http://127.0.0.1:" + silent_port, sample(), id, std::chrono::milliseconds(200)); });
  EXPECT_EQ(text.rfind(prefix + "timed out after 200 ms", 0), 0u) << text;

  // A malformed URL and an unsupported scheme must surface as the same EnrollmentError as a
  // network failure, not as another exception type.
  text = error_text([&] { zeledge::bind_device("not a url", sample(), id); });
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  text = error_text([&] { zeledge::bind_device("file:///etc", sample(), id); });
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;

  ::close(refused);
  ::close(silent);
}

}  // namespace
