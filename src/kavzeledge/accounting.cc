/*
 * Reads accounting data for one member through a two-request exchange with the service. Both
 * public queries go through read(), which checks the local binding receipt, fetches a challenge,
 * compares the service's signing input with one built here, and only then has the wallet sign and
 * sends the read. post() carries both requests and turns transport, status and parse failures into
 * AccountingError codes. The queries then check that the answer concerns what was asked before
 * handing it to the caller.
 */
#include "kavzeledge/accounting.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"

namespace kavzeledge {

using zeledge::Json;
namespace codes = accounting_codes;

namespace {

// The request hash and the signing input both use this form. Changing an option changes their
// bytes, so the comparison with the service's signing input in read() would fail. Sorted keys keep
// the hash independent of the order in which a caller filled the payload.
constexpr zeledge::DumpOptions SHARED_FORM{.ensure_ascii = true, .sort_keys = true, .indent = -1, .compact = true};

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The two
// bytes C3 A9 count as one character, because A9 & C0 is 80. The text is not validated.
std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) {
      ++chars;
    }
  }
  return chars;
}

// Amounts stay text, so no number type limits their size. An empty string, "-5", "1.5" and a JSON
// number all fail; leading zeros pass.
bool is_digits(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return false;
  }
  for (char c : value.get_ref<const std::string&>()) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A missing field or one of another type is a mismatch, not an exception, so callers can test
