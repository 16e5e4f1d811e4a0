// The Studio's hackathon actions: one form POST under "/hackathon/" calls
// the hackathon client or the dispute desk and gives the message the owner
// screen shows next. Form fields arrive as texts, empty when absent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kavzeledge/hackathon.h"
#include "kavzeledge/rail_proof.h"

namespace kavzeledge {

inline constexpr const char* ACTION_REFUSED_PREFIX = "Could not complete this action: ";
inline constexpr const char* UNKNOWN_ACTION = "UNKNOWN_ACTION";
inline constexpr const char* CHAMBER_NOT_CONFIGURED = "CHAMBER_NOT_CONFIGURED";

struct HackathonActionResult {
  enum class Outcome {
    done,     // 200, the screen with message
    refused,  // 400, the screen with ACTION_REFUSED_PREFIX + code in message
    invalid,  // 400, the request itself is malformed (a revision that is no whole number)
  };
  Outcome outcome = Outcome::done;
  std::string message;
};

using FormFields = std::map<std::string, std::string>;

// Runs the action of path ("/hackathon/activate", ...). Dispute actions form
// the desk from the client's directory, with the rail verifiers given.
HackathonActionResult run_hackathon_action(const std::shared_ptr<HackathonClient>& client, const std::string& path,
                                           const FormFields& form, const RailVerifiers& verifiers = {});

}  // namespace kavzeledge
