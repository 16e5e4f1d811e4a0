/*
 * Turns what the rail edge reports about AI actions into an HTML page, or into JSON for the
 * command line. The page path runs from render_evidence into card, which reads the summary and the
 * actions first and asks for the edge's status only once both were read. The small readers answer
 * a missing field with empty text or 0 instead of throwing, so a sparse row still gets its table
 * line. Escaping happens where a value enters the HTML: text, or_dash, utc_seconds and period_cell
 * return raw text, while count_of, status_value and edge_line return finished HTML that must not
 * be escaped again.
 */
#include "kavzeledge/evidence_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <ostream>

#include "kavzeledge/rail_edge.h"
#include "kavzeledge/studio_pages.h"
#include "platform/utc_time.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

constexpr const char* DASH = "—";
// 9999-12-31 23:59:59: later instants have no calendar text here.
constexpr std::uint64_t LAST_SECOND = 253402300799ULL;

std::string text(const Json& row, const char* key) {
  if (!row.is_object()) {
    return {};
  }
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) {
    return {};
  }
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Answers 0 for whatever is not a positive integer, including a negative number, a fraction or
// digits held in a string. Callers therefore read 0 as "nothing to show".
std::uint64_t number(const Json& row, const char* key) {
  if (!row.is_object()) {
    return 0;
  }
  auto it = row.find(key);
  if (it == row.end()) {
    return 0;
  }
  // Unsigned goes first because is_number_integer is true for unsigned values too, and one above
  // the int64 maximum would not survive the signed read below.
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// "2026-10-12 14:03:07Z", or the dash for zero.
std::string utc_seconds(std::uint64_t seconds) {
  if (seconds == 0) {
    return DASH;
  }
  // Past the calendar limit the plain count is shown: 253402300800 appears as those digits and
  // never reaches format_utc.
  if (seconds > LAST_SECOND) {
    return std::to_string(seconds);
  }
  std::string t = platform::format_utc(platform::UtcTime(std::chrono::seconds(seconds)));
  std::replace(t.begin(), t.end(), 'T', ' ');
  return t;
}

std::string or_dash(const std::string& value) {
  return value.empty() ? DASH : value;
}

// A count missing from the summary reads as 0, whereas status_value shows "?" because a figure the
// edge did not report is unknown, not zero.
std::string count_of(const Json& summary, const char* key) {
  return _e(text(summary, key).empty() ? "0" : text(summary, key));
}

std::string status_value(const Json& status, const char* key) {
  std::string v = text(status, key);
  return _e(v.empty() ? "?" : v);
}

// A status that is not an object, or has no "reachable" field, counts as not reachable.
std::string edge_line(const Json& status) {
  if (status.is_object() && status.value("reachable", false)) {
    return "edge reachable · records <b>" + status_value(status, "records") + "</b> · offered " +
           status_value(status, "offered") + " · FINAL periods " + status_value(status, "tracker_final");
  }
  return "edge not reachable now (" + _e(text(status, "error")) + ")";
}

// Picks the most telling fact about a row: the confirmation if there is one, else the confirmation
// status, else the send error, else the dash. The caller escapes the result.
std::string period_cell(const Json& row) {
  // The contains test must stay first: operator[] on a const Json requires the key to exist.
  if (row.contains("confirmation") && row["confirmation"].is_object()) {
    const Json& c = row["confirmation"];
    return utc_seconds(number(c, "period_start")) + " · cell gen " + text(c, "cell_generation") + " · seal " +
           text(c, "seal_id").substr(0, 12) + "…";
  }
  for (const char* key : {"confirm_status", "send_error"}) {
    if (!text(row, key).empty()) {
      return text(row, key);
    }
  }
  return DASH;
}

std::string header_row(std::initializer_list<const char*> names) {
  std::string out = "<thead><tr>";
  for (const char* name : names) {
    out += "<th>" + _e(name) + "</th>";
  }
  return out + "</tr></thead>";
}

// Sorts pointers, so the rows are not copied; they point into actions, which must stay unchanged
// until the table is built.
std::string actions_table(const Json& actions) {
  std::vector<const Json*> rows;
  for (const Json& row : actions) {
    rows.push_back(&row);
  }
  // Newest first. Rows without a usable local_seq count as 0 and sink to the end, and the stable
  // sort keeps equal ones in their given order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json* a, const Json* b) { return number(*a, "local_seq") > number(*b, "local_seq"); });
  std::string out = "<table>" +
                    header_row({"#", "Asked (UTC)", "Agent", "Module", "Commitment", "State", "Edge seq",
                                "Period / seal (as reported by the edge)"}) +
                    "<tbody>\n";
  for (const Json* r : rows) {
    const Json& row = *r;
    std::string state = text(row, "state");
    // The label is added to the copy shown, so the page does not pass the edge's report off as its
    // own check of the signatures.
    if (state == "CONFIRMED") {
      state += " (not verified here)";
    }
    // asked_at_ns is in nanoseconds and utc_seconds takes seconds, so 1760000000999999999 becomes
    // 1760000000. A missing time stays 0 and shows as the dash.
    out += "<tr><td>" + _e(text(row, "local_seq")) + "</td><td>" +
           _e(utc_seconds(number(row, "asked_at_ns") / 1000000000ULL)) + "</td><td>" + _e(text(row, "agent")) +
           "</td><td>" + _e(or_dash(text(row, "module"))) + "</td><td><code>" +
           _e(text(row, "commitment").substr(0, 16)) + "</code></td><td>" + _e(state) + "</td><td>" +
           _e(or_dash(text(row, "edge_seq"))) + "</td><td>" + _e(period_cell(row)) + "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

std::string card(const std::optional<std::string>& message, RailEdge* edge) {
  if (edge == nullptr) {
    return "<p class=\"quiet\">Not connected to an edge: no <code>rail-edge.json</code> in the data directory. "
           "Answers are not recorded and nothing is sent.</p>";
  }
  Json summary;
  Json actions;
  // Both reads finish before any page text is built, so a RailEdgeError yields the notice alone
  // and never a half-filled card.
  try {
    summary = edge->summary();
    actions = edge->actions();
  } catch (const RailEdgeError& e) {
    return "<p><b>The evidence files need attention: " + _e(e.what()) +
           "</b></p>\n<p class=\"quiet\">Nothing is hidden and nothing was changed: a complete row that does not "
           "parse is corruption, and the page refuses to guess around it.</p>";
  }
  // Read once and kept, so the figures in edge_line all come from the same answer.
  const Json status = edge->status();
  std::string out;
  if (message) {
    out += "<p><b>" + _e(*message) + "</b></p>\n";
  }
  out += "<p>Provider <code>" + _e(text(summary, "provider")) + "</code> · intake <code>" +
         _e(text(summary, "intake_url")) + "</code> · read plane <code>" + _e(text(summary, "read_plane")) +
         "</code> · " + edge_line(status) + "</p>\n";
  out += "<p>Actions <b>" + count_of(summary, "actions") + "</b> · recorded " + count_of(summary, "RECORDED");
  // The note about held actions appears only for a positive count, so a summary without "held"
  // simply leaves it out.
  if (number(summary, "held") > 0) {
    out += " (awaiting a matching edge record: " + count_of(summary, "held") + ")";
  }
  out += " · sent " + count_of(summary, "SENT") + " · on edge " + count_of(summary, "ON_EDGE") +
         " · confirmed by the edge <b>" + count_of(summary, "CONFIRMED") + "</b></p>\n";
  out +=
      "<form method=\"post\" action=\"/evidence/refresh\"><button class=\"btn\" type=\"submit\">Refresh from the "
      "edge</button> <span class=\"quiet\">matches existing records, sends eligible actions, then fetches "
      "confirmations</span></form>\n";
  out +=
      "<p class=\"quiet\">If a send outcome is uncertain, Refresh keeps looking for its edge record and does not "
      "send it again. A completed scan alone does not prove absence. If no match arrives, operator review is "
      "needed.</p>\n";
  if (actions.is_array() && !actions.empty()) {
    out += actions_table(actions);
  } else {
    out += "<p class=\"quiet\">No AI action recorded yet. Ask an agent on the studio page.</p>\n";
  }
  out +=
      "<p class=\"quiet\">RECORDED = archived here with its commitment · SENT = the edge's intake took it · "
      "ON_EDGE = the edge's book shows the record with the commitment inside · CONFIRMED = the edge reported FINAL "
      "and handed back its N8CF1 confirmation; its structure is read here, its signatures are verified by the "
      "offline verifier with the rail's pinned keys (VERIFIED_STRICT in the dossier), not by this page. The 32-byte "
      "commitment goes into the edge; the rail receives the edge's period commitment. The intake payload never "
      "carries the question or the answer; the archive with them stays on this machine. A confirmation proves "
      "inclusion, not the quality of an answer.</p>";
  return out;
}

}  // namespace

// card covers the cases of no edge and unreadable evidence files with text of its own, so these
// too come out as a complete page with the links back.
std::string render_evidence(RailEdge* edge, const std::optional<std::string>& message) {
  std::string body =
      "<main class=\"wrap\">\n<div><a class=\"back\" href=\"/\">&larr; back to the studio</a> · <a "
      "href=\"/partner-guide\">Partner setup and first test</a></div>\n<h1 class=\"page\">Evidence · this Studio's "
      "AI actions on the rail</h1>\n<div class=\"card\">\n";
  body += card(message, edge);
  body += "\n</div>\n</main>";
  return page_frame(EVIDENCE_TITLE, body);
}

int rail_edge_command(RailEdge* edge, const std::string& verb, std::ostream& out, std::ostream& err) {
  if (edge == nullptr) {
    err << NO_RAIL_EDGE << "\n";
    return 1;
  }
  // The view is filled in before anything is written to out, so a RailEdgeError or an unknown verb
  // leaves out empty and a reader of the JSON never gets a fragment.
  Json view;
  try {
    if (verb == "status") {
      view = Json{{"edge", edge->status()}, {"summary", edge->summary()}};
    } else if (verb == "refresh") {
      view = edge->refresh();
    } else if (verb == "show") {
      view = Json{{"summary", edge->summary()}, {"actions", edge->actions()}};
    } else {
      err << "rail-edge takes one of status, refresh, show\n";
      return 2;
    }
  } catch (const RailEdgeError& e) {
    err << e.what() << "\n";
    return 1;
  }
  zeledge::DumpOptions options;
  options.sort_keys = true;
  options.indent = 1;
  out << zeledge::dumps(view, options) << "\n";
  return 0;
}

}  // namespace kavzeledge
