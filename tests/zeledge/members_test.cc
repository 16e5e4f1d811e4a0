/*
 * Checks which member identifiers are accepted and how a registry of members and their devices
 * answers lookups, replacements and revocations. Refusals arrive as MembershipError, which a small
 * helper catches and hands back so that a test can compare its code and exact message. Each test
 * builds its own registry from members with fixed filler details, so no state passes between
 * tests. Within a test the order of steps matters, because later checks rely on devices added or
 * revoked earlier.
 */
#include "zeledge/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeledge {
namespace {

const std::string ACME = "urn:zeledge:member:acme";
const std::string BETA = "urn:zeledge:member:beta";
const std::string GAMMA = "urn:zeledge:member:gamma";

// The Member constructor checks the identifier, so this throws MembershipError for a malformed
// one. Several tests rely on that.
Member make(const std::string& id, const std::string& name = "Acme d.o.o.") {
  return Member(id, name, "HR", "DUZI-ZOVOZO");
}

// Runs fn and returns the MembershipError it throws. Exceptions of other types pass through and
// fail the test in the framework.
template <typename Fn>
MembershipError catch_membership(Fn&& fn) {
  try {
    fn();
  } catch (const MembershipError& e) {
    return e;
  }
  ADD_FAILURE() << "expected MembershipError";
  // ADD_FAILURE records the failure but does not stop the test, so an empty error is returned and
  // the caller's own comparisons go on.
  return MembershipError("", "");
}

TEST(MemberId, AcceptsAndRefusesByWholeTextMatch) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The slug holds 1 to 63 characters: 63 pass, 64 and none are refused. It may start with a
  // letter or digit but not with "-" or ".", though both may follow later. Capitals, a slash, a
  // non-ASCII letter and surrounding white space are refused.
  const std::vector<Case> cases = {
      {"urn:zeledge:member:acme", true},
      {"urn:zeledge:member:a", true},
      {"urn:zeledge:member:0acme.hr_d-1", true},
      {"urn:zeledge:member:" + std::string(63, 'x'), true},
      {"urn:zeledge:member:" + std::string(64, 'x'), false},
      {"urn:zeledge:member:", false},
      {"urn:zeledge:member:Acme", false},
      {"urn:zeledge:member:-acme", false},
      {"urn:zeledge:member:.acme", false},
      {"urn:zeledge:member:acme\n", false},
      {"urn:zeledge:member:acme ", false},
      {" urn:zeledge:member:acme", false},
      {"xurn:zeledge:member:acme", false},
      {"urn:zeledge:member:ac/me", false},
      {"urn:zeledge:member:acm\xc3\xa9", false},
      {"URN:ZELEDGE:MEMBER:acme", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(members::is_member_id(c.id), c.valid) << c.id;
    if (c.valid) {
      // The constructor must agree with is_member_id in every case, so both are tried on the same
      // text.
      EXPECT_NO_THROW(make(c.id)) << c.id;
    } else {
      auto e = catch_membership([&] { make(c.id); });
      EXPECT_EQ(e.code(), "REFUSED_NOT_A_MEMBER") << c.id;
    }
  }
}

TEST(MemberId, RefusalMessageQuotesTheValue) {
  auto e = catch_membership([] { make("urn:zeledge:member:Acme"); });
  EXPECT_EQ(e.detail(), "member_id must look like urn:zeledge:member:<slug>, got 'urn:zeledge:member:Acme'");
  EXPECT_STREQ(e.what(), e.detail().c_str());
  EXPECT_STREQ(e.kind(), "MembershipError");
  // The trailing line feed shows up escaped, so the owner can see why it failed.
  auto lf = catch_membership([] { make("urn:zeledge:member:acme\n"); });
  // The doubled backslash means the message holds a backslash and the letter n, two visible
  // characters, not a real line feed.
  EXPECT_EQ(lf.detail(), "member_id must look like urn:zeledge:member:<slug>, got 'urn:zeledge:member:acme\\n'");
}

TEST(MemberRegistry, RegisterGetAndIterationOrder) {
  // BETA is put before ACME on purpose for the order check: a registry sorted by identifier would
  // yield ACME first and fail below.
  MemberRegistry registry({make(BETA), make(ACME)});
  registry.register_member(make(GAMMA));
  ASSERT_EQ(registry.size(), 3u);
  std::vector<std::string> order;
  for (const Member& m : registry) {
    order.push_back(m.member_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{BETA, ACME, GAMMA}));

  // Replacing keeps the count and the original place.
  registry.register_member(make(BETA, "Beta renamed"));
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.begin()->member_id, BETA);
  EXPECT_EQ(registry.get(BETA).legal_name, "Beta renamed");
  EXPECT_TRUE(registry.is_member(ACME));
  // is_member answers false for unknown and even malformed text, whereas get() throws for an
  // unregistered identifier.
  EXPECT_FALSE(registry.is_member("urn:zeledge:member:nobody"));
  EXPECT_FALSE(registry.is_member("not even an urn"));
}