// untrusted answers directly.
bool text_is(const Json& object, const char* name, std::string_view expected) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Null and the empty string count as absent; a value of any other type counts as present.
bool present(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

// Hashing the operation together with the payload ties a signature to both, since the hash is part
// of the signing input.
std::string accounting_request_hash(std::string_view operation, const Json& payload) {
  Json object = {{"operation", operation}, {"payload", payload}};
  return platform::sha256_hex(zeledge::dumps(object, SHARED_FORM));
}

std::string accounting_signing_input(std::string_view member, std::string_view nonce, std::string_view request_hash,
                                     std::int64_t expires_at) {
  Json array = Json::array({member, nonce, request_hash, expires_at});
  std::string out(ACCOUNTING_DOMAIN);
  // Appended as a char, because the literal "\0" would be taken as an empty C string and add
  // nothing. The byte marks where the domain ends, and the JSON after it holds control characters
  // only in escaped form.
  out += '\0';
  out += zeledge::dumps(array, SHARED_FORM);
  return out;
}

AccountingClient::AccountingClient(std::shared_ptr<DeviceWallet> wallet, std::string member_id,
                                   const std::string& address, AccountingOptions options)
    : wallet_(std::move(wallet)), member_id_(std::move(member_id)), options_(std::move(options)) {
  auto checked = checked_base_url(address);
  if (!checked) {
    throw AccountingError(codes::URL_REQUIRES_TLS);
  }
  address_ = *checked;
  // An empty std::function throws when called, so read() relies on a clock being set here.
  if (!options_.clock) {
    options_.clock = system_now;
  }
}

// Runs on each read and loads the receipt afresh, so a replaced receipt counts from the next call.
// A missing, unreadable or malformed receipt gives the same code as one that names someone else.
void AccountingClient::check_binding() {
  if (!wallet_->has_device_key()) {
    throw AccountingError(codes::EXISTING_KEY_REQUIRED);
  }
  std::string path = (std::filesystem::path(wallet_->directory()) / std::string(DEVICE_BIND_RECEIPT_FILE)).string();
  Json receipt;
  try {
    std::optional<std::string> text = platform::read_file_if_exists(path);
    if (!text) {
      throw AccountingError(codes::DEVICE_BINDING_MISMATCH);
    }
    receipt = zeledge::parse_json(*text, {.unique_names = true});
  } catch (const AccountingError&) {
    throw;
  } catch (const std::exception&) {
    throw AccountingError(codes::DEVICE_BINDING_MISMATCH);
  }
  if (!receipt.is_object() || !text_is(receipt, "member_id", member_id_) || !present(receipt, "decision_ref") ||
      !present(receipt, "device_ref")) {
    throw AccountingError(codes::DEVICE_BINDING_MISMATCH);
  }
  // The member must match in the inner document as well, and the key there must be this wallet's
  // current public key. A receipt issued for an earlier key therefore fails.
  auto doc = receipt.find("device_doc");
  if (doc == receipt.end() || !doc->is_object() || !text_is(*doc, "member_id", member_id_) ||
      !text_is(*doc, "device_pub_hex", wallet_->public_key())) {
    throw AccountingError(codes::DEVICE_BINDING_MISMATCH);
  }
}

Json AccountingClient::post(std::string_view path, const Json& body) {
  platform::http::Headers headers{{"Content-Type", "application/json"},
                                  {"Accept", "application/json"},
                                  {"User-Agent", std::string(ACCOUNTING_USER_AGENT)}};
  platform::http::ClientOptions client;
  client.timeout = ACCOUNTING_TIMEOUT;
  client.max_response_bytes = ACCOUNTING_MAX_ANSWER_BYTES;
  platform::http::Response response;
  try {
    response = platform::http::post_json(address_ + std::string(path), zeledge::compact_sorted(body), headers, client);
  } catch (const platform::http::HttpError& e) {
    // Only an oversized answer gets its own code; the other HttpError reasons all become
    // UNREACHABLE.
    if (e.reason() == platform::http::HttpError::Reason::kTooLarge) {
      throw AccountingError(codes::ANSWER_TOO_LARGE);
    }
    throw AccountingError(codes::UNREACHABLE);
  }
  // Only 2xx passes. A 304 that reaches this point is refused just like a 503, and the body is not
  // parsed.
  if (response.status < 200 || response.status > 299) {
    throw AccountingError(codes::REFUSED, "HTTP " + std::to_string(response.status));
  }
  Json answer;
  try {
    answer = zeledge::parse_json(response.body, {.unique_names = true});
  } catch (const std::exception&) {
    throw AccountingError(codes::ANSWER_INVALID);
  }
  if (!answer.is_object()) {
    throw AccountingError(codes::ANSWER_INVALID);
  }
  return answer;
}

// The order matters: the binding is checked before any network traffic, and the challenge is fully
// checked before the wallet signs.
Json AccountingClient::read(std::string_view operation, const Json& payload) {
  check_binding();
  Json challenge =
      post("/accounting/challenge", {{"principal", member_id_}, {"operation", operation}, {"payload", payload}});

  auto expires = challenge.find("expires_at");
  auto nonce = challenge.find("nonce");
  if (expires == challenge.end() || !expires->is_number_integer() || zeledge::is_big_integer(*expires) ||
      nonce == challenge.end() || !nonce->is_string() || char_count(nonce->get_ref<const std::string&>()) != 64) {
    throw AccountingError(codes::CHALLENGE_INVALID);
  }
  // A value above INT64_MAX, such as 9223372036854775808, cannot be held by the signed type read
  // below, so it is refused before the conversion.
  if (expires->is_number_unsigned() && expires->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw AccountingError(codes::CHALLENGE_INVALID);
  }
  const std::int64_t expires_at = expires->get<std::int64_t>();
  const std::int64_t now = options_.clock();
  // With now at 1000, expiries from 1001 to 1060 pass, while 1000 and 1061 are refused.
  if (expires_at <= now || expires_at - now > CHALLENGE_MAX_SECONDS) {
    throw AccountingError(codes::CHALLENGE_INVALID);
  }
  const std::string& nonce_text = nonce->get_ref<const std::string&>();

  // Built from this call's own member, operation and payload; only the nonce and expiry come from
  // the challenge. An offer made for another request therefore differs in its hash.
  std::string signing_input =
      accounting_signing_input(member_id_, nonce_text, accounting_request_hash(operation, payload), expires_at);
  auto offered = challenge.find("signing_input_base64");
  std::string offered_bytes;
  try {
    if (offered == challenge.end() || !offered->is_string()) {
      throw AccountingError(codes::CHALLENGE_MISMATCH);
    }
    offered_bytes = platform::base64_decode(offered->get_ref<const std::string&>());
  } catch (const std::invalid_argument&) {
    throw AccountingError(codes::CHALLENGE_MISMATCH);
  }
  if (offered_bytes != signing_input) {
    throw AccountingError(codes::CHALLENGE_MISMATCH);
  }

  // Signs the locally built string, not the decoded offer, although the two are equal by now.
  std::string signature = platform::base64_encode(wallet_->sign(signing_input));
  return post("/accounting/read",
              {{"nonce", nonce_text}, {"signature", signature}, {"operation", operation}, {"payload", payload}});
}

Json AccountingClient::balance() {
  Json answer = read("accounting.balance", {{"participant_id", member_id_}});
  if (!text_is(answer, "participant_id", member_id_) || !text_is(answer, "unit", BALANCE_UNIT)) {
    throw AccountingError(codes::BALANCE_MISMATCH);
  }
  // All three amounts must be there; one missing or malformed amount refuses the whole answer.
  for (const char* name : {"balance", "available", "reserved"}) {
    auto it = answer.find(name);
    if (it == answer.end() || !is_digits(*it)) {
      throw AccountingError(codes::AMOUNT_INVALID);
    }
  }
  return answer;
}

// A matching id is not enough: the member must also be a party to the transaction, on either side.
Json AccountingClient::transaction(const std::string& txn_id) {
  Json answer = read("accounting.transaction", {{"participant_id", member_id_}, {"txn_id", txn_id}});
  if (!text_is(answer, "txn_id", txn_id) ||
      !(text_is(answer, "buyer_id", member_id_) || text_is(answer, "seller_id", member_id_))) {
    throw AccountingError(codes::TRANSACTION_MISMATCH);
  }
  return answer;
}

}  // namespace kavzeledge
