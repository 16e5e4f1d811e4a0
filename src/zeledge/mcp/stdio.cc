/*
 * Reads request lines from one descriptor, hands each to the handler built for the edge and writes
 * any answer to the other descriptor, all on the calling thread. The command in front of that loop
 * opens the edge, reports on the error stream what is being served, and returns 0 once the loop
 * ends.
 */
#include "zeledge/mcp/stdio.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <utility>

#include "platform/process.h"
#include "platform/stream.h"
#include "zeledge/mcp/book_view.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/rpc.h"

namespace zeledge {
namespace mcp {
void serve_stdio(EdgeView& edge, std::shared_ptr<const Json> counterparty_hint, int in_fd, int out_fd) {
  // With the signal ignored, writing to a closed pipe makes write_all fail instead of ending the
  // process, which lets the loop below return normally.
  platform::ignore_sigpipe();
  Handler handler = make_handler(edge, std::move(counterparty_hint));
  BoundedLineReader input(platform::fd_reader(in_fd), MAX_LINE_CHARS);
  bool output_open = true;
  std::string line;
  for (;;) {
    auto r = input.next(line);
    if (r == BoundedLineReader::Result::eof) {
      return;
    }
    if (r == BoundedLineReader::Result::too_long) {
      std::string note =
          "zeledge MCP: request line longer than " + std::to_string(MAX_LINE_CHARS) + " characters skipped\n";
      (void)platform::write_all(2, note);
      // The rest of the long line has to be consumed first, or its tail would be read as a new
      // request.
      if (!input.skip_line()) {
        return;
      }
      continue;
    }
    auto answer = handle_line(line, handler);
    // A line may yield no answer; then nothing is written, not even an empty line.
    if (answer) {
      answer->push_back('\n');
      output_open = platform::write_all(out_fd, *answer);
      if (!output_open) {
        // Nobody reads the answers any more; serving on would be work for no one.
        return;
      }
    }
  }
}

int mcp_command(bool demo, const std::string& book_path, std::ostream& err) {
  if (!demo && book_path.empty()) {
    err << NEED_DEMO_OR_BOOK << "\n";
    return 2;
  }
  // Declared outside the try block so that it outlives serve_stdio, which uses the view and hint
  // taken from it.
  ServedEdge served;
  try {
    served = open_served_edge(demo, book_path);
  } catch (const Error& e) {
    if (std::string_view(e.what()) == BOOK_VIEW_EMPTY) {
      err << BOOK_VIEW_EMPTY << "\n";
    } else {
      err << "zeledge MCP: " << e.kind() << ": " << e.what() << "\n";
    }
    return 1;
  } catch (const std::exception& e) {
    err << "zeledge MCP: " << e.what() << "\n";
    return 1;
  }
  EdgeView& edge = served.view();
  if (served.book) {
    err << "zeledge MCP: serving book of " << edge.member_id() << " \xc2\xb7 " << edge.book().height()
        << " records (read-only, no seals)" << std::endl;
  } else {
    err << "zeledge MCP: serving " << edge.member_id() << " \xc2\xb7 " << edge.book().height() << " records \xc2\xb7 "
        << edge.sealed().size() << " sealed period(s)" << std::endl;
  }
  serve_stdio(edge, served.hint(), 0, 1);
  return 0;
}

}  // namespace mcp
}  // namespace zeledge
