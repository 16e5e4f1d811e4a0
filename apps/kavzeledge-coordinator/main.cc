// The hackathon coordinator: issues a code, prunes test deals, or serves the
// HTTP API until interrupted (no rail worker).
#include <CLI/CLI.hpp>
#include <iostream>

#include "kavzeledge/hackathon_service.h"

// Turns the command line into CoordinatorArgs and hands them to run_coordinator, whose result
// becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{"kavzeledge-coordinator: the hackathon coordinator service", "kavzeledge-coordinator"};
  kavzeledge::CoordinatorArgs args;
  std::string prune_prefix;
  app.add_option("--database", args.database, "SQLite file, or postgresql://... / postgresql:KEY=VALUE...")->required();
  app.add_option("--secret", args.secret, "the 32-byte service secret file (created when missing)")->required();
  app.add_option("--host", args.host, "bind address");
  app.add_option("--port", args.port, "bind port");
  app.add_flag("--issue-code", args.issue_code, "print one new activation code");
  app.add_option("--member-id", args.member_id);
  app.add_option("--display-name", args.display_name);
  app.add_option("--kind", args.kind, "team or organization");
  app.add_option("--duns", args.duns);
  auto* prune = app.add_option("--prune-prefix", prune_prefix, "delete completed test deals of these members");
  app.add_option("--prune-older-than-hours", args.prune_older_than_hours);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help or the error here and returns its own code. Help gives 0, and any
    // other code, such as the one for a missing --database, becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The test is whether the option was given, not whether its text is empty. Without it
  // args.prune_prefix keeps its default, while an explicitly empty value is still passed on.
  if (prune->count() > 0) {
    args.prune_prefix = prune_prefix;
  }
  return kavzeledge::run_coordinator(args, std::cout, std::cerr);
}
