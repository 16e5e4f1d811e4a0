/*
 * Stores members in a deque, with a map from identifier to position, so lookups go by identifier
 * while iteration follows first registration. Members are never removed, which keeps the stored
 * positions valid. Device operations find the member first and then search its own device map; a
 * failed lookup or a refused write position throws MembershipError with a code for the reason.
 */
#include "zeledge/members.h"

#include "zeledge/json.h"

namespace zeledge {
namespace members {

bool is_member_id(std::string_view text) {
  if (text.substr(0, MEMBER_PREFIX.size()) != MEMBER_PREFIX) {
    return false;
  }
  // The prefix has matched, so this start position is within the text and substr cannot throw. The
  // prefix alone gives an empty slug, refused below.
  std::string_view slug = text.substr(MEMBER_PREFIX.size());
  if (slug.empty() || slug.size() > 63) {
    return false;
  }
  // Plain range comparisons do not depend on the locale, so capitals and non-ASCII bytes are
  // refused everywhere. "a.b-1" passes as a slug, while "-a" fails on its first character.
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(slug[0])) {
    return false;
  }
  for (char c : slug.substr(1)) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace members

namespace {

[[noreturn]] void not_registered(std::string_view member_id) {
  throw MembershipError(
      std::string(members::REFUSED_NOT_A_MEMBER),
      std::string(member_id) + " is not a registered member \xe2\x80\x94 ZELedge works only inside the closed network");
}

}  // namespace

Member::Member(std::string id, std::string name, std::string country_code, std::string erp)
    : member_id(std::move(id)),
      legal_name(std::move(name)),
      country(std::move(country_code)),
      erp_system(std::move(erp)) {
  // Checks the member, not the parameter, which has already been moved from.
  if (!members::is_member_id(member_id)) {
    throw MembershipError(
        std::string(members::REFUSED_NOT_A_MEMBER),
        "member_id must look like urn:zeledge:member:<slug>, got " + quoted(std::string_view(member_id)));
  }
}

MemberRegistry::MemberRegistry(std::vector<Member> initial) {
  // When the list repeats an identifier, the later entry replaces the earlier one but keeps its
  // position.
  for (auto& member : initial) {
    register_member(std::move(member));
  }
}

Member& MemberRegistry::register_member(Member member) {
  auto found = index_.find(member.member_id);
  if (found != index_.end()) {
    // The whole member is replaced, devices and their revocations included; only those the new
    // value brings remain. References handed out earlier now show the new content.
    members_[found->second] = std::move(member);
    return members_[found->second];
  }
  // Must come before push_back: size() is still the new member's position (2 when two are stored),
  // and the identifier has not been moved away yet.
  index_.emplace(member.member_id, members_.size());
  members_.push_back(std::move(member));
  return members_.back();
}

Member& MemberRegistry::get(std::string_view member_id) {
  auto found = index_.find(std::string(member_id));
  if (found == index_.end()) {
    not_registered(member_id);
  }
  return members_[found->second];
}

const Member& MemberRegistry::get(std::string_view member_id) const {
  auto found = index_.find(std::string(member_id));
  if (found == index_.end()) {
    not_registered(member_id);
  }
  return members_[found->second];
}

bool MemberRegistry::is_member(std::string_view member_id) const {
  return index_.count(std::string(member_id)) != 0;
}

std::pair<const Member&, const Member&> MemberRegistry::require_pair(std::string_view own_id,
                                                                     std::string_view counterparty_id) const {
  const Member& own = get(own_id);
  const Member& counterparty = get(counterparty_id);
  return {own, counterparty};
}

const Device& MemberRegistry::add_device(std::string_view member_id, Device device) {
  Member& member = get(member_id);
  // Copied out first because the next statement moves from the device.
  std::string id = device.device_id;
  auto& slot = member.devices.insert_or_assign(std::move(id), std::move(device)).first->second;
  return slot;
}

const Device& MemberRegistry::find_device(const Member& member, std::string_view device_id) const {
  auto found = member.devices.find(std::string(device_id));
  if (found == member.devices.end()) {
    throw MembershipError(std::string(members::REFUSED_UNKNOWN_DEVICE),
                          member.member_id + " has no device " + quoted(device_id));
  }
  return found->second;
}

const Device& MemberRegistry::revoke_device(std::string_view member_id, std::string_view device_id,
                                            std::int64_t at_seq) {
  Member& member = get(member_id);
  const Device& current = find_device(member, device_id);
  // Built as a separate value because current refers into the map entry about to be overwritten.
  // Revoking again replaces the earlier position, whether the new one is lower or higher.
  Device revoked{current.device_id, current.public_key, at_seq};
  auto& slot = member.devices.insert_or_assign(revoked.device_id, revoked).first->second;
  return slot;
}

const Device& MemberRegistry::require_active_device(std::string_view member_id, std::string_view device_id,
                                                    std::int64_t at_seq) const {
  const Member& member = get(member_id);
  const Device& device = find_device(member, device_id);
  // With a revocation at 5, position 4 passes and 5 is refused. The check fails only when
  // revoked_at_seq is set, so the message can dereference it.
  if (!device.may_write_at(at_seq)) {
    throw MembershipError(std::string(members::REFUSED_DEVICE_REVOKED),
                          "device " + quoted(device_id) + " of " + member.member_id + " was revoked at position " +
                              std::to_string(*device.revoked_at_seq));
  }
  return device;
}

}  // namespace zeledge
