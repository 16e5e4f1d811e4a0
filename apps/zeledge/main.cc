// The `zeledge` program: the edge's user tools, one subcommand each.
#include <CLI/CLI.hpp>
#include <iostream>

#include <cstdlib>
#include <string>
#include <vector>

#include "zeledge/cli.h"
#include "zeledge/mcp/stdio.h"
#include "zeledge/testbed_network.h"

int main(int argc, char** argv) {
  CLI::App app{"zeledge: the local edge of a member company", "zeledge"};
  app.require_subcommand(1);
  int status = 0;

  app.add_subcommand("canon", "write the canonical bytes of one JSON value read on standard input")
      ->callback([&] { status = zeledge::cli::canon(std::cin, std::cout, std::cerr); });
  app.add_subcommand("record-hash", "validate a grammar record from standard input and print its hashes")
      ->callback([&] { status = zeledge::cli::record_hash(std::cin, std::cout, std::cerr); });

  std::string fault = "none";
  int companies = 2;
  auto* demo = app.add_subcommand("demo", "run one trade between simulated companies and show what the edges saw");
  demo->add_option("--fault", fault, "the fault to inject")
      ->check(CLI::IsMember(std::vector<std::string>(zeledge::testbed::FAULTS.begin(), zeledge::testbed::FAULTS.end())));
  demo->add_option("--companies", companies, "how many simulated companies")->check(CLI::PositiveNumber);
  demo->callback([&] { status = zeledge::cli::demo(fault, companies, std::cout, std::cerr); });

  zeledge::cli::BindDeviceArgs bind;
  bind.chamber_url = std::getenv("ZELEDGE_CHAMBER_URL") ? std::getenv("ZELEDGE_CHAMBER_URL") : "http://127.0.0.1:8700";
  auto* bind_cmd = app.add_subcommand("bind-device", "bind this device's key to a member at the Vudarir");
  bind_cmd->add_option("--data", bind.data_dir, "the data directory holding the device key")->required();
  bind_cmd->add_option("--chamber-url", bind.chamber_url, "the Vudarir service's base URL")->capture_default_str();
  bind_cmd->add_option("--member-id", bind.member_id)->required();
  bind_cmd->add_option("--edge-id", bind.edge_id)->required();
  bind_cmd->add_option("--install-version", bind.install_version)->required();
  bind_cmd->add_option("--install-hash", bind.install_hash)->required();
  bind_cmd->add_option("--capability", bind.capabilities, "a further capability (may be repeated)");
  bind_cmd->callback([&] { status = zeledge::cli::bind_device(bind, std::cout, std::cerr); });

  // The MCP server on standard streams: an edge as an MCP host's child.
  bool mcp_demo = false;
  std::string mcp_book;
  auto* mcp_cmd = app.add_subcommand("mcp", "serve an edge's read-only MCP tools on standard input and output");
  mcp_cmd->add_flag("--demo", mcp_demo, "serve a testbed edge with one dispute");
  mcp_cmd->add_option("--book", mcp_book, "serve this book file read-only");
  mcp_cmd->callback([&] { status = zeledge::mcp::mcp_command(mcp_demo, mcp_book, std::cerr); });

  if (argc < 2) {
    std::cout << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return status;
}
