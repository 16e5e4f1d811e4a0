/*
 * Builds the owner's hackathon page as one HTML string from the edge's status, its deals and,
 * where a dispute desk can be formed, the open requests and disputes. hackathon_page reads the
 * status first and stops early on an error or an edge not yet activated; otherwise it gathers the
 * data and hands each record to a small function that returns its fragment, and frame adds the
 * page shell. Values are escaped where they enter a fragment, so fragments are joined as they are
 * and must not be escaped again. The buttons post forms to paths under "/hackathon/".
 */
#include "kavzeledge/hackathon_screen.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "kavzeledge/dispute_desk.h"
#include "platform/web.h"

namespace kavzeledge {

namespace {

using zeledge::Json;
namespace fs = std::filesystem;

// Sent inside the page itself, so the screen needs no second request for its looks.
constexpr const char* STYLE = R"(<style>
body{margin:0;background:#10201e;color:#eef5f0;font:17px/1.55 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif}
main{max-width:820px;margin:0 auto;padding:24px 18px 48px}
a{color:#acf1c5}
h1{font-size:28px;margin:12px 0 6px}
h2{font-size:20px;margin:0 0 10px}
h3{font-size:18px;margin:0 0 8px}
section{background:#1b302b;border-radius:14px;padding:18px 20px;margin:18px 0}
article{background:#254038;border-radius:14px;padding:14px 16px;margin:12px 0}
label{display:block;margin:10px 0 4px}
input,textarea{box-sizing:border-box;width:100%;padding:9px 10px;border-radius:8px;border:1px solid #3c5d53;background:#10201e;color:#eef5f0;font:inherit}
textarea{min-height:96px}
button{margin-top:12px;background:#acf1c5;color:#10201e;font:inherit;font-weight:bold;border:0;border-radius:10px;padding:9px 16px;cursor:pointer}
blockquote{margin:8px 0;padding:4px 12px;border-left:3px solid #acf1c5}
.message{border:2px solid #acf1c5;border-radius:14px;padding:12px 16px;margin:18px 0}
code,.wrap{overflow-wrap:anywhere;word-break:break-all}
.quiet{opacity:.8}
</style>)";

// For text and quoted attribute values alike. Apply it exactly once: hidden and frame's message do
// it themselves and take raw text.
std::string e(const std::string& text) {
  return platform::web::html_escape(text);
}

// Strings come back without JSON quotes, null as an empty text, and anything else as its JSON: the
// number 2 gives "2". The result is not escaped yet.
std::string text_of(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_null()) {
    return "";
  }
  return value.dump();
}

// A missing field and a value that is no object both give an empty text, so a card can be drawn
// from an incomplete record. It uses find because operator[] on a const object requires the key to
// exist.
std::string text_at(const Json& object, const char* name) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(name);
  return it == object.end() ? "" : text_of(*it);
}

std::string hidden(const char* name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + e(value) + "\">";
}

// The message is plain text and is escaped here; the body is taken as finished HTML, so its values
// must be escaped already. An empty message leaves out the box.
std::string frame(const std::string& message, const std::string& body) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Live hackathon handshake · KAV Studio</title>";
  out += STYLE;
  out += "</head><body><main><p><a href=\"/\">&larr; Studio</a></p><h1>Live two-edge handshake</h1>";
  out +=
      "<p>One deal exists only after two activated laptops sign the same proposal. The completed commitment is then "
      "submitted to the evidence rail.</p>";
  if (!message.empty()) {
    out += "<div class=\"message\" role=\"status\">" + e(message) + "</div>";
  }
  out += body;
  out += "</main></body></html>";
  return out;
}

// The form's field names are what the activate action receives, so renaming one here means
// changing it there too.
std::string activation_form() {
  return "<section><h2>Activate this edge</h2><p>Use the one-time code issued by the Vudarir. The device key is "
         "created here and never leaves this laptop.</p>"
         "<form method=\"post\" action=\"/hackathon/activate\">"
         "<label for=\"code\">Activation code</label>"
         "<input id=\"code\" name=\"code\" required autocomplete=\"one-time-code\">"
         "<label for=\"device_name\">Device name</label>"
         "<input id=\"device_name\" name=\"device_name\" required maxlength=\"80\" "
         "placeholder=\"e.g. Maria&#x27;s work laptop\">"
         "<button type=\"submit\">Activate edge</button></form></section>";
}

// Draws one deal with at most one form: confirming comes first, and a dispute is offered only when
// there is a desk and the rail status is WITNESSED.
std::string deal_card(const Json& deal, bool with_desk) {
  // The empty fallback makes this a copy, kept alive by the reference until the function ends.
  // Without a proposal it is null, and the tests below then skip the amount and the confirm form.
  const Json& proposal = deal.is_object() && deal.contains("proposal") ? deal["proposal"] : Json();
  const Json terms = proposal.is_object() ? proposal.value("terms", Json()) : Json();
  std::string out = "<article><h3>";
  std::string description = text_at(terms, "description");
  out += proposal.is_object() && !description.empty() ? e(description) : std::string("Deal");
  out += "</h3>";
  if (proposal.is_object()) {
    out += "<p><b>" + e(text_at(terms, "amount")) + " " + e(text_at(terms, "currency")) + "</b></p>";
  }
  std::vector<std::string> parties;
  if (proposal.is_object() && proposal.contains("parties") && proposal["parties"].is_array()) {
    for (const auto& p : proposal["parties"]) {
      parties.push_back(text_of(p));
    }
  }
  // Joined first and escaped as a whole further down, which works because the separator holds no
  // markup: "a" and "b" give "a · b".
  std::string joined;
  for (const auto& p : parties) {
    joined += (joined.empty() ? "" : " · ") + p;
  }
  out += "<p>Status: <b>" + e(text_at(deal, "status")) + "</b> · confirmations: " + e(text_at(deal, "signatures")) +
         "/2 · parties: " + (parties.empty() ? std::string("waiting for second edge") : e(joined)) + "</p>";
  std::string join_code = text_at(deal, "join_code");
  if (!join_code.empty()) {
    out += "<p>Join code: <code>" + e(join_code) + "</code></p>";
  }
  // Empty until the deal has a rail status; the whole line is then left out, along with the
  // admission number.
  std::string rail = text_at(deal, "rail_status");
  if (!rail.empty()) {
    out += "<p>Rail: " + e(rail);
    std::string admission = text_at(deal, "admission_seq");
    if (!admission.empty()) {
      out += " · admission " + e(admission);
    }
    out += "</p>";
  }
  std::string deal_id = text_at(deal, "deal_id");
  if (deal.is_object() && deal.value("can_confirm", false) == true && proposal.is_object()) {
    // The digest of the proposal shown here: confirmation signs only that.
    out += "<form method=\"post\" action=\"/hackathon/confirm\">" + hidden("deal_id", deal_id) +
           hidden("proposal_sha256", proposal_sha256(proposal)) +
           "<button type=\"submit\">Confirm this exact deal</button></form>";
  } else if (with_desk && rail == "WITNESSED") {
    // The deal id is part of the element id, so that each label finds its own text area when the
    // page shows several deals.
    out += "<form method=\"post\" action=\"/hackathon/dispute\">" + hidden("deal_id", deal_id) + "<label for=\"claim-" +
           e(deal_id) + "\">What went wrong with this deal?</label><textarea id=\"claim-" + e(deal_id) +
           "\" name=\"claim\" required maxlength=\"12000\"></textarea>"
           "<button type=\"submit\">Open a dispute at the Vudarir</button></form>";
  }
  out += "</article>";
  return out;
}

// The names a hand-in would send: the regular files not starting with ".".
std::string document_names(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code, a folder that is missing or cannot be opened gives no entries instead of
  // an exception, and so reads as empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code kind;
    // symlink_status does not follow links, so a link is left out even when it points at a regular
    // file.
    if (!name.empty() && name.front() != '.' && fs::is_regular_file(fs::symlink_status(entry.path(), kind))) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified; sorting keeps the list the same from one page load to the
  // next.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    return "<i>the folder is empty</i>";
  }
  std::string out;
  for (const auto& n : names) {
    out += (out.empty() ? "" : ", ") + e(n);
  }
  return out;
}

// One open request with its two possible answers, handing in or refusing, each as a form of its
// own.
std::string request_article(DisputeDesk& desk, const Json& request) {
  std::string case_id = text_at(request, "case_id");
  std::string deal_id = text_at(request, "deal_id");
  std::string out = "<article><h3>Documentation requested · " + e(case_id) + "</h3>";
  out += "<p>Deal <code>" + e(deal_id) + "</code> · opened by <b>" + e(text_at(request, "filed_by")) + "</b></p>";
  out += "<blockquote>" + e(text_at(request, "claim")) + "</blockquote>";
  out += "<p><b>The Vudarir asks:</b> " + e(text_at(request, "requested")) + "</p>";
  // The id is used to form a folder path, so the folder is looked up and shown only for a plain
  // id. The forms below appear either way.
  if (is_plain_id(deal_id)) {
    std::string folder = desk.document_folder(deal_id);
    out += "<p>Put the documents in <code>" + e(folder) +
           "</code>. They go with your answer: " + document_names(folder) + "</p>";
  }
  // Both forms carry the same three values, so either answer names the case and the revision that
  // was on screen. The revision travels as text: 3 is sent as "3".
  std::string fields =
      hidden("case_id", case_id) + hidden("revision", text_at(request, "revision")) + hidden("deal_id", deal_id);
  out += "<form method=\"post\" action=\"/hackathon/hand-in\">" + fields +
         "<label>Your statement (optional)<textarea name=\"statement\" maxlength=\"12000\"></textarea></label>"
         "<button type=\"submit\">Hand in my record and these documents</button></form>";
  out += "<form method=\"post\" action=\"/hackathon/refuse\">" + fields +
         "<label>Reason for refusing<input name=\"reason\" required maxlength=\"2000\"></label>"
         "<button type=\"submit\">Refuse to hand in</button></form>";
  out += "<p class=\"quiet\">A refusal is recorded as a refusal. Not answering is recorded as no answer.</p>";
  out += "</article>";
  return out;
}

// Shows one dispute of this edge. The button stays even when a checked decision is shown, so the
// decision can be fetched again.
std::string case_article(const Json& row) {
  std::string case_id = text_at(row, "case_id");
  std::string out = "<article><h3>Dispute " + e(case_id) + "</h3>";
  out += "<p>Deal <code>" + e(text_at(row, "deal_id")) + "</code></p>";
  out += "<blockquote>" + e(text_at(row, "claim")) + "</blockquote>";
  const Json& decision = row.is_object() && row.contains("decision") ? row["decision"] : Json();
  // A decision without a check object is not shown at all, so the page reports only decisions that
  // have a check result.
  if (decision.is_object() && decision.contains("check") && decision["check"].is_object()) {
    const Json& check = decision["check"];
    std::string signers;
    if (check.contains("signers") && check["signers"].is_array()) {
      for (const auto& s : check["signers"]) {
        signers += (signers.empty() ? "" : ", ") + text_of(s);
      }
    }
    out += "<p>Decision checked on this laptop: <b>" + e(text_at(check, "review")) + "</b> · signed by " + e(signers) +
           " · rail ";
    // Only the JSON value true counts. A missing field, null, the text "true" or the number 1 all
    // read as not verified.
    out += check.value("rail_verified_here", Json()) == true
               ? std::string("<b>verified here</b>")
               : std::string("<b>not verified here</b> (no rail verifier installed)");
    out += "</p>";
  }
  out += "<form method=\"post\" action=\"/hackathon/decision\">" + hidden("case_id", case_id) +
         "<button type=\"submit\">Fetch and check the decision</button></form></article>";
  return out;
}

// No value means that the inbox could not be read, which is kept apart from an empty list of
// requests. In that case the list of own disputes is left out as well.
std::string dispute_sections(DisputeDesk& desk, const std::optional<Json>& requests) {
  if (!requests) {
    return "<section><h2>Vudarir</h2><p>The Vudarir is not reachable right now.</p></section>";
  }
  std::string out = "<section><h2>Vudarir requests</h2>";
  if (requests->empty()) {
    out += "<p>No open requests.</p>";
  }
  for (const auto& r : *requests) {
    out += request_article(desk, r);
  }
  out += "</section><section><h2>My disputes</h2>";
  Json cases = desk.cases();
  if (cases.empty()) {
    out += "<p>None.</p>";
  }
  for (const auto& c : cases) {
    out += case_article(c);
  }
  out += "</section>";
  return out;
}

}  // namespace

// The page is still returned when the deals or the inbox cannot be read; a failed part is replaced
// by a notice, and the rest stays usable.
std::string hackathon_page(const std::shared_ptr<HackathonClient>& client, const std::string& message) {
  Json status;
  try {
    status = client->status();
  } catch (const HackathonError& err) {
    // A message from the action just run takes precedence, so its outcome is not hidden by the
    // read error.
    return frame(message.empty() ? "This edge's hackathon state cannot be read: " + err.code() : message, "");
  }
  // An edge that is not activated gets only the activation form; neither the desk nor the deals
  // are asked for.
  if (status.value("activated", false) != true) {
    return frame(message, activation_form());
  }
  std::string shown_message = message;
  // May be null, in which case the dispute parts are left out and deal_card offers no dispute
  // form.
  auto desk = DisputeDesk::from_client(client);
  // The Vudarir's inbox is read beside the coordinator's deals: a page waits
  // for the slower of the two, never for both one after the other.
  std::future<std::optional<Json>> inbox;
  if (desk) {
    // The async policy starts a thread now; the default one could put the work off until get. The
    // lambda holds desk by reference, which is sound because inbox is declared later and so
    // destroyed first, and the destructor of such a future waits for the thread.
    inbox = std::async(std::launch::async, [&desk]() -> std::optional<Json> {
      try {
        return desk->inbox();
      } catch (const std::exception&) {
        // Turned into "no value" here, since get would otherwise throw the exception again and
        // lose the whole page.
        return std::nullopt;
      }
    });
  }
  Json deals;
  bool deals_read = true;
  try {
    deals = client->deals();
  } catch (const std::exception&) {
    deals_read = false;
    // An action's own message is kept; the notice about the unreachable coordinator fills the box
    // only when it is empty.
    if (shown_message.empty()) {
      shown_message = HACKATHON_UNREACHABLE_MESSAGE;
    }
  }

  std::string member = text_at(status, "member_id");
  std::string name = text_at(status, "display_name");
  // Falls back to the member id when there is no display name.
  std::string body = "<section><h2>Activated edge</h2><p><b>" + e(name.empty() ? member : name) + "</b> <code>" +
                     e(member) + "</code></p></section>";
  body +=
      "<section><h2>Start a deal</h2><p>Create the exact commercial terms. The second laptop joins with the code; "
      "both laptops then confirm the same content.</p>"
      "<form method=\"post\" action=\"/hackathon/create\">"
      "<label for=\"description\">What is being sold?</label>"
      "<input id=\"description\" name=\"description\" required maxlength=\"240\">"
      "<label for=\"amount\">Gross amount</label>"
      "<input id=\"amount\" name=\"amount\" required inputmode=\"decimal\" placeholder=\"20000.00\">"
      "<label for=\"currency\">Currency</label>"
      "<input id=\"currency\" name=\"currency\" required maxlength=\"3\" value=\"EUR\">"
      "<button type=\"submit\">Create deal</button></form></section>";
  body +=
      "<section><h2>Join a deal</h2><form method=\"post\" action=\"/hackathon/join\">"
      "<label for=\"join_code\">Join code</label>"
      "<input id=\"join_code\" name=\"join_code\" required maxlength=\"12\">"
      "<button type=\"submit\">Join deal</button></form></section>";
  body += "<section><h2>My deals</h2><p><a href=\"/hackathon\">Refresh status</a></p>";
  // After a failed read the list stays blank, so that "No deals yet." is said only when the
  // coordinator has answered.
  if (deals_read) {
    if (!deals.is_array() || deals.empty()) {
      body += "<p>No deals yet.</p>";
    } else {
      for (const auto& d : deals) {
        body += deal_card(d, desk != nullptr);
      }
    }
  }
  body += "</section>";
  if (desk) {
    // get waits for the inbox thread and may be called only once, as it empties the future.
    body += dispute_sections(*desk, inbox.get());
  }
  return frame(shown_message, body);
}

}  // namespace kavzeledge
