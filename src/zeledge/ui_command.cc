#include "zeledge/ui_command.h"

#include <ostream>

#include "platform/signals.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/stdio.h"
#include "zeledge/ui_page.h"

namespace zeledge {
namespace ui {

int ui_command(bool demo, const std::string& book_path, int port, std::ostream& err) {
  if (!demo && book_path.empty()) {
    err << mcp::NEED_DEMO_OR_BOOK << "\n";
    return 2;
  }
  platform::block_interrupts();
  mcp::ServedEdge served;
  try {
    served = mcp::open_served_edge(demo, book_path);
  } catch (const Error& e) {
    err << "ui: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
  // The order of these locals matters: they are destroyed in reverse, so the server stops before
  // the tools its handler refers to are gone.
  mcp::EdgeMCPServer tools(served.view());
  PageServer server(std::make_shared<PageHandler>(tools, served.hint()), err);
  int bound;
  try {
    bound = server.start("127.0.0.1", port);
  } catch (const std::exception& e) {
    err << "ui: " << e.what() << "\n";
    return 1;
  }
  // Prints the port that start() returned, which need not be the one asked for.
  err << "ZELedgeX UI \xc2\xb7 http://127.0.0.1:" << bound << " \xc2\xb7 serving " << served.view().member_id()
      << " (local only, read-only)" << std::endl;
  platform::wait_for_interrupt();
  server.stop();
  return 0;
}

}  // namespace ui
}  // namespace zeledge
