// Which copy of the Studio is running: version, source commit, operating
// system and processor, read from "build-info.json" beside the program (the
// installer build writes it; a copy run from source has none) and from the
// host. The build line goes at the foot of every Studio page, so that a
// screenshot tells which build it came from. Thread-safe; nothing is cached.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* BUILD_INFO_FILE = "build-info.json";
inline constexpr const char* SOURCE_BUILD = "source";
inline constexpr const char* BUILD_LINE_STYLE = "text-align:center;padding:10px 0 18px;font-size:11px;color:#8a8a90";

// The installed version of the kavzeledge package (set when the package is
// built for installation), or none for a copy built from source.
std::optional<std::string> package_version();

// Where build-info.json is looked for, in order: beside the executable,
// then in the package's data folder.
std::vector<std::string> build_info_candidates();

// The system's name as the build line shows it: "Darwin" as "macOS".
std::string shown_system(std::string_view system);

// {"version", "source_commit", "system", "machine"}: the first candidate
// that reads and parses as an object wins; "version" falls back to the
// package version, then "source"; "source_commit" to "source"; "Darwin" is
// shown as "macOS".
zeledge::Json build_info();
zeledge::Json build_info(const std::vector<std::string>& candidates);

// "KAV Studio {version} · {system} {machine} · commit {first 7 of the
// commit, or "source"}".
std::string build_line();
std::string build_line(const zeledge::Json& info);

// The markup with the escaped build line in its element inserted before
// the last "</body>", else before the last "</html>", else unchanged.
std::string stamp(std::string_view markup);
std::string stamp(std::string_view markup, const std::string& line);

}  // namespace kavzeledge
