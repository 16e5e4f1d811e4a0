// The member registry: which member identifiers belong to the closed network
// and which devices of each member may write at which book position. Built in
// memory by whoever builds an edge; never persisted, never inferred from a
// request. Not thread-safe: the owning edge serialises access.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeledge/errors.h"

namespace zeledge {

// The registry's one error kind; code is one of the REFUSED_* codes below.
class MembershipError : public CodedError {
 public:
  using CodedError::CodedError;
  const char* kind() const noexcept override { return kinds::MEMBERSHIP; }
};

namespace members {

inline constexpr std::string_view MEMBER_PREFIX = "urn:zeledge:member:";
inline constexpr std::string_view REFUSED_NOT_A_MEMBER = "REFUSED_NOT_A_MEMBER";
inline constexpr std::string_view REFUSED_UNKNOWN_DEVICE = "REFUSED_UNKNOWN_DEVICE";
inline constexpr std::string_view REFUSED_DEVICE_REVOKED = "REFUSED_DEVICE_REVOKED";

// True when the whole text is the prefix followed by a slug of 1 to 63
// characters (first a-z or 0-9, then a-z, 0-9, '.', '_', '-'). Nothing may
// precede or follow, not even a line feed.
bool is_member_id(std::string_view text);

}  // namespace members

struct Device {
  std::string device_id;
  // Kept exactly as handed over; the registry neither parses nor checks it.
  std::string public_key;
  // First book position at which the device may no longer write.
  std::optional<std::int64_t> revoked_at_seq;

  // Writes at positions strictly before the revocation stay valid.
  bool may_write_at(std::int64_t at_seq) const { return !revoked_at_seq || at_seq < *revoked_at_seq; }
};

struct Member {
  // Throws MembershipError REFUSED_NOT_A_MEMBER for a malformed identifier;
  // constructing a throw-away Member is how callers check an identifier.
  Member(std::string member_id, std::string legal_name, std::string country, std::string erp_system);

  std::string member_id;
  std::string legal_name;  // display only
  std::string country;     // display only
  std::string erp_system;  // display only
  std::map<std::string, Device> devices;
};

class MemberRegistry {
 public:
  MemberRegistry() = default;
  // Registers each member in list order.
  explicit MemberRegistry(std::vector<Member> initial);

  // ("register" is a reserved word.) Stores the member under its identifier;
  // an existing member of that identifier is replaced in place, keeping its
  // position in iteration order.
  Member& register_member(Member member);
  // Throws REFUSED_NOT_A_MEMBER.
  Member& get(std::string_view member_id);
  const Member& get(std::string_view member_id) const;
  bool is_member(std::string_view member_id) const;
  // Own member first; the own identifier is looked up first.
  std::pair<const Member&, const Member&> require_pair(std::string_view own_id, std::string_view counterparty_id) const;
  // Replaces any device of the same id, revoked or not.
  const Device& add_device(std::string_view member_id, Device device);
  // Throws REFUSED_UNKNOWN_DEVICE when the member never had the device.
  const Device& revoke_device(std::string_view member_id, std::string_view device_id, std::int64_t at_seq);
  // Throws REFUSED_DEVICE_REVOKED when the device may not write at at_seq.
  const Device& require_active_device(std::string_view member_id, std::string_view device_id,
                                      std::int64_t at_seq) const;

  std::size_t size() const { return members_.size(); }
  // Members in the order their identifiers were first registered.
  std::deque<Member>::const_iterator begin() const { return members_.begin(); }
  std::deque<Member>::const_iterator end() const { return members_.end(); }

 private:
  const Device& find_device(const Member& member, std::string_view device_id) const;

  // A deque keeps references stable while members are added.
  std::deque<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace zeledge
