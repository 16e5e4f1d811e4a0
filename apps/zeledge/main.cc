// The `zeledge` program: the edge's user tools, one subcommand each.
#include <CLI/CLI.hpp>
#include <iostream>

#include "zeledge/cli.h"

int main(int argc, char** argv) {
  CLI::App app{"zeledge: the local edge of a member company"};
  app.require_subcommand(1);
  int status = 0;

  app.add_subcommand("canon", "write the canonical bytes of one JSON value read on standard input")
      ->callback([&] { status = zeledge::cli::canon(std::cin, std::cout, std::cerr); });
  app.add_subcommand("record-hash", "validate a grammar record from standard input and print its hashes")
      ->callback([&] { status = zeledge::cli::record_hash(std::cin, std::cout, std::cerr); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return status;
}
