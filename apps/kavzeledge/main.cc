// The `kavzeledge` program: the KAV layer without a desktop shell.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "kavzeledge/cli.h"

int main(int argc, char** argv) {
  namespace cli = kavzeledge::cli;
  CLI::App app{"kavzeledge: the KAV layer of a member company, without a desktop shell", "kavzeledge"};
  app.require_subcommand(1);
  int status = 0;

  std::string data_dir = cli::DEFAULT_DATA_DIR;
  auto* init = app.add_subcommand("init", cli::INIT_HELP);
  init->add_option("--data", data_dir, "the data directory")->capture_default_str();
  init->callback([&] { status = cli::init(data_dir, std::cout, std::cerr); });

  cli::StudioArgs studio_args;
  auto* studio = app.add_subcommand("studio", cli::STUDIO_HELP);
  studio->add_option("--config", studio_args.config_path, "the configuration file")->required();
  studio->add_flag("--container", studio_args.container, cli::CONTAINER_HELP);
  studio->callback([&] { status = cli::studio(studio_args, std::cout, std::cerr); });

  app.add_subcommand("version", cli::VERSION_HELP)->callback([&] { status = cli::version(std::cout); });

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
