/*
 * Gathers the facts that identify the running build and places them as one line in a page.
 * build_info() merges the first usable record with fallbacks and the host's own values,
 * build_line() formats the result, and stamp() inserts it into markup. The overloads without the
 * extra argument fetch it themselves and call the others, so explicit values can be passed at each
 * step.
 */
#include "kavzeledge/build_info.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/host.h"
#include "platform/package_data.h"
#include "platform/process.h"
#include "platform/web.h"

#ifndef KAVZELEDGE_PACKAGE_VERSION
// The empty default is what package_version() reports as no version.
#define KAVZELEDGE_PACKAGE_VERSION ""
#endif

namespace kavzeledge {

using zeledge::Json;

namespace {

// The recorded text of a field, or empty when it is absent or not a text.
std::string recorded(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

// A file that parses to something other than an object is passed over too. If nothing qualifies,
// the empty object makes recorded() return empty texts, which triggers the fallbacks in
// build_info().
Json first_record(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    try {
      std::optional<std::string> text = platform::read_file_if_exists(path);
      if (!text) {
        continue;
      }
      Json record = zeledge::parse_json(*text);
      if (record.is_object()) {
        return record;
      }
    } catch (...) {
      // An unreadable or unparsable file is passed over for the next.
    }
  }
  return Json::object();
}

}  // namespace

std::optional<std::string> package_version() {
  std::string version = KAVZELEDGE_PACKAGE_VERSION;
  if (version.empty()) {
    return std::nullopt;
  }
  return version;
}

std::vector<std::string> build_info_candidates() {
  std::vector<std::string> out;
  // Each candidate has its own try block, so failing to find one path still leaves the other.
  try {
    std::filesystem::path exe(platform::self_executable());
    out.push_back((exe.parent_path() / BUILD_INFO_FILE).string());
  } catch (...) {
    // Without the program's own path only the package folder is left.
  }
  try {
    out.push_back(platform::package_data_path("kavzeledge", BUILD_INFO_FILE));
  } catch (...) {
  }
  return out;
}

std::string shown_system(std::string_view system) {
  return system == "Darwin" ? "macOS" : std::string(system);
}

Json build_info() {
  return build_info(build_info_candidates());
}

Json build_info(const std::vector<std::string>& candidates) {
  Json record = first_record(candidates);
  std::string version = recorded(record, "version");
  // Each field falls back by itself: a record with a version but no commit keeps its version and
  // shows "source" as commit. An empty text counts as absent.
  if (version.empty()) {
    version = package_version().value_or(SOURCE_BUILD);
  }
  std::string commit = recorded(record, "source_commit");
  if (commit.empty()) {
    commit = SOURCE_BUILD;
  }
  std::string system = shown_system(platform::host_system());
  Json out = Json::object();
  out["version"] = version;
  out["source_commit"] = commit;
  out["system"] = system;
  out["machine"] = platform::host_machine();
  return out;
}

std::string build_line() {
  return build_line(build_info());
}

std::string build_line(const Json& info) {
  std::string commit = recorded(info, "source_commit");
  // A commit of 0123456789ab is shown as 0123456; one shorter than seven characters is shown
  // whole, since substr stops at the end.
  std::string shown = commit == SOURCE_BUILD ? commit : commit.substr(0, 7);
  return "KAV Studio " + recorded(info, "version") + " · " + recorded(info, "system") + " " +
         recorded(info, "machine") + " · commit " + shown;
}

std::string stamp(std::string_view markup) {
  return stamp(markup, build_line());
}

std::string stamp(std::string_view markup, const std::string& line) {
  // Searching from the end skips an earlier "</body>" inside a script or text. The match is
  // case-sensitive, so "</BODY>" is not found.
  std::size_t at = markup.rfind("</body>");
  if (at == std::string_view::npos) {
    at = markup.rfind("</html>");
  }
  if (at == std::string_view::npos) {
    return std::string(markup);
  }
  // Only the line is escaped, because it can hold text from the record file; the style is a
  // constant.
  std::string element = std::string("<div class=\"build-line\" style=\"") + BUILD_LINE_STYLE + "\">" +
                        platform::web::html_escape(line) + "</div>";
  // For "<p>x</p></body>" the position is 8, so the element lands between the paragraph and the
  // closing tag.
  std::string out(markup.substr(0, at));
  out += element;
  out += markup.substr(at);
  return out;
}

}  // namespace kavzeledge
