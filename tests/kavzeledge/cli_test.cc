// The `kavzeledge` command line: init writes the example configuration once
// and never overwrites, version prints one line, usage errors end with 2.
#include "kavzeledge/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/decision_contract.h"
#include "kavzeledge/doctrine.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/run.h"
#include "support/studio_program.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;

// The directory a/b does not exist beforehand, so init has to create both levels itself. The bytes
// read after the first run serve as the reference for the second: a refusal that still truncated
// or rewrote the file would show up in the last comparison.
TEST(Init, WritesTheExampleOnceAndThenRefusesLeavingTheFileAsItWas) {
  TempDir dir;
  std::string data = dir.file("a/b");
  std::string path = data + "/config.json";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(cli::init(data, out, err), 0) << err.str();
  // The three escaped bytes are one UTF-8 dash. The space right after \x94 matters, because a hex
  // escape runs on through any hex digit that follows, and the f of "fill" is one.
  EXPECT_EQ(out.str(), "wrote " + path + " \xe2\x80\x94 fill in member_id and the URLs you have\n");
  EXPECT_EQ(err.str(), "");
  std::string first = platform::read_file(path);
  // example_config ends without a newline and init adds exactly one, so a change on either side
  // breaks this equality.
  EXPECT_EQ(first, example_config(data) + "\n");
  // The modes leave the file and its folder to the owner alone: read and write on the file, and
  // search as well on the folder.
  EXPECT_EQ(platform::file_mode(path), 0600u);
  EXPECT_EQ(platform::file_mode(data), 0700u);
  // Parsing the written bytes proves that init's output is a valid configuration as it stands, and
  // that it names the directory it was written into.
  Config config = parse_config(first);
  EXPECT_EQ(config.data_dir, data);

  std::ostringstream out2;
  std::ostringstream err2;
  // The trailing slash must not reach the message: the refused path is spelled exactly as in the
  // first run, with one slash before config.json.
  EXPECT_EQ(cli::init(data + "/", out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "refusing to overwrite " + path + "\n");
  EXPECT_EQ(platform::read_file(path), first);
}

TEST(Init, ResolvesARelativeDirectoryAndRefusesAnyExistingEntry) {
  TempDir dir;
  std::string program = testsupport::binary("kavzeledge");
  // Without --data the directory is kavzeledge-data under the working directory, hence the cd in
  // front of the command.
  auto first = testsupport::run("cd " + dir.path() + " && " + program + " init", "");
  ASSERT_EQ(first.status, 0) << first.err;
  // The program prints a resolved absolute path. The temporary folder may itself be reached
  // through a symbolic link, so the expected text starts from its canonical form.
  std::string path = std::filesystem::canonical(dir.path()).string() + "/kavzeledge-data/config.json";
  EXPECT_EQ(first.out, "wrote " + path + " \xe2\x80\x94 fill in member_id and the URLs you have\n");
  std::string bytes = platform::read_file(path);
  // The same directory spelled with a leading ./ has to resolve to the same path, or the message
  // below would differ from the one expected.
  auto second = testsupport::run("cd " + dir.path() + " && " + program + " init --data ./kavzeledge-data", "");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "refusing to overwrite " + path + "\n");
  EXPECT_EQ(platform::read_file(path), bytes);

  // An entry of any kind under the name is never replaced.
  platform::make_dirs(dir.file("other/config.json"));
  // Here config.json is a directory, so a check that looked for regular files alone would miss it.
  auto onto_folder = testsupport::run(program + " init --data " + dir.file("other"), "");
  EXPECT_EQ(onto_folder.status, 1);
}