TEST(MemberRegistry, LookupRefusals) {
  MemberRegistry registry({make(ACME)});
  auto e = catch_membership([&] { registry.get(BETA); });
  EXPECT_EQ(e.code(), "REFUSED_NOT_A_MEMBER");
  EXPECT_EQ(e.detail(), BETA + " is not a registered member \xe2\x80\x94 ZELedge works only inside the closed network");

  // With neither registered, the own identifier is the one named.
  auto both = catch_membership([&] { registry.require_pair(GAMMA, BETA); });
  EXPECT_EQ(both.detail(),
            GAMMA + " is not a registered member \xe2\x80\x94 ZELedge works only inside the closed network");
  // Here the first identifier is registered, so the refusal has to name the second.
  auto second = catch_membership([&] { registry.require_pair(ACME, BETA); });
  EXPECT_NE(second.detail().find(BETA), std::string::npos);

  registry.register_member(make(BETA));
  // The pair follows the order of the arguments, not that of registration: ACME was registered
  // first but comes back second.
  auto [own, other] = registry.require_pair(BETA, ACME);
  EXPECT_EQ(own.member_id, BETA);
  EXPECT_EQ(other.member_id, ACME);
  // A pair of one member with itself is not the registry's concern.
  EXPECT_EQ(registry.require_pair(ACME, ACME).first.member_id, ACME);
}

TEST(MemberRegistry, DevicesAddReplaceRevoke) {
  MemberRegistry registry({make(ACME)});
  auto unknown_member = catch_membership([&] { registry.add_device(BETA, Device{"laptop", "pk1", std::nullopt}); });
  EXPECT_EQ(unknown_member.code(), "REFUSED_NOT_A_MEMBER");

  const Device& added = registry.add_device(ACME, Device{"laptop", "pk1", std::nullopt});
  EXPECT_EQ(added.public_key, "pk1");
  EXPECT_FALSE(added.revoked_at_seq.has_value());

  auto never = catch_membership([&] { registry.revoke_device(ACME, "phone", 3); });
  EXPECT_EQ(never.code(), "REFUSED_UNKNOWN_DEVICE");
  EXPECT_EQ(never.detail(), ACME + " has no device 'phone'");
  // A device that was never added is refused even at position 0, with the unknown-device code and
  // not the revoked one.
  auto never_active = catch_membership([&] { registry.require_active_device(ACME, "phone", 0); });
  EXPECT_EQ(never_active.code(), "REFUSED_UNKNOWN_DEVICE");

  // Revoking keeps the device and its key and records the position, which lets earlier positions
  // still be judged.
  const Device& revoked = registry.revoke_device(ACME, "laptop", 5);
  EXPECT_EQ(revoked.device_id, "laptop");
  EXPECT_EQ(revoked.public_key, "pk1");
  EXPECT_EQ(revoked.revoked_at_seq, 5);

  // Positions before the revocation stay valid; 5 and later are refused.
  for (std::int64_t seq : {0, 4}) {
    EXPECT_EQ(registry.require_active_device(ACME, "laptop", seq).device_id, "laptop") << seq;
  }
  for (std::int64_t seq : {5, 6, 1000}) {
    auto e = catch_membership([&] { registry.require_active_device(ACME, "laptop", seq); });
    EXPECT_EQ(e.code(), "REFUSED_DEVICE_REVOKED") << seq;
    // The message names the position of the revocation, so it says 5 even when the position asked
    // about is 1000.
    EXPECT_EQ(e.detail(), "device 'laptop' of " + ACME + " was revoked at position 5");
  }

  // Revoking again overwrites the position.
  registry.revoke_device(ACME, "laptop", 2);
  // Position 3 was valid while the revocation stood at 5. With it moved to 2, 3 is refused and 1
  // still passes.
  EXPECT_THROW(registry.require_active_device(ACME, "laptop", 3), MembershipError);
  EXPECT_NO_THROW(registry.require_active_device(ACME, "laptop", 1));

  // Adding under the same id replaces the revoked device with an active one.
  registry.add_device(ACME, Device{"laptop", "pk2", std::nullopt});
  // Position 99 lies beyond both earlier revocations, so success shows that neither carried over
  // to the new device.
  const Device& fresh = registry.require_active_device(ACME, "laptop", 99);
  EXPECT_EQ(fresh.public_key, "pk2");
  // Devices are keyed by their id, so the second laptop took the place of the first and the count
  // stays at one.
  EXPECT_EQ(registry.get(ACME).devices.size(), 1u);
}

TEST(MemberRegistry, RefusalLeavesRegistryUnchanged) {
  MemberRegistry registry({make(ACME)});
  registry.add_device(ACME, Device{"laptop", "pk1", std::nullopt});
  EXPECT_THROW(registry.revoke_device(ACME, "phone", 1), MembershipError);
  EXPECT_THROW(registry.add_device(BETA, Device{"x", "y", std::nullopt}), MembershipError);
  // The failed add must not have created BETA as a member, nor the failed revocation a "phone"
  // entry, and the existing laptop must still be active.
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.get(ACME).devices.size(), 1u);
  EXPECT_FALSE(registry.get(ACME).devices.at("laptop").revoked_at_seq.has_value());
}

}  // namespace
}  // namespace zeledge
