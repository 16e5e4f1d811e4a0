/*
 * Turns one submitted form, given as a path and text fields, into a call on the hackathon client
 * and a message for the user. run_hackathon_action picks the operation by path and hands the four
 * dispute paths to dispute_action, which builds a DisputeDesk from the client for that one call. A
 * HackathonError from either route becomes a refused result carrying its code; other exceptions
 * pass to the caller.
 */
#include "kavzeledge/hackathon_actions.h"

#include <charconv>
#include <optional>

#include "kavzeledge/dispute_desk.h"

namespace kavzeledge {

namespace {

using zeledge::Json;
using Outcome = HackathonActionResult::Outcome;

// An absent field reads as empty, leaving the refusal to the operation: without deal_id, confirm
// answers DEAL_ID_INVALID.
std::string field(const FormFields& form, const char* name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// A whole number, empty counting 0; nothing for anything else.
std::optional<std::int64_t> revision_of(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  std::int64_t value = 0;
  // from_chars skips no white space and takes no plus sign, and the end test refuses leftovers:
  // "12" gives 12, while " 12", "+12" and "12x" give nothing. A number too large for 64 bits sets
  // error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string text_at(const Json& object, const char* name) {
  // Must precede the lookup, because operator[] on a const object is undefined for a missing name.
  // Values other than texts appear as JSON, so 7 gives "7"; null gives an empty text.
  if (!object.is_object() || !object.contains(name)) {
    return "";
  }
  const Json& v = object[name];
  return v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
}

HackathonActionResult done(std::string message) {
  return {Outcome::done, std::move(message)};
}

HackathonActionResult refused(const std::string& code) {
  return {Outcome::refused, ACTION_REFUSED_PREFIX + code};
}

HackathonActionResult dispute_action(const std::shared_ptr<HackathonClient>& client, const std::string& path,
                                     const FormFields& form, const RailVerifiers& verifiers) {
  // Parsed before the desk is made, so a malformed number ends as invalid with no operation
  // started. Only the two paths that set it dereference it.
  std::optional<std::int64_t> revision;
  if (path == "/hackathon/hand-in" || path == "/hackathon/refuse") {
    revision = revision_of(field(form, "revision"));
    if (!revision) {
      return {Outcome::invalid, ""};
    }
  }
  auto desk = DisputeDesk::from_client(client, verifiers);
  if (!desk) {
    return refused(CHAMBER_NOT_CONFIGURED);
  }
  if (path == "/hackathon/dispute") {
    Json answer = desk->file(field(form, "deal_id"), field(form, "claim"));
    return done("Dispute opened: " + text_at(answer, "case_id") +
                ". The Vudarir now asks the other party for its record.");
  }
  if (path == "/hackathon/hand-in") {
    desk->hand_in(field(form, "case_id"), *revision, field(form, "deal_id"), field(form, "statement"));
    return done("Your record of the deal is handed in to the Vudarir.");
  }
  if (path == "/hackathon/refuse") {
    desk->refuse(field(form, "case_id"), *revision, field(form, "reason"));
    return done("Your refusal is recorded by the Vudarir as a refusal.");
  }
  // Reached by whatever path matched nothing above, so the caller must pass only the four dispute
  // paths.
  Json check = desk->decision(field(form, "case_id"));
  // A missing flag defaults to null, which does not equal true, so anything but a literal true
  // reads as not verified.
  return done(
      "Decision checked on this laptop: " + text_at(check, "review") +
      (check.value("rail_verified_here", Json()) == true ? " · rail verified here" : " · rail not verified here"));
}

}  // namespace

HackathonActionResult run_hackathon_action(const std::shared_ptr<HackathonClient>& client, const std::string& path,
                                           const FormFields& form, const RailVerifiers& verifiers) {
  try {
    if (path == "/hackathon/activate") {
      client->activate(field(form, "code"), field(form, "device_name"));
      return done("This edge is activated.");
    }
    if (path == "/hackathon/create") {
      Json offer = client->create_offer(field(form, "description"), field(form, "amount"), field(form, "currency"));
      return done("Deal created. Give join code " + text_at(offer, "join_code") + " to the second laptop.");
    }
    if (path == "/hackathon/join") {
      client->join_offer(field(form, "join_code"));
      return done("Joined. Both laptops must now confirm the exact deal.");
    }
    if (path == "/hackathon/confirm") {
      // The digest comes from the form, so confirm can compare the fetched proposal with the one
      // the form named.
      client->confirm(field(form, "deal_id"), field(form, "proposal_sha256"));
      return done("Your signature is recorded. Refresh until the second signature and rail receipt arrive.");
    }
    // A new dispute path needs an entry here and its own branch in dispute_action, or it would be
    // handled as a decision.
    if (path == "/hackathon/dispute" || path == "/hackathon/hand-in" || path == "/hackathon/refuse" ||
        path == "/hackathon/decision") {
      return dispute_action(client, path, form, verifiers);
    }
    return refused(UNKNOWN_ACTION);
  } catch (const HackathonError& e) {
    return refused(e.code());
  }
}

}  // namespace kavzeledge