// What studio refuses before it serves: status 1, the code on standard
// error, nothing on standard output, and no worker left behind.
TEST(Studio, RefusesAConfigurationItCannotRunWithOne) {
  TempDir dir;
  std::string program = testsupport::binary("kavzeledge");
  std::string data = dir.file("data");
  // Puts extra just before the closing brace, which is why the extras in the table open with a
  // comma. Each call replaces the same config.json, and the temporary stream closes at the end of
  // its statement, so the text is on disk before the path is returned.
  auto config_with = [&](const std::string& extra) {
    std::string path = dir.file("config.json");
    std::ofstream(path) << R"({"schema_v": "kavzeledge-config.v1", "member_id": "m", "data_dir": ")" + data + "\"" +
                               extra + "}";
    return path;
  };
  // A port already taken: this test's own listener holds it.
  platform::http::Server taken;
  // The listener lives until the end of the test, so the port stays occupied while the last case
  // runs.
  int port = taken.start();
  struct Case {
    const char* name;
    std::string extra;
    std::string err;
  };
  const Case cases[] = {
      {"an unknown key", R"(, "colour": "blue")", "CONFIG_FIELD_SET_INVALID"},
      {"two balance sources", R"(, "vortan_url": "http://127.0.0.1:9", "accounting_url": "http://127.0.0.1:9")",
       "CONFIG_MULTIPLE_BALANCE_SOURCES"},
      {"a canon pack that is not there", R"(, "foundry_mcp_url": "file:///nowhere/pack.json")", "/nowhere/pack.json"},
      {"a taken port", R"(, "studio_port": )" + std::to_string(port), "cannot"},
  };
  // The expected text is searched for rather than compared whole, since the message may carry more
  // than the code. Nothing on standard output shows that studio stopped before announcing anything
  // there.
  for (const Case& c : cases) {
    auto r = testsupport::run(program + " studio --config " + config_with(c.extra), "");
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // The taken port was found after the worker had started: it is gone too.
  auto workers = testsupport::run("ps -eo args", "");
  // The data path lies inside this test's own temporary folder, so a process of some other run
  // cannot match it.
  EXPECT_EQ(workers.out.find(data + "/edge"), std::string::npos) << workers.out;

  auto missing = testsupport::run(program + " studio --config " + dir.file("none.json"), "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("CONFIG_UNREADABLE:"), std::string::npos) << missing.err;
}

// The agent "kav" over an offline pack on a file:// address, with no other
// source configured: asked through the program's own answer page.
TEST(Studio, AnswersKavFromAFilePackThroughItsAnswerPage) {
  TempDir dir;
  // The pack lists b before a on purpose: the second question below matches both and expects them
  // as a, b, so file order cannot pass for the right order.
  std::ofstream(dir.file("pack.json")) << R"([
    {"ref": "b", "text": "alpha beta"},
    {"ref": "a", "text": "beta gamma"},
    {"ref": "S-7", "text": "We expand abroad only with a partner we already trust.", "title": "Growth"}])";
  nlohmann::json config = {{"schema_v", "kavzeledge-config.v1"},
                           {"member_id", "urn:zeledge:member:acme"},
                           {"data_dir", dir.file("data")},
                           {"foundry_mcp_url", "file://" + dir.file("pack.json")},
                           // Read only by the live transport, which a file:// address never builds.
                           {"foundry_token_file", dir.file("no-such-token")},
                           {"studio_port", testsupport::free_loopback_port()}};
  std::ofstream(dir.file("config.json")) << config.dump();
  testsupport::StudioProgram studio(dir.file("config.json"), dir.file("studio.err"));

  // Collects the references in the order of the answer, so the comparisons below check ranking as
  // well as membership.
  auto refs_of = [](const nlohmann::json& answer) {
    std::vector<std::string> refs;
    for (const nlohmann::json& p : answer.at("passages")) {
      refs.push_back(p.at("ref").get<std::string>());
    }
    return refs;
  };
  // The text before the colon picks agent and module. What comes back is the bare question "expand
  // abroad?" and the module id in lower case.
  nlohmann::json strategic = studio.ask("kav", "kav[Strategic]: expand abroad?");
  ASSERT_TRUE(strategic.is_object()) << studio.stderr_text();
  // The default false turns a missing key into a failed check that prints the answer. The object
  // check has to come first, because value() throws on anything else.
  ASSERT_EQ(strategic.value("answered", false), true) << strategic.dump();
  EXPECT_EQ(strategic.at("agent"), "kav");
  EXPECT_EQ(strategic.at("question"), "expand abroad?");
  EXPECT_EQ(strategic.at("module").at("module_id"), "strategic");
  const nlohmann::json& contract = strategic.at("decision_contract");
  EXPECT_EQ(contract.at("required_fields").get<std::vector<std::string>>(),
            std::vector<std::string>(DECISION_FIELDS.begin(), DECISION_FIELDS.end()));
  // The literal count is separate from DECISION_FIELDS, so adding or dropping a field there fails
  // here even though the comparison above still holds.
  EXPECT_EQ(contract.at("required_fields").size(), 21u);
  EXPECT_EQ(contract.at("verifier"), "NOT_RUN_NO_MODEL");
  EXPECT_EQ(refs_of(strategic), (std::vector<std::string>{COMPASS_REF, "S-7"}));
  // Without rail-edge.json no answer carries an evidence stamp.
  EXPECT_FALSE(strategic.contains("evidence"));

  nlohmann::json beta = studio.ask("kav", "beta");
  ASSERT_EQ(beta.value("answered", false), true) << beta.dump();
  // The compass passage leads although the question does not ask for it, and S-7, which lacks the
  // word, stays out.
  EXPECT_EQ(refs_of(beta), (std::vector<std::string>{COMPASS_REF, "a", "b"}));
  EXPECT_EQ(beta.at("passages")[0].at("text"), load_compass());
  // Without this check two empty strings would satisfy the comparison above.
  EXPECT_FALSE(load_compass().empty());

  // An empty optional means no exit status was obtained. The two checks after it ask for a normal
  // exit with code 0.
  std::optional<platform::ExitStatus> end = studio.stop();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0) << studio.stderr_text();
}

TEST(Program, PrintsItsVersionAndEndsUsageErrorsWithTwo) {
  std::string program = testsupport::binary("kavzeledge");
  auto version = testsupport::run(program + " version", "");
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.out.empty());
  EXPECT_EQ(version.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1);

  // Each entry starts with a space because it is glued to the program path. They cover no command,
  // an unknown command, an option without its value, an unknown option, and studio without its
  // configuration.
  for (const char* args : {"", " bogus", " init --data", " init --nope x", " studio"}) {
    auto r = testsupport::run(program + args, "");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << args << ": " << r.err;
  }
  auto help = testsupport::run(program + " --help", "");
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"write an example config", "run steward loop + Zerev Avediz", "print version"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kavzeledge
