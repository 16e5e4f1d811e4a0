// Binding a device key to an existing member at the Vudarir: the enrollment
// document, its Ed25519 signature over the domain and the canonical bytes,
// and the one POST that asks for the binding. Writes no files; pure apart
// from bind_device's request, and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"

namespace zeledge {

inline constexpr std::string_view DEVICE_ENROLL_DOMAIN = "ZEL-CHAMBER:DEVICE-ENROLL:V1";
inline constexpr std::string_view DEVICE_ENROLL_PATH = "/v1/enroll/device";

inline constexpr std::string_view DEVICE_ENROLL_FIELDS_REQUIRED = "DEVICE_ENROLL_FIELDS_REQUIRED";
inline constexpr std::string_view INSTALL_HASH_MUST_BE_SHA256_HEX = "INSTALL_HASH_MUST_BE_SHA256_HEX";
inline constexpr std::string_view CHAMBER_DEVICE_BIND_READBACK_INVALID = "CHAMBER_DEVICE_BIND_READBACK_INVALID";
// Followed by the HTTP status: "CHAMBER_DEVICE_BIND_REFUSED:409".
inline constexpr std::string_view CHAMBER_DEVICE_BIND_REFUSED = "CHAMBER_DEVICE_BIND_REFUSED:";
// Followed by the failure's text (never the answer's body).
inline constexpr std::string_view CHAMBER_DEVICE_BIND_UNREACHABLE = "CHAMBER_DEVICE_BIND_UNREACHABLE:";

// Every refusal of this module; the text is one of the codes above.
class EnrollmentError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::ENROLLMENT; }
};

struct DeviceEnrollment {
  std::string member_id;
  std::string edge_id;
  std::string install_version;
  std::string install_hash;  // SHA-256 of the installation, 64 lower-case hex
  std::vector<std::string> capabilities{"zoderid"};

  // The unsigned document: member_id, device_pub_hex, edge_id,
  // install_version, install_hash and the distinct capabilities in
  // ascending order. Throws EnrollmentError for empty fields or a malformed
  // install hash.
  Json document(const DeviceIdentity& identity) const;
  // The document plus signature_hex, the identity's signature over
  // DEVICE_ENROLL_DOMAIN followed by the document's canonical bytes.
  Json signed_document(const DeviceIdentity& identity) const;
};

// The exact bytes the enrollment signature covers.
std::string enrollment_message(const Json& document);

// Posts the signed document to base_url (a trailing "/" dropped) +
// "/v1/enroll/device" and returns the Vudarir's answer unchanged once it is a
// 200 JSON object echoing the member and carrying non-empty decision_ref and
// device_ref strings. ca_file: optional own trust for an https base URL.
// Throws EnrollmentError.
Json bind_device(const std::string& base_url, const DeviceEnrollment& enrollment, const DeviceIdentity& identity,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15), const std::string& ca_file = "");

}  // namespace zeledge
