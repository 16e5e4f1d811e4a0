// The `kavzeledge` command line: init writes the example configuration once
// and never overwrites, version prints one line, usage errors end with 2.
#include "kavzeledge/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "kavzeledge/config.h"
#include "platform/file.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;

TEST(Init, WritesTheExampleOnceAndThenRefusesLeavingTheFileAsItWas) {
  TempDir dir;
  std::string data = dir.file("a/b");
  std::string path = data + "/config.json";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(cli::init(data, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "wrote " + path + " \xe2\x80\x94 fill in member_id and the URLs you have\n");
  EXPECT_EQ(err.str(), "");
  std::string first = platform::read_file(path);
  EXPECT_EQ(first, example_config(data) + "\n");
  EXPECT_EQ(platform::file_mode(path), 0600u);
  EXPECT_EQ(platform::file_mode(data), 0700u);
  Config config = parse_config(first);
  EXPECT_EQ(config.data_dir, data);

  std::ostringstream out2;
  std::ostringstream err2;
  EXPECT_EQ(cli::init(data + "/", out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "refusing to overwrite " + path + "\n");
  EXPECT_EQ(platform::read_file(path), first);
}

TEST(Init, ResolvesARelativeDirectoryAndRefusesAnyExistingEntry) {
  TempDir dir;
  std::string program = testsupport::binary("kavzeledge");
  auto first = testsupport::run("cd " + dir.path() + " && " + program + " init", "");
  ASSERT_EQ(first.status, 0) << first.err;
  std::string path = std::filesystem::canonical(dir.path()).string() + "/kavzeledge-data/config.json";
  EXPECT_EQ(first.out, "wrote " + path + " \xe2\x80\x94 fill in member_id and the URLs you have\n");
  std::string bytes = platform::read_file(path);
  auto second = testsupport::run("cd " + dir.path() + " && " + program + " init --data ./kavzeledge-data", "");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "refusing to overwrite " + path + "\n");
  EXPECT_EQ(platform::read_file(path), bytes);

  // An entry of any kind under the name is never replaced.
  platform::make_dirs(dir.file("other/config.json"));
  auto onto_folder = testsupport::run(program + " init --data " + dir.file("other"), "");
  EXPECT_EQ(onto_folder.status, 1);
}

TEST(Program, PrintsItsVersionAndEndsUsageErrorsWithTwo) {
  std::string program = testsupport::binary("kavzeledge");
  auto version = testsupport::run(program + " version", "");
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.out.empty());
  EXPECT_EQ(version.out.back(), '\n');
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1);

  for (const char* args : {"", " bogus", " init --data", " init --nope x", " studio"}) {
    auto r = testsupport::run(program + args, "");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << args << ": " << r.err;
  }
  auto help = testsupport::run(program + " --help", "");
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"write an example config", "print version"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kavzeledge
