// The edges the faces serve: a book file read-only, or the demo edge of a
// simulated trade with one dispute.
#pragma once

#include <memory>
#include <string>

#include "zeledge/edge.h"
#include "zeledge/json.h"
#include "zeledge/testbed_network.h"

namespace zeledge {
namespace mcp {

inline constexpr const char* DEMO_CONTRACT = "HS-2026-001";
inline constexpr const char* DEMO_PERIOD = "2026-07";
inline constexpr const char* NEED_DEMO_OR_BOOK = "need --demo or --book";

// Two simulated companies after one trade with a partial delivery, both
// sealed: the buyer's edge is served, the seller's records of the relation
// are the counterparty hint, so a review shows a real disagreement at once.
struct DemoEdge {
  testbed::Network network;
  ZELedge* edge = nullptr;                           // the buyer's, owned by network
  std::shared_ptr<const Json> counterparty_records;  // an array
};
std::unique_ptr<DemoEdge> make_demo_edge();

// An edge a face serves, with what it was opened from.
struct ServedEdge {
  std::unique_ptr<DemoEdge> demo;  // set with --demo
  std::unique_ptr<EdgeView> book;  // set with --book
  EdgeView& view() const { return demo ? static_cast<EdgeView&>(*demo->edge) : *book; }
  std::shared_ptr<const Json> hint() const { return demo ? demo->counterparty_records : nullptr; }
};
// The demo edge, or the read-only view of book_path. Throws what opening
// the book throws (BookViewError, BookError).
ServedEdge open_served_edge(bool demo, const std::string& book_path);

}  // namespace mcp
}  // namespace zeledge
