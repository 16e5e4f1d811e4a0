// The `kavzeledge` command line: the KAV layer without a desktop shell. Each
// subcommand is one function over its parsed arguments and the streams it
// writes, returning the exit status: 0 on success, 1 when a called part
// refuses (its message on the error stream), 2 for usage errors (the
// program's argument parser). Run once per process.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace kavzeledge::cli {

inline constexpr const char* DEFAULT_DATA_DIR = "./kavzeledge-data";
inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* EDGE_DIR_NAME = "edge";
// The program that runs the edge worker, beside this one.
inline constexpr const char* WORKER_PROGRAM = "kavzeledge-desktop";
inline constexpr const char* WORKER_SWITCH = "--edge-worker";

inline constexpr const char* INIT_HELP = "write an example config";
inline constexpr const char* STUDIO_HELP = "run steward loop + Zerev Avediz";
inline constexpr const char* VERSION_HELP = "print version";
inline constexpr const char* CONTAINER_HELP = "container only: publish through a loopback-only host port";

inline constexpr const char* REFUSING_TO_OVERWRITE = "refusing to overwrite ";
inline constexpr const char* WROTE = "wrote ";
inline constexpr const char* WROTE_TAIL = " \xe2\x80\x94 fill in member_id and the URLs you have";
inline constexpr const char* STUDIO_ON = "Zerev Avediz on http://127.0.0.1:";
inline constexpr const char* STUDIO_TAIL = " \xe2\x80\x94 Ctrl-C stops";

// Resolves data_dir; refuses (status 1) when its config.json exists, else
// makes the folder with its parents and writes the example configuration
// for it and a newline, created exclusively with mode 0600, so of two racing
// inits one writes and the other refuses.
int init(const std::string& data_dir, std::ostream& out, std::ostream& err);

// How long the way out waits for a loop still inside a pass (a hanging
// register or worker) before the process ends without it: a pass in flight
// never holds a stop.
inline constexpr std::chrono::milliseconds STOP_BUDGET{2000};
inline constexpr std::chrono::seconds EDGE_TICK_PERIOD{15};

struct StudioArgs {
  std::string config_path;
  bool container = false;
};

// Loads the configuration, starts the edge client on data_dir/edge (the
// worker program beside this one), assembles the runtime, runs the edge
// loop and the steward loop, serves the Studio on studio_port without a
// session token, prints where, and serves until SIGINT or SIGTERM; then
// stops the loops, the server and the edge client (no worker is left) and
// returns 0. A configuration or assembly refusal returns 1 with its code.
// Blocks SIGINT and SIGTERM for the process first, so call it before any
// other thread starts.
int studio(const StudioArgs& args, std::ostream& out, std::ostream& err);

// The installed version of the kavzeledge package ("source" for a copy built
// from source).
int version(std::ostream& out);

}  // namespace kavzeledge::cli
