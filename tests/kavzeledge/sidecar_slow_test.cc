#include "kavzeledge/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/config.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace {

using kavzeledge::ParentLine;
using testsupport::TempDir;
using zeledge::Json;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SidecarHelpers, TheCommandLineIsExactlyDataAndADirectory) {
  using kavzeledge::parse_sidecar_args;
  EXPECT_EQ(parse_sidecar_args({"--data", "/tmp/x"}), "/tmp/x");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--data"}, {"--data", ""}, {"/tmp/x"}, {"--data", "/a", "--data", "/b"}, {"--dir", "/a"}}) {
    EXPECT_FALSE(parse_sidecar_args(bad).has_value()) << bad.size();
  }
}

TEST(SidecarHelpers, ParentLinesAreStopAMessageOrSkipped) {
  struct Case {
    std::string line;
    ParentLine kind;
  };
  const std::vector<Case> cases = {
      {"stop", ParentLine::stop},     {"  stop  ", ParentLine::stop},
      {"\tstop\r", ParentLine::stop}, {"STOP", ParentLine::skip},
      {"stop now", ParentLine::skip}, {"[1]", ParentLine::skip},
      {"42", ParentLine::skip},       {"\"x\"", ParentLine::skip},
      {"\"stop\"", ParentLine::skip}, {"", ParentLine::skip},
      {"{", ParentLine::skip},        {"{\"status\": \"\xff\"}", ParentLine::skip},
      {"{}", ParentLine::message},    {"{\"status\":\"Update ready\",\"configured\":true}", ParentLine::message},
  };
  for (const auto& c : cases) {
    Json message;
    EXPECT_EQ(kavzeledge::read_parent_line(c.line, message), c.kind) << c.line;
    if (c.kind == ParentLine::message) {
      EXPECT_TRUE(message.is_object()) << c.line;
    }
  }
  Json message;
  kavzeledge::read_parent_line("{\"status\":\"Update ready\",\"configured\":true}", message);
  EXPECT_EQ(message["status"], "Update ready");
  EXPECT_EQ(message["configured"], true);
}

TEST(SidecarHelpers, EventLinesUseTheStandardSeparatorsAndEscapeNonAscii) {
  EXPECT_EQ(kavzeledge::event_line(Json{{"action", "check_update"}}), "{\"action\": \"check_update\"}\n");
  Json two = Json::object();
  two["ready"] = "http://127.0.0.1:1/x";
  two["note"] = "gr\xc3\xbc\xc3\x9f \xe2\x80\x94 \"q\"\n";
  EXPECT_EQ(kavzeledge::event_line(two),
            "{\"ready\": \"http://127.0.0.1:1/x\", \"note\": \"gr\\u00fc\\u00df \\u2014 \\\"q\\\"\\n\"}\n");
}

TEST(SidecarHelpers, SessionTokensAre43UrlSafeCharactersDrawnAfresh) {
  const std::string a = kavzeledge::session_token();
  const std::string b = kavzeledge::session_token();
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
    EXPECT_EQ(platform::base64url_decode(t).size(), 32u);
  }
}

TEST(SidecarHelpers, TheFirstConfigurationIsTheExampleReindentedAndUnenrolled) {
  const std::string text = kavzeledge::first_config_text("/srv/kav data");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  // Keys in the example's order, each on its own line indented by two.
  const Json example = zeledge::parse_json(kavzeledge::example_config("/srv/kav data"));
  const Json first = zeledge::parse_json(text);
  ASSERT_EQ(first.size(), example.size());
  auto e = example.begin();
  for (auto f = first.begin(); f != first.end(); ++f, ++e) {
    EXPECT_EQ(f.key(), e.key());
    EXPECT_NE(text.find("\n  \"" + f.key() + "\": "), std::string::npos) << f.key();
  }
  EXPECT_EQ(first["member_id"], "local-unenrolled");
  EXPECT_EQ(first["zoderid_web_url"], "");
  EXPECT_EQ(first["data_dir"], "/srv/kav data");
  const kavzeledge::Config config = kavzeledge::parse_config(text);
  EXPECT_EQ(config.member_id, "local-unenrolled");
  EXPECT_EQ(config.zoderid_web_url, "");
}

TEST(SidecarHelpers, PreparingCreatesTheFolderAndConfigurationOnceAndForcesTheFolderMode) {
  TempDir tmp;
  const std::string dir = tmp.file("a/b/data");
  const std::string path = kavzeledge::prepare_data_dir(dir);
  EXPECT_EQ(path, dir + "/config.json");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const Json first = zeledge::parse_json(slurp(path));
  EXPECT_EQ(first["data_dir"], fs::canonical(dir).string());

  // An owner's edits survive every later start, and the mode the owner gave
  // the file is the owner's; the folder is forced back to 0700.
  const std::string edited = "{\"member_id\": \"urn:zeledge:member:acme\"}   \n";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << edited; }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  kavzeledge::prepare_data_dir(dir);
  EXPECT_EQ(slurp(path), edited);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "a stray file was left: " << entry.path();
  }
}

TEST(SidecarHelpers, ACompanyBoundaryFileCountsEvenAsADanglingLink) {
  TempDir tmp;
  EXPECT_FALSE(kavzeledge::company_boundary_file_present(tmp.path()));
  fs::create_symlink(tmp.file("nowhere.json"), tmp.file("mirval-client.json"));
  EXPECT_TRUE(kavzeledge::company_boundary_file_present(tmp.path()));
  fs::remove(tmp.file("mirval-client.json"));
  std::ofstream(tmp.file("mirval-client.json")) << "{}";
  EXPECT_TRUE(kavzeledge::company_boundary_file_present(tmp.path()));
  EXPECT_FALSE(kavzeledge::company_boundary_file_present(tmp.file("missing-folder")));
}

TEST(SidecarHelpers, LoopsRunTheirFirstPassAtOnceAndStopWaitingWhenStopped) {
  kavzeledge::StopEvent stop;
  int passes = 0;
  std::vector<std::string> reports;
  // A pass that fails is reported and the loop goes on; the stop set by the
  // third pass ends the loop without waiting out the hour.
  kavzeledge::run_loop(
      stop,
      [&]() -> double {
        ++passes;
        if (passes == 1) {
          throw std::runtime_error("inbox unreadable");
        }
        if (passes == 3) {
          stop.set();
        }
        return passes == 2 ? 0.0 : 3600.0;
      },
      0.0, [&](const std::string& report) { reports.push_back(report); });
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "RuntimeError: inbox unreadable");
  EXPECT_TRUE(stop.wait_for(3600));
  kavzeledge::run_loop(
      stop, [&]() -> double { return ++passes; }, 0, [](const std::string&) {});
  EXPECT_EQ(passes, 3) << "no pass runs once stopped";
}

}  // namespace
