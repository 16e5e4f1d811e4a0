// The MCP tool surface of one edge: a manifest of five read-only tools and a
// dispatcher that runs a call against the edge it was built for. It withholds
// figures and document references from record listings and names what it
// withholds; only "edge_disclose" hands over one record with its proof. It
// knows no transport. It holds no state beyond its edge and takes no lock;
// calls may come from several threads (the book serialises its reads).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/edge.h"
#include "zeledge/json.h"

namespace zeledge {
namespace mcp {

// Record members that listings leave out, in the order "withheld" names them.
inline constexpr std::array<std::string_view, 4> WITHHELD = {"amount", "currency", "own_doc_ref", "lines"};

inline constexpr const char* DISCLOSE_NOTE =
    "A disclosure is a DELIBERATE hand-over of one document with its proof. Unlike edge_records this does "
    "carry content \xe2\x80\x94 that is what it is for \xe2\x80\x94 so calling it is a disclosure decision, "
    "not a read.";

// A record as listings show it: withheld members removed, "line_count" when
// it had lines, then "withheld" naming what it had of WITHHELD.
Json withhold(const Json& record);

class EdgeMCPServer {
 public:
  // Bound to one edge for its lifetime; the edge must outlive the server.
  explicit EdgeMCPServer(EdgeView& edge);

  // A fresh copy of the five tool descriptors, in manifest order.
  Json tool_manifest() const;
  Json list_tools() const;

  // Runs one tool and returns {"isError", "content"}: the tool's value, or
  // "Kind: message" text for an unknown tool, a bad argument or any refusal
  // of the edge. Never throws; a failing call changes nothing.
  // No arguments, null and an empty object are the same.
  Json call(std::string_view name) const noexcept;
  Json call(std::string_view name, const Json& arguments) const noexcept;

  EdgeView& edge() const { return edge_; }

 private:
  Json dispatch(std::string_view name, const Json* arguments) const noexcept;
  Json run(std::string_view name, const Json& arguments) const;
  Json edge_status(const Json& arguments) const;
  Json edge_relations(const Json& arguments) const;
  Json edge_records(const Json& arguments) const;
  Json edge_review(const Json& arguments) const;
  Json edge_disclose(const Json& arguments) const;

  EdgeView& edge_;
};

}  // namespace mcp
}  // namespace zeledge
