// The MCP server on the process's standard streams, so any MCP host can start
// an edge as a child process (the edges it serves: mcp/demo_edge.h).
// Standard output carries protocol lines only; diagnostics go to standard
// error. One server per process.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "zeledge/edge.h"
#include "zeledge/json.h"

namespace zeledge {
namespace mcp {

// Serves lines of in_fd, answers to out_fd (each written whole and
// followed by a line feed) until the input ends. A closed output never ends
// the process: the answer is dropped and reading stops.
void serve_stdio(EdgeView& edge, std::shared_ptr<const Json> counterparty_hint, int in_fd = 0, int out_fd = 1);

// The `zeledge mcp` command: exit status 0 when the input ended, 1 when the
// edge could not be opened, 2 without --demo or --book.
int mcp_command(bool demo, const std::string& book_path, std::ostream& err);

}  // namespace mcp
}  // namespace zeledge
