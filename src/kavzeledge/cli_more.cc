#include "kavzeledge/cli_more.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/config.h"
#include "kavzeledge/evidence_page.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/rail_edge.h"
#include "kavzeledge/wallet_market.h"
#include "platform/file.h"
#include "zeledge/enrollment.h"
#include "zeledge/error_report.h"
#include "zeledge/json.h"

namespace kavzeledge::cli {

namespace {

std::string resolved(const std::string& dir) {
  std::filesystem::path path = std::filesystem::absolute(dir);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : canonical).string();
}

// The text a refusal is reported with: the system's own errors give their
// code (and a coded error's detail when it says more), anything else its
// report.
std::string refusal_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zeledge::CodedError& e) {
    return e.detail().empty() || e.detail() == e.code() ? e.code() : e.code() + ": " + e.detail();
  } catch (...) {
    return zeledge::error_report(error).text;
  }
}

std::string view_of(const zeledge::Json& value) {
  zeledge::DumpOptions options;
  options.sort_keys = true;
  options.indent = 1;
  return zeledge::dumps(value, options) + "\n";
}

}  // namespace

int market_bind(const MarketBindArgs& args, std::ostream& out, std::ostream& err) {
  std::string answer_text;
  try {
    const std::string dir = resolved(args.data_dir);
    // Checked before the client opens: opening makes the folder, and the
    // wallet's first use would make a key.
    if (!platform::entry_exists((std::filesystem::path(dir) / std::string(HACKATHON_SEED_FILE)).string())) {
      err << WALLET_KEY_REQUIRED << "\n";
      return 1;
    }
    std::shared_ptr<HackathonClient> wallet = HackathonClient::open(dir);
    zeledge::DeviceEnrollment enrollment;
    enrollment.member_id = args.member_id;
    enrollment.edge_id = args.edge_id;
    enrollment.install_version = args.install_version;
    enrollment.install_hash = args.install_hash;
    answer_text = view_of(bind_wallet(wallet, enrollment, args.chamber_url));
  } catch (...) {
    err << refusal_text(std::current_exception()) << "\n";
    return 1;
  }
  out << answer_text;
  out.flush();
  return 0;
}

int rail_edge(const RailEdgeArgs& args, std::ostream& out, std::ostream& err) {
  try {
    Config config = load_config(args.config_path);
    // Without rail-edge.json nothing is made: the rail edge's folders come
    // with the rail edge.
    std::unique_ptr<RailEdge> edge = RailEdge::from_dir(config.data_dir, config.member_id);
    return rail_edge_command(edge.get(), args.verb, out, err);
  } catch (...) {
    err << refusal_text(std::current_exception()) << "\n";
    return 1;
  }
}

}  // namespace kavzeledge::cli
