// The rail runtime: the coordinator with its rail worker, gate submitter and
// proof collector, serving until interrupted.
#include <CLI/CLI.hpp>
#include <iostream>

#include "kavzeledge/hackathon_rail_runtime.h"

// Parses the command line into RuntimeArgs and runs the rail runtime with them, returning its
// status; the four file and directory options must be given, while the addresses, ports and URL
// fall back on the defaults of RuntimeArgs.
int main(int argc, char** argv) {
  CLI::App app{"kavzeledge-rail-runtime: the hackathon coordinator on the rail", "kavzeledge-rail-runtime"};
  kavzeledge::RuntimeArgs args;
  app.add_option("--data", args.data, "data directory")->required();
  app.add_option("--seed", args.seed, "the coordinator's rail seed file (mode 0600)")->required();
  app.add_option("--gate-public", args.gate_public, "the gate's public key file, hex")->required();
  app.add_option("--witness-registry", args.witness_registry, "pinned witness registry")->required();
  app.add_option("--host", args.host, "bind address");
  app.add_option("--port", args.port, "bind port");
  app.add_option("--gate-host", args.gate_host, "the rail gate's address");
  app.add_option("--gate-port", args.gate_port, "the rail gate's port");
  app.add_option("--door-url", args.door_url, "the rail door's base URL (https)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has a separate nonzero code for each kind of parse error. They are folded into 2 here,
    // so a caller sees 0 for help and 2 for wrong usage.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return kavzeledge::run_rail_runtime(args, std::cerr);
}
