/*
 * Checks how the folder of shipped data files is located and how names inside it are vetted.
 * Without the environment override the folder is found relative to the executable; with it, the
 * override replaces that place entirely. The tests change the environment and the working
 * directory, which are shared by the whole process.
 */
#include "platform/package_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(PackageData, BuildCopiesAreFoundFromTheExecutableWhereverItRuns) {
  // An override inherited from the caller's environment would hide the lookup under test.
  ScopedEnv unset(platform::SHARE_DIR_ENV, std::nullopt);
  // Tests run from <build>/tests, so the folder is <build>/tests/../share.
  std::string dir = platform::package_data_dir("kavzeledge");
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_TRUE(fs::equivalent(dir, fs::path(ZELEDGE_BINARY_DIR) / "share" / "kavzeledge"));

  TempDir elsewhere;
  fs::path old = fs::current_path();
  fs::current_path(elsewhere.path());
  std::string from_elsewhere = platform::package_data_dir("kavzeledge");
  // Restored before the comparison, so the process is out of the temporary folder before that is
  // cleaned up.
  fs::current_path(old);
  EXPECT_EQ(from_elsewhere, dir);
}

TEST(PackageData, TheOverrideIsTheOnlyPlaceLookedAt) {
  TempDir share;
  fs::create_directories(share.file("kavzeledge"));
  { std::ofstream(share.file("kavzeledge/hello.txt")) << "hi"; }
  ScopedEnv set(platform::SHARE_DIR_ENV, share.path());
  EXPECT_EQ(platform::read_package_data("kavzeledge", "hello.txt"), "hi");
  // Shipped beside the executable, but not in the override: missing.
  try {
    platform::read_package_data("kavzeledge", "KAV_OPERATIONAL_CURRICULUM_v0.2.json");
    FAIL() << "read a file outside the override";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(PackageData, NamesArePlainFileNames) {
  // Empty names, dot names and anything with a slash are refused, both as file and as package
  // name.
  for (const char* bad : {"", ".", "..", "../config.json", "a/b", "/etc/passwd"}) {
    EXPECT_THROW(platform::package_data_path("kavzeledge", bad), std::invalid_argument) << bad;
    EXPECT_THROW(platform::package_data_dir(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
