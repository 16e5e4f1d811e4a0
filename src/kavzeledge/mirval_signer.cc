// The signer child of the company boundary: the installed executable run
// again with its own switch. It reads its input, warms the crypto library,
// opens the device key file, and only then fences itself (no network, no
// further open, no change to any file) before it reads the key, checks it
// and the window, and signs. The key is opened before the fence because the
// fence refuses every open; nothing else in the wallet is ever opened.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/mirval_client.h"
#include "platform/crypto.h"
#include "platform/guarded_file.h"
#include "platform/signer_fence.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 65536;

struct Refusal {
  const char* reason;
};

bool is_time(const Json& value) {
  return value.is_number_integer() && !zeledge::is_big_integer(value) &&
         (value.is_number_unsigned() || value.get<std::int64_t>() >= 0);
}

Json read_input() {
  std::optional<std::string> bytes = platform::read_stdin(MAX_INPUT_BYTES);
  if (!bytes) {
    throw Refusal{"INPUT_INVALID"};
  }
  Json input;
  try {
    input = strict_json(*bytes, MAX_INPUT_BYTES);
  } catch (const MirvalClientError&) {
    throw Refusal{"INPUT_INVALID"};
  }
  if (input.size() != 6 || !input.contains("import_roots") || !input.at("import_roots").is_array() ||
      !input.contains("wallet_directory") || !input.at("wallet_directory").is_string() ||
      !input.contains("public_key") || !input.at("public_key").is_string() ||
      !is_mirval_hex(input.at("public_key").get_ref<const std::string&>()) || !input.contains("message_hex") ||
      !input.at("message_hex").is_string() || !input.contains("issued_at") || !is_time(input.at("issued_at")) ||
      !input.contains("expires_at") || !is_time(input.at("expires_at"))) {
    throw Refusal{"INPUT_INVALID"};
  }
  const std::string& dir = input.at("wallet_directory").get_ref<const std::string&>();
  if (dir.empty() || dir.front() != '/') {
    throw Refusal{"INPUT_INVALID"};
  }
  return input;
}

std::string strip_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string signature_of(const std::function<void(const Json&)>& after_fence, bool& fenced) {
  Json input = read_input();
  if (!platform::signer_fence_available()) {
    throw Refusal{"FENCE_UNAVAILABLE"};
  }
  std::string message;
  try {
    message = platform::from_hex(input.at("message_hex").get<std::string>());
  } catch (const std::invalid_argument&) {
    throw Refusal{"INPUT_INVALID"};
  }
  // Everything the crypto library loads on first use (its configuration,
  // its providers) is loaded now, while files may still be opened.
  std::string warm_seed(32, '\x01');
  platform::Ed25519::sign(warm_seed, message);
  platform::Ed25519::public_key(warm_seed);

  std::string dir = input.at("wallet_directory").get<std::string>();
  std::string key_path = (dir.back() == '/' ? dir : dir + "/") + std::string(HACKATHON_SEED_FILE);
  std::optional<platform::OpenFile> key = platform::OpenFile::open_regular(key_path);
  if (!key) {
    throw Refusal{"EXISTING_KEY_REQUIRED"};
  }
  try {
    platform::install_signer_fence();
    fenced = true;
  } catch (const std::exception&) {
    throw Refusal{"FENCE_UNAVAILABLE"};
  }
  if (after_fence) {
    after_fence(input);
  }
  std::optional<std::string> text = key->read_all(static_cast<std::size_t>(MIRVAL_MAX_KEY_BYTES));
  if (!text || text->size() > static_cast<std::size_t>(MIRVAL_MAX_KEY_BYTES)) {
    throw Refusal{"EXISTING_KEY_REQUIRED"};
  }
  std::string hex = strip_line_end(*text);
  if (!platform::is_lower_hex(hex, 64)) {
    throw Refusal{"EXISTING_KEY_REQUIRED"};
  }
  std::string seed = platform::from_hex(hex);
  if (platform::to_hex(platform::Ed25519::public_key(seed)) != input.at("public_key").get<std::string>()) {
    throw Refusal{"KEY_MISMATCH"};
  }
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now < input.at("issued_at").get<std::int64_t>() || now >= input.at("expires_at").get<std::int64_t>()) {
    throw Refusal{"CHALLENGE_EXPIRED"};
  }
  return platform::to_hex(platform::Ed25519::sign(seed, message));
}

int signer_output(const std::function<void(const Json&)>& after_fence, bool& fenced) {
  try {
    std::string signature = signature_of(after_fence, fenced);
    return platform::write_stdout(mirval_canonical_bytes(Json{{"signature", signature}}) + "\n") ? 0 : 1;
  } catch (const Refusal& r) {
    // The reason goes to standard error for whoever watches the child; the
    // parent reads only the fixed refusal.
    std::fprintf(stderr, "%s\n", r.reason);
  } catch (...) {
    std::fprintf(stderr, "SIGNING_FAILED\n");
  }
  platform::write_stdout(mirval_canonical_bytes(Json{{"error", mirval_codes::CHILD_REFUSED}}) + "\n");
  return 1;
}

}  // namespace

int mirval_signer_main(const std::function<void(const Json& input)>& after_fence) {
  bool fenced = false;
  int code = signer_output(after_fence, fenced);
  if (fenced) {
    platform::end_fenced_process(code);
  }
  return code;
}

}  // namespace kavzeledge
