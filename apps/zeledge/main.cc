// The `zeledge` program: the edge's user tools, one subcommand each.
#include <CLI/CLI.hpp>
#include <iostream>

#include <cstdlib>
#include <string>
#include <vector>

#include "zeledge/cli.h"
#include "zeledge/mcp/agents/runner.h"
#include "zeledge/mcp/stdio.h"
#include "zeledge/serve.h"
#include "zeledge/testbed_network.h"
#include "zeledge/ui_command.h"

// Maps each subcommand to one library function and returns that function's result. Options are
// bound to locals of main, and app.parse fills and checks them before it calls the chosen
// subcommand's callback, which stores the result in status. Because the callbacks hold references
// to those locals, the locals must be declared in main itself and outlive the parse. A new
// subcommand needs its callback to assign status, or the program reports 0 whatever happened.
int main(int argc, char** argv) {
  CLI::App app{"zeledge: the local edge of a member company", "zeledge"};
  app.require_subcommand(1);
  int status = 0;

  app.add_subcommand("canon", "write the canonical bytes of one JSON value read on standard input")->callback([&] {
    status = zeledge::cli::canon(std::cin, std::cout, std::cerr);
  });
  app.add_subcommand("record-hash", "validate a grammar record from standard input and print its hashes")
      ->callback([&] { status = zeledge::cli::record_hash(std::cin, std::cout, std::cerr); });

  std::string fault = "none";
  int companies = 2;
  auto* demo = app.add_subcommand("demo", "run one trade between simulated companies and show what the edges saw");
  // A fault name outside testbed::FAULTS is a parse error, so the demo does not start. CLI11
  // applies the check to values given on the command line, not to the initial "none".
  demo->add_option("--fault", fault, "the fault to inject")
      ->check(
          CLI::IsMember(std::vector<std::string>(zeledge::testbed::FAULTS.begin(), zeledge::testbed::FAULTS.end())));
  // The count itself is judged by the demo, which says why it refuses one.
  demo->add_option("--companies", companies, "how many simulated companies (at least 2)");
  demo->callback([&] { status = zeledge::cli::demo(fault, companies, std::cout, std::cerr); });

  zeledge::cli::BindDeviceArgs bind;
  // The environment is read before parsing, which gives the order: --chamber-url first, then
  // ZELEDGE_CHAMBER_URL, then the local address. A variable that is set but empty counts as set
  // and yields an empty URL as the default.
  bind.chamber_url = std::getenv("ZELEDGE_CHAMBER_URL") ? std::getenv("ZELEDGE_CHAMBER_URL") : "http://127.0.0.1:8700";
  auto* bind_cmd = app.add_subcommand("bind-device", "bind this device's key to a member at the Vudarir");
  bind_cmd->add_option("--data", bind.data_dir, "the data directory holding the device key")->required();
  // Must follow the assignment above, since the help text records the value held now; it thus
  // shows the URL taken from the environment when there is one.
  bind_cmd->add_option("--chamber-url", bind.chamber_url, "the Vudarir service's base URL")->capture_default_str();
  bind_cmd->add_option("--member-id", bind.member_id)->required();
  bind_cmd->add_option("--edge-id", bind.edge_id)->required();
  bind_cmd->add_option("--install-version", bind.install_version)->required();
  bind_cmd->add_option("--install-hash", bind.install_hash)->required();
  bind_cmd->add_option("--capability", bind.capabilities, "a further capability (may be repeated)");
  bind_cmd->callback([&] { status = zeledge::cli::bind_device(bind, std::cout, std::cerr); });

  // Offline checks of a book, its seals and a disclosure.
  zeledge::cli::VerifyArgs verify_args;
  // The parser requires none of these inputs. A bare "verify" therefore passes parsing and reaches
  // cli::verify with the defaults of VerifyArgs, and judging which combinations make sense is left
  // to that function.
  auto* verify_cmd = app.add_subcommand("verify", "check a book, its seals and a disclosure offline, trusting nothing");
  verify_cmd->add_option("book", verify_args.book, "the book file; its snapshot store beside it is checked too");
  verify_cmd->add_option("--snapshots", verify_args.snapshots, "a file sink's snapshot lines or a custody journal");
  verify_cmd->add_option("--disclosure", verify_args.disclosure, "one disclosure as edge_disclose returns it");
  verify_cmd->add_flag("--json", verify_args.json, "print one JSON object for machines");
  verify_cmd->callback([&] { status = zeledge::cli::verify(verify_args, std::cout, std::cerr); });

  // The MCP server on standard streams: an edge as an MCP host's child.
  bool mcp_demo = false;
  std::string mcp_book;
  auto* mcp_cmd = app.add_subcommand("mcp", "serve an edge's read-only MCP tools on standard input and output");
  mcp_cmd->add_flag("--demo", mcp_demo, "serve a testbed edge with one dispute");
  mcp_cmd->add_option("--book", mcp_book, "serve this book file read-only");
  // Only the error stream is handed over, because standard output belongs to the MCP exchange.
  // Anything else printed there would mix with the protocol. Neither --demo nor --book is required
  // or excluded by the parser, so both or neither may arrive.
  mcp_cmd->callback([&] { status = zeledge::mcp::mcp_command(mcp_demo, mcp_book, std::cerr); });

  // The local page alone, on 127.0.0.1.
  bool ui_demo = false;
  std::string ui_book;
  int ui_port = zeledge::ui::DEFAULT_UI_PORT;
  auto* ui_cmd = app.add_subcommand("ui", "serve the local read-only page of an edge on 127.0.0.1");
  ui_cmd->add_flag("--demo", ui_demo, "serve a testbed edge with one dispute");
  ui_cmd->add_option("--book", ui_book, "serve this book file read-only");
  // Both ends of the range are accepted: 0 and 65535 pass, while 65536 is refused as a usage error
  // before ui_command is called.
  ui_cmd->add_option("--port", ui_port, "the page's port")->capture_default_str()->check(CLI::Range(0, 65535));
  ui_cmd->callback([&] { status = zeledge::ui::ui_command(ui_demo, ui_book, ui_port, std::cerr); });

  // The core: page, MCP wire and device identity of one edge.
  zeledge::serve::ServeOptions serve_options;
  // The two ports are checked one at a time and not against each other, so equal values for
  // --ui-port and --mcp-port get through the parser.
  auto* serve_cmd =
      app.add_subcommand("serve", "run the edge core: the local page, the MCP wire and the device identity");
  serve_cmd->add_flag("--demo", serve_options.demo, "serve a testbed edge with one dispute");
  serve_cmd->add_option("--book", serve_options.book_path, "serve this book file read-only");
  serve_cmd->add_option("--ui-port", serve_options.ui_port)->capture_default_str()->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--mcp-port", serve_options.mcp_port)->capture_default_str()->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--data", serve_options.data_dir, "the data directory holding the device identity");
  serve_cmd->callback([&] { status = zeledge::serve::serve_command(serve_options, std::cerr); });

  // The agent runner: agents in a process of their own, on the core's wire.
  zeledge::mcp::agents::RunnerOptions runner;
  auto* agents_cmd = app.add_subcommand("agents", "run edge agents against a core's MCP wire");
  agents_cmd->add_option("--endpoint", runner.endpoint, "host:port of the core's MCP wire")->required();
  agents_cmd->add_option("--agents", runner.agents, "comma list of roster names")->capture_default_str();
  agents_cmd->add_option("--questions", runner.questions, "comma list of questions")->capture_default_str();
  // Zero is allowed and a negative wait is a usage error, so run_agents does not receive a
  // negative number from the command line.
  agents_cmd->add_option("--wait", runner.wait_seconds, "seconds to wait for the core to come up")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  agents_cmd->callback([&] { status = zeledge::mcp::agents::run_agents(runner, std::cout, std::cerr); });

  // A person's look at one frame file.
  zeledge::cli::WireInspectArgs inspect;
  auto* wire_cmd = app.add_subcommand("wire", "look at binary wire frames");
  // The outer command has no callback of its own. Requiring a nested subcommand makes a bare
  // "wire" a usage error; without this line it would do nothing and return 0.
  wire_cmd->require_subcommand(1);
  auto* inspect_cmd = wire_cmd->add_subcommand("inspect", "print a frame's header, objects, MAC verdict and signature");
  inspect_cmd->add_option("FILE", inspect.frame_path, "the frame file")->required();
  inspect_cmd->add_option("--key-file", inspect.key_file, "a file holding the session key as hex");
  inspect_cmd->add_option("--public-key", inspect.public_key, "the signer's Ed25519 public key as hex");
  inspect_cmd->callback([&] { status = zeledge::cli::wire_inspect(inspect, std::cout, std::cerr); });

  // Without arguments the help goes to standard output, yet the status is 2, so a script can tell
  // this from an explicit --help, which returns 0.
  if (argc < 2) {
    std::cout << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help succeeds; every other parse error is a usage error, status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return status;
}
