#include "kavzeledge/cli.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/build_info.h"
#include "kavzeledge/config.h"
#include "platform/file.h"
#include "zeledge/error_report.h"

namespace kavzeledge::cli {

namespace {

std::string resolved(const std::string& dir) {
  std::filesystem::path path = std::filesystem::absolute(dir);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : canonical).string();
}

std::string joined(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

int init(const std::string& data_dir, std::ostream& out, std::ostream& err) {
  std::string dir;
  std::string path;
  try {
    dir = resolved(data_dir);
    path = joined(dir, CONFIG_FILE_NAME);
    if (platform::entry_exists(path)) {
      err << REFUSING_TO_OVERWRITE << path << "\n";
      return 1;
    }
    platform::make_dirs(dir);
    if (!platform::create_exclusive(path, example_config(dir) + "\n", 0600)) {
      err << REFUSING_TO_OVERWRITE << path << "\n";
      return 1;
    }
  } catch (...) {
    zeledge::ErrorReport report = zeledge::error_report(std::current_exception());
    err << "kavzeledge init: " << report.text << "\n";
    return 1;
  }
  out << WROTE << path << WROTE_TAIL << "\n";
  return 0;
}

int version(std::ostream& out) {
  zeledge::Json info = build_info();
  out << info["version"].get<std::string>() << "\n";
  return 0;
}

}  // namespace kavzeledge::cli
