/*
 * Builds a device's enrollment document, signs it and posts it to obtain the binding. Data runs
 * one way: the fields are checked and put in a fixed form, the canonical bytes behind a domain
 * prefix are signed, and the signed document goes out canonically encoded. Bad local fields are
 * refused before any request is made. The answer is returned only after its status, JSON form and
 * member echo have been checked in that order.
 */
#include "zeledge/enrollment.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto.h"
#include "platform/http.h"
#include "zeledge/canonical.h"

namespace zeledge {

namespace {

[[noreturn]] void refuse(std::string_view code) {
  throw EnrollmentError(std::string(code));
}

// Absent, non-string and empty values all give false. The type test must come before get_ref,
// which throws on a mismatch.
bool non_empty_string(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

Json DeviceEnrollment::document(const DeviceIdentity& identity) const {
  if (member_id.empty() || edge_id.empty() || install_version.empty() || install_hash.empty()) {
    refuse(DEVICE_ENROLL_FIELDS_REQUIRED);
  }
  if (!platform::is_lower_hex(install_hash, 64)) {
    refuse(INSTALL_HASH_MUST_BE_SHA256_HEX);
  }
  // The set sorts and drops duplicates, so {"b", "a", "b"} becomes ["a", "b"]. Array order is part
  // of the signed bytes, so the caller's order must not reach them.
  std::set<std::string> distinct(capabilities.begin(), capabilities.end());
  Json caps = Json::array();
  for (const auto& c : distinct) {
    caps.push_back(c);
  }
  Json doc = Json::object();
  doc["member_id"] = member_id;
  doc["device_pub_hex"] = identity.public_hex;
  doc["edge_id"] = edge_id;
  doc["install_version"] = install_version;
  doc["install_hash"] = install_hash;
  doc["capabilities"] = std::move(caps);
  return doc;
}

std::string enrollment_message(const Json& document) {
  std::string message(DEVICE_ENROLL_DOMAIN);
  append_canonical_bytes(message, document);
  return message;
}

Json DeviceEnrollment::signed_document(const DeviceIdentity& identity) const {
  Json doc = document(identity);
  // Sign before adding signature_hex: the signature cannot cover itself, so a verifier has to
  // remove that field before rebuilding the message.
  std::string signature = identity.signer(enrollment_message(doc));
  doc["signature_hex"] = platform::to_hex(signature);
  return doc;
}

Json bind_device(const std::string& base_url, const DeviceEnrollment& enrollment, const DeviceIdentity& identity,
                 std::chrono::milliseconds timeout, const std::string& ca_file) {
  std::string body = canonical_bytes(enrollment.signed_document(identity));
  std::string base = base_url;
  // Drops every trailing slash, so "host//" still gives "host/v1/enroll/device".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  platform::http::ClientOptions options;
  options.timeout = timeout;
  options.ca_file = ca_file;
  platform::http::Response response;
  try {
    response = platform::http::post_json(base + std::string(DEVICE_ENROLL_PATH), body, {}, options);
  } catch (const platform::http::HttpError& e) {
    throw EnrollmentError(std::string(CHAMBER_DEVICE_BIND_UNREACHABLE) + e.what());
  } catch (const std::invalid_argument& e) {
    throw EnrollmentError(std::string(CHAMBER_DEVICE_BIND_UNREACHABLE) + e.what());
  }
  // Only 400 and above report their status; a 201 or an unfollowed 302 falls through to the
  // readback refusal below.
  if (response.status >= 400) {
    throw EnrollmentError(std::string(CHAMBER_DEVICE_BIND_REFUSED) + std::to_string(response.status));
  }
  if (response.status != 200) {
    refuse(CHAMBER_DEVICE_BIND_READBACK_INVALID);
  }
  Json answer;
  try {
    answer = parse_json(response.body);
  } catch (const JsonParseError&) {
    // The parser's message quotes the text it read; an upstream body stays out of our errors.
    throw EnrollmentError(std::string(CHAMBER_DEVICE_BIND_UNREACHABLE) + "answer is not JSON");
  }
  if (!answer.is_object()) {
    refuse(CHAMBER_DEVICE_BIND_READBACK_INVALID);
  }
  auto member = answer.find("member_id");
  if (member == answer.end() || !member->is_string() || member->get_ref<const std::string&>() != enrollment.member_id ||
      !non_empty_string(answer, "decision_ref") || !non_empty_string(answer, "device_ref")) {
    refuse(CHAMBER_DEVICE_BIND_READBACK_INVALID);
  }
  return answer;
}

}  // namespace zeledge
