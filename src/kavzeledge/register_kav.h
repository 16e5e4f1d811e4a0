// The client of the register-KAV read surface, an MCP service beside the
// register: the signing intents that await this member, and the register's
// programme pulse. It reads only what the tools' text content carries and
// guesses nothing; every transport failure propagates to the caller (the
// steward pass ignores it for one pass). Thread-safe when its transport is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "kavzeledge/http_mcp.h"
#include "kavzeledge/steward.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* MEMBER_ID_REQUIRED = "MEMBER_ID_REQUIRED";
// The tool answered with a result marked "isError": its refusal, not data.
inline constexpr const char* REGISTER_KAV_TOOL_REFUSED = "REGISTER_KAV_TOOL_REFUSED";

inline constexpr const char* PENDING_INTENTS_TOOL = "my_pending_intents";
inline constexpr const char* PROGRAM_PULSE_TOOL = "program_pulse";

class RegisterKavError : public zeledge::CodedError {
 public:
  explicit RegisterKavError(const std::string& code) : zeledge::CodedError(code, code) {}
  const char* kind() const noexcept override { return zeledge::kinds::REGISTER_KAV; }
};

class RegisterKavClient {
 public:
  // Throws RegisterKavError MEMBER_ID_REQUIRED for an empty member.
  RegisterKavClient(Transport transport, std::string member_id);

  // "my_pending_intents" for the member. Each text item whose text parses
  // as JSON gives its rows: the value's "intents" when it is an object, else
  // the value, when that is a list; object rows with a non-empty text
  // "intent_id" become intents, their deadline deadline_from "created_at".
  // A result marked "isError" throws REGISTER_KAV_TOOL_REFUSED.
  std::vector<PendingIntent> pending_intents() const;

  // The first text item of "program_pulse" that parses as a JSON object,
  // else an empty object.
  zeledge::Json program_pulse() const;

  const std::string& member_id() const { return member_id_; }

 private:
  zeledge::Json call(const char* tool, const zeledge::Json& arguments) const;

  Transport transport_;
  std::string member_id_;
};

}  // namespace kavzeledge
