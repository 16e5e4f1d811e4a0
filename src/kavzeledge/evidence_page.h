// The evidence page: the owner's view of the rail edge (which AI actions of
// this Studio were archived, sent, found on the edge and confirmed) and the
// button that runs a refresh. One HTML document built as text, in the
// Studio's style, every value from settings, files or the edge escaped.
// Rendering changes nothing; it reads the edge's status once. As
// thread-safe as the rail edge it reads.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace kavzeledge {

class RailEdge;

inline constexpr const char* EVIDENCE_TITLE = "Evidence — Zerev Avediz";

// The complete page for edge (none: the not-connected page), with message
// (a refresh's one-line result) in bold when given.
std::string render_evidence(RailEdge* edge, const std::optional<std::string>& message = std::nullopt);

inline constexpr const char* NO_RAIL_EDGE = "no rail-edge.json in the data directory: no edge configured";

// The command line's rail-edge views, printed to out as JSON with sorted
// keys and one blank of indentation per level: "status" {"edge", "summary"},
// "refresh" the refresh result, "show" {"summary", "actions"}. Without a
// rail edge NO_RAIL_EDGE goes to err and the answer is 1; a rail edge error
// goes to err as its message, 1; an unknown verb 2. Otherwise 0.
int rail_edge_command(RailEdge* edge, const std::string& verb, std::ostream& out, std::ostream& err);

}  // namespace kavzeledge
