// The evidence page: the owner's view of the rail edge (which AI actions of
// this Studio were archived, sent, found on the edge and confirmed) and the
// button that runs a refresh. One HTML document built as text, in the
// Studio's style, every value from settings, files or the edge escaped.
// Rendering changes nothing; it reads the edge's status once. As
// thread-safe as the rail edge it reads.
#pragma once

#include <optional>
#include <string>

namespace kavzeledge {

class RailEdge;

inline constexpr const char* EVIDENCE_TITLE = "Evidence — Zerev Avediz";

// The complete page for edge (none: the not-connected page), with message
// (a refresh's one-line result) in bold when given.
std::string render_evidence(RailEdge* edge, const std::optional<std::string>& message = std::nullopt);

}  // namespace kavzeledge
