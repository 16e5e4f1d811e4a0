// Where the read-only data files shipped with the programs are found (the
// curricula, the FAQ base, the partner guide and every other packaged
// document). Each package keeps its files in one folder, share/<package>/:
// the source tree holds them under share/, the build copies that tree beside
// the executables (<build>/share/<package>/), and an installation puts it at
// <prefix>/share/<package>/ next to <prefix>/bin/. The folder is found from
// the running executable, never from the working directory, so a program
// started anywhere reads the files it shipped with; a package's files always
// come from one folder, never a mix of two.
//
// The environment variable ZELEDGE_SHARE_DIR, when set and not empty, names
// the share folder instead and is then the only place looked at (tests point
// it at a folder of their own, e.g. an empty one to see a file missing).
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* SHARE_DIR_ENV = "ZELEDGE_SHARE_DIR";

// The folder of package's data: $ZELEDGE_SHARE_DIR/<package> when the
// variable is set; otherwise the first existing one of <exe dir>/share/<package>
// and <exe dir>/../share/<package>, or the first of these when neither exists
// (so that reading from it fails naming the expected place). package and name
// must be plain names (no '/', not "." or ".."): std::invalid_argument.
std::string package_data_dir(std::string_view package);
std::string package_data_path(std::string_view package, std::string_view name);

// The whole file; throws std::system_error (ENOENT when it is not shipped).
std::string read_package_data(std::string_view package, std::string_view name);

}  // namespace platform
