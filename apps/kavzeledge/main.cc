// The `kavzeledge` program: the KAV layer without a desktop shell.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "kavzeledge/cli.h"
#include "kavzeledge/cli_more.h"

// Declares the subcommands, binds their options to local variables and runs the chosen one. CLI11
// calls a subcommand's callback inside app.parse, once its options have been converted and
// checked, and the callback leaves the command's result in status. The callbacks capture by
// reference, so the argument structures and status must stay alive until parse returns. Wrong
// usage ends with 2 before a command runs.
int main(int argc, char** argv) {
  namespace cli = kavzeledge::cli;
  CLI::App app{"kavzeledge: the KAV layer of a member company, without a desktop shell", "kavzeledge"};
  app.require_subcommand(1);
  int status = 0;

  std::string data_dir = cli::DEFAULT_DATA_DIR;
  auto* init = app.add_subcommand("init", cli::INIT_HELP);
  // capture_default_str copies the variable's present value into the help text, so data_dir has to
  // hold its default before this line.
  init->add_option("--data", data_dir, "the data directory")->capture_default_str();
  init->callback([&] { status = cli::init(data_dir, std::cout, std::cerr); });

  cli::StudioArgs studio_args;
  auto* studio = app.add_subcommand("studio", cli::STUDIO_HELP);
  studio->add_option("--config", studio_args.config_path, "the configuration file")->required();
  studio->add_flag("--container", studio_args.container, cli::CONTAINER_HELP);
  studio->callback([&] { status = cli::studio(studio_args, std::cout, std::cerr); });

  // Every option of market-bind is required and takes a value that is not
  // empty: an empty --data would bind the key of the working directory.
  const CLI::Validator non_empty([](std::string& v) { return v.empty() ? std::string("an empty value") : ""; }, "TEXT");
  cli::MarketBindArgs bind_args;
  auto* market_bind = app.add_subcommand("market-bind", cli::MARKET_BIND_HELP);
  const std::tuple<const char*, std::string*, const char*> bind_options[] = {
      {"--data", &bind_args.data_dir, "the data directory of the wallet"},
      {"--chamber-url", &bind_args.chamber_url, "the Vudarir's base URL"},
      {"--member-id", &bind_args.member_id, "the member at the Vudarir"},
      {"--edge-id", &bind_args.edge_id, "the edge (connector) id"},
      {"--install-version", &bind_args.install_version, "the installed version"},
      {"--install-hash", &bind_args.install_hash, "SHA-256 of the installation, 64 lower-case hex digits"}};
  // add_option keeps a reference to the string behind each pointer, so parsing writes straight
  // into bind_args. The table itself is needed only while this loop runs. The required marks bind
  // only when market-bind is the chosen subcommand, so the other commands are not affected.
  for (const auto& [name, value, what] : bind_options) {
    market_bind->add_option(name, *value, what)->required()->check(non_empty);
  }
  market_bind->callback([&] { status = cli::market_bind(bind_args, std::cout, std::cerr); });

  app.add_subcommand("version", cli::VERSION_HELP)->callback([&] { status = cli::version(std::cout); });

  cli::RailEdgeArgs rail_args;
  auto* rail_edge = app.add_subcommand("rail-edge", cli::RAIL_EDGE_HELP);
  rail_edge->add_option("--config", rail_args.config_path, "the configuration file")->required();
  // A name without dashes makes this a positional argument, as in "rail-edge --config FILE
  // status". A word outside RAIL_EDGE_VERBS is refused during parsing and never reaches
  // cli::rail_edge.
  rail_edge->add_option("verb", rail_args.verb, "status, refresh or show")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(cli::RAIL_EDGE_VERBS.begin(), cli::RAIL_EDGE_VERBS.end())));
  rail_edge->callback([&] { status = cli::rail_edge(rail_args, std::cout, std::cerr); });

  // Handled ahead of the parser, which would otherwise report the missing subcommand as an error;
  // here the plain usage text is printed instead.
  if (argc < 2) {
    std::cerr << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help succeeds; every other parse error is a usage error: its message
    // and the usage text, status 2.
    if (e.get_exit_code() == 0) {
      return app.exit(e);
    }
    std::cerr << e.what() << "\n" << app.help();
    return 2;
  }
  return status;
}
