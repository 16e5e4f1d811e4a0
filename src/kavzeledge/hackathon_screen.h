// The owner's screen of the live two-edge handshake: activation, deals,
// confirmations, the Vudarir's requests and the owner's disputes. It only
// renders; every control is a form POST to a Studio route, after which the
// screen is rendered again with that action's message. Every shown value is
// escaped, attribute values too.
#pragma once

#include <memory>
#include <string>

#include "kavzeledge/hackathon.h"

namespace kavzeledge {

inline constexpr const char* HACKATHON_UNREACHABLE_MESSAGE = "The hackathon service is temporarily unreachable.";

// The complete HTML document for client, with message (empty: none) in a
// box of its own. The dispute sections appear when the client's directory
// forms a dispute desk.
std::string hackathon_page(const std::shared_ptr<HackathonClient>& client, const std::string& message = {});

}  // namespace kavzeledge
