// The decision window of a signing intent: it counts for a fixed number of
// hours from its creation. The register never expires an intent; the window
// is only shown, as a notice's deadline and in the Studio. Also the one rule
// for reading a field of an outside row "as text". Pure and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr int DECISION_WINDOW_HOURS = 24;

// The deadline of an intent created at created_at: an ISO date, or date and
// time ("Z", an offset, or none meaning UTC), plus the window, written in
// UTC as "YYYY-MM-DDTHH:MM:SS" with ".ffffff" only when the microseconds are
// not zero, and "Z". Empty or unreadable text gives the empty deadline,
// never a guessed one.
std::string deadline_from(std::string_view created_at);

// A field of an outside row as text: a string as it is, null (or an absent
// field) as the empty text, any other value as its JSON text.
std::string text_of(const zeledge::Json& value);
// The member name of object as text; empty when object is not an object or
// lacks it.
std::string text_field(const zeledge::Json& object, const char* name);

}  // namespace kavzeledge
