/*
 * Checks the desktop sidecar at two levels: its helper functions are called directly, then the
 * built executable is started as a child and driven over its pipes and over HTTP. A process test
 * usually prepares a data directory, constructs a Sidecar, reads the ready line, trades its token
 * for a cookie through session_cookie and ends with "stop" and an exit code. Configuration files
 * and market variables must be in place before the Sidecar is constructed, since the child reads
 * them as it starts. Edge workers are separate processes, so the tests look for them in /proc by
 * the data directory in their command line. The market and company tests add fake peers in the
 * test process and compare what those peers logged with what the sidecar showed.
 */
#include "kavzeledge/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/mirval_client.h"
#include "kavzeledge/mirval_studio.h"
#include "kavzeledge/wallet_market.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/market_peer.h"
#include "support/mirval_world.h"
#include "support/raw_socket.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/json.h"
#include "zeledge/market_worker.h"

namespace {

using kavzeledge::ParentLine;
using testsupport::TempDir;
using zeledge::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads to the end through the stream buffer instead of asking for a size, which also suits /proc
// files, whose reported size is zero. A file that cannot be opened gives an empty string and no
// error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0700 also proves
// those three are clear. When stat fails the zeroed struct gives 0, and the failure is already
// recorded.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SidecarHelpers, TheCommandLineIsExactlyDataAndADirectory) {
  using kavzeledge::parse_sidecar_args;
  EXPECT_EQ(parse_sidecar_args({"--data", "/tmp/x"}), "/tmp/x");
  // The refused forms are a missing flag, a missing or empty value, a bare path, a repeated flag
  // and an unknown one. Repeating --data is refused outright; neither /a nor /b wins.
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
  // Only surrounding whitespace is forgiven around the bare word: case, extra words and JSON
  // quotes all turn a stop into a skipped line. Valid JSON that is not an object is skipped too,
  // as is an object holding the byte 0xff, which is never valid UTF-8.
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
    // The output argument is checked only for the message kind; nothing here promises what it
    // holds after a stop or a skip.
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
  // A space follows each comma and colon, and one newline ends the event. A parent comparing whole
  // lines, as the process tests below do, depends on these exact bytes.
  EXPECT_EQ(kavzeledge::event_line(Json{{"action", "check_update"}}), "{\"action\": \"check_update\"}\n");
  Json two = Json::object();
  // "ready" is inserted before "note" although it sorts after it, so the expected text also proves
  // that members keep their insertion order.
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
    // 32 random bytes are 256 bits, and at six bits a character that takes 43 characters without
    // padding. The decode below confirms the 32.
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
  // Together with the check above this means exactly one newline at the end, not a blank last
  // line.
  EXPECT_NE(text[text.size() - 2], '\n');
  // Keys in the example's order, each on its own line indented by two.
  const Json example = zeledge::parse_json(kavzeledge::example_config("/srv/kav data"));
  const Json first = zeledge::parse_json(text);
  // The loop below advances both iterators but tests only one of them, so unequal sizes have to
  // stop the test here.
  ASSERT_EQ(first.size(), example.size());
  auto e = example.begin();
  for (auto f = first.begin(); f != first.end(); ++f, ++e) {
    EXPECT_EQ(f.key(), e.key());
    // The newline and exactly two spaces before the key pin both the line break and the indent; a
    // deeper or compact layout would not match.
    EXPECT_NE(text.find("\n  \"" + f.key() + "\": "), std::string::npos) << f.key();
  }
  EXPECT_EQ(first["member_id"], "local-unenrolled");
  EXPECT_EQ(first["zoderid_web_url"], "");
  EXPECT_EQ(first["data_dir"], "/srv/kav data");
  // The text must also pass the program's own configuration parser, which is stricter than plain
  // JSON: an unknown key, for instance, is refused there.
  const kavzeledge::Config config = kavzeledge::parse_config(text);
  EXPECT_EQ(config.member_id, "local-unenrolled");
  EXPECT_EQ(config.zoderid_web_url, "");
}

TEST(SidecarHelpers, PreparingCreatesTheFolderAndConfigurationOnceAndForcesTheFolderMode) {
  TempDir tmp;
  // Neither a nor b exists yet, so the missing parents have to be created along with the folder
  // itself.
  const std::string dir = tmp.file("a/b/data");
  const std::string path = kavzeledge::prepare_data_dir(dir);
  EXPECT_EQ(path, dir + "/config.json");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const Json first = zeledge::parse_json(slurp(path));
  // The folder is stored by its canonical path, with links and relative parts resolved, whatever
  // spelling the caller used.
  EXPECT_EQ(first["data_dir"], fs::canonical(dir).string());

  // An owner's edits survive every later start, and the mode the owner gave
  // the file is the owner's; the folder is forced back to 0700.
  const std::string edited = "{\"member_id\": \"urn:zeledge:member:acme\"}   \n";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << edited; }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  kavzeledge::prepare_data_dir(dir);
  EXPECT_EQ(slurp(path), edited);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Catches temporary files as well, in case the configuration is written under another name first
  // and then renamed.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "a stray file was left: " << entry.path();
  }
}

TEST(SidecarHelpers, ACompanyBoundaryFileCountsEvenAsADanglingLink) {
  TempDir tmp;
  EXPECT_FALSE(kavzeledge::company_boundary_file_present(tmp.path()));
  // The link's target does not exist, so a test that follows links, such as fs::exists, would
  // answer false here. The link itself has to count.
  fs::create_symlink(tmp.file("nowhere.json"), tmp.file("mirval-client.json"));
  EXPECT_TRUE(kavzeledge::company_boundary_file_present(tmp.path()));
  fs::remove(tmp.file("mirval-client.json"));
  std::ofstream(tmp.file("mirval-client.json")) << "{}";
  EXPECT_TRUE(kavzeledge::company_boundary_file_present(tmp.path()));
  // A folder that does not exist is an ordinary "no", not an error.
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
        // Pass 1 throws, pass 2 returns 0 and so asks for the next pass at once, and pass 3 sets
        // the stop and returns 3600 seconds. A loop that slept without watching the stop would
        // hang the test on that last value.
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
  // The report puts a type name in front of the exception's own text; the steward and market loops
  // are observed through such reports later on.
  EXPECT_EQ(reports[0], "RuntimeError: inbox unreadable");
  // The stop stays set once it has been set: a wait of an hour returns true immediately, and the
  // loop started next sees the same stop.
  EXPECT_TRUE(stop.wait_for(3600));
  kavzeledge::run_loop(
      stop, [&]() -> double { return ++passes; }, 0, [](const std::string&) {});
  EXPECT_EQ(passes, 3) << "no pass runs once stopped";
}

// ---- the real executable, driven as its parent --------------------------

const std::string DESKTOP = std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop";

std::string read_cmdline(const fs::path& proc) {
  std::string text = slurp((proc / "cmdline").string());
  // The kernel ends every argument with a NUL, the last one included, so after this replacement
  // each argument is followed by a space. The folder match in workers_on relies on that.
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return text;
}

// Edge workers started on dir (any parent): their command line names the
// worker switch and dir's edge folder. Zombies have no command line.
std::vector<pid_t> workers_on(const std::string& dir) {
  std::vector<pid_t> pids;
  const std::string folder = dir + "/edge";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are not processes; skipping them also keeps
    // std::stol below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process that ended after it was listed reads as empty text and simply does not match.
    const std::string cmd = read_cmdline(entry.path());
    // The space after the folder makes it a whole argument, so /t/data/edge does not match
    // /t/data/edge-old. The comparison is textual: dir must be spelled as it stands in the
    // worker's command line.
    if (cmd.find("--edge-worker") != std::string::npos && cmd.find(folder + " ") != std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds step = 5ms) {
  // A steady clock keeps the limit true when the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once, and a
  // success after the last sleep still counts. A slow condition, such as an HTTP request, can
  // overrun the limit by its own duration.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

// One sidecar child on a data directory, its stderr kept in a file. A test
// that fails midway still leaves no process behind.
class Sidecar {
 public:
  // Without args the child gets "--data" and the directory; given args replace both. The data
  // argument is needed either way, because the destructor uses it to find leftover workers.
  explicit Sidecar(const std::string& data, const std::vector<std::string>& args = {}) : data_(data) {
    static int serial = 0;
    // The process id separates test programs running at the same time, and the serial number
    // separates the sidecars within one of them.
    err_path_ =
        fs::temp_directory_path() / ("kav-sidecar-err-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    platform::SpawnOptions options;
    // A file can be read again and again while the child runs, and unlike an unread pipe it never
    // fills up and blocks the child.
    options.stderr_mode = platform::StderrMode::file;
    options.stderr_path = err_path_.string();
    std::vector<std::string> argv = {DESKTOP};
    if (args.empty()) {
      argv.insert(argv.end(), {"--data", data});
    } else {
      argv.insert(argv.end(), args.begin(), args.end());
    }
    child_ = std::make_unique<platform::ChildProcess>(argv, options);
  }
  // The child's handle is released first, and only then are workers searched for. They are not
  // this object's direct children, so they can be found only by their command line.
  ~Sidecar() {
    child_.reset();
    for (pid_t pid : workers_on(data_)) {
      // kill with 0 would signal the test's own process group and a negative number would signal
      // another group, so only real process ids pass.
      if (pid > 0) {
        ::kill(pid, SIGKILL);
      }
    }
    std::error_code ignored;
    // The error-code form is used because a destructor must not throw, and a missing file is no
    // reason to fail.
    fs::remove(err_path_, ignored);
  }

  platform::ChildProcess& child() { return *child_; }
  // Rereads the whole file at each call, so the text grows as the child writes and can be asserted
  // on before it ends.
  std::string err() const { return slurp(err_path_.string()); }

  // The next stdout line, or nothing at the end of output or after the wait.
  std::optional<std::string> line(std::chrono::milliseconds wait = 30s) {
    std::string text;
    if (child_->read_line(text, wait) == platform::ChildProcess::ReadResult::line) {
      return text;
    }
    return std::nullopt;
  }
  bool send(const std::string& text) { return child_->write_line(text, 5s); }

  // The exit code once the child has ended within the wait; -1 otherwise
  // (or when a signal ended it).
  int exit_code(std::chrono::milliseconds wait = 10s) {
    // An empty status means the child was still running after the wait; a status without exited
    // means a signal ended it.
    auto status = child_->wait_for(wait);
    return status && status->exited ? status->code : -1;
  }
  // Everything the child wrote after what was already read, up to its end.
  std::vector<std::string> rest_of_output() {
    std::vector<std::string> lines;
    std::string text;
    platform::ChildProcess::ReadResult r;
    // The five seconds apply to each line, not to the whole, and a time-out ends the loop just as
    // the end of output does. For that reason the tests wait for exit_code first, after which no
    // more output can arrive.
    while ((r = child_->read_line(text, 5s)) == platform::ChildProcess::ReadResult::line) {
      lines.push_back(text);
    }
    if (!text.empty()) {
      lines.push_back(text);  // an unterminated tail
    }
    return lines;
  }

 private:
  std::string data_;
  fs::path err_path_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// The parts of the ready link. A port of 0 means the line could not be parsed, which is why
// callers assert that it is above 0 before connecting.
struct Ready {
  std::string url;
  std::string base;
  int port = 0;
  std::string token;
};

Ready parse_ready(const std::string& line) {
  Ready ready;
  Json value = zeledge::parse_json(line);
  EXPECT_TRUE(value.is_object() && value.size() == 1 && value.contains("ready") && value["ready"].is_string()) << line;
  // The expectation above only records a failure and does not return, so this guard is what keeps
  // the member access below valid. It hands back an empty Ready with port 0.
  if (!value.is_object() || !value.contains("ready") || !value["ready"].is_string()) {
    return ready;
  }
  ready.url = value["ready"].get<std::string>();
  static const std::regex shape(R"(^(http://127\.0\.0\.1:(\d+))/desktop-session\?token=([A-Za-z0-9_-]{43})$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(ready.url, m, shape)) << ready.url;
  // A match has four entries, the whole text and three groups; a failed match has none, and the
  // fields then keep their defaults.
  if (m.size() == 4) {
    ready.base = m[1];
    ready.port = std::stoi(m[2]);
    ready.token = m[3];
  }
  return ready;
}

// Opens the session link and returns the cookie it sets.
std::string session_cookie(const Ready& ready) {
  auto response = platform::http::get(ready.url);
  // The redirect is checked and not followed, since the cookie is carried by this first answer.
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(platform::http::find_header(response.headers, "Location"), "/");
  auto cookie = platform::http::find_header(response.headers, "Set-Cookie");
  EXPECT_TRUE(cookie.has_value());
  if (!cookie) {
    return "";
  }
  // Cuts off the attributes, which belong to the answer and not to a Cookie header: "a=b; Path=/"
  // becomes "a=b". Without a semicolon, find returns npos and the whole value is kept.
  return cookie->substr(0, cookie->find(';'));
}

// Sends a form as a page of the Studio would, with the session cookie and the sidecar's own
// address as Origin. The body goes out unchanged, so callers must percent-encode the values
// themselves.
platform::http::Response post_form(const Ready& ready, const std::string& cookie, const std::string& path,
                                   const std::string& body) {
  return platform::http::request(
      "POST", ready.base + path, body,
      {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", ready.base}});
}

// Every stdout line of the sidecar is one of its three events.
bool is_event(const std::string& line) {
  Json value;
  try {
    value = zeledge::parse_json(line);
  } catch (const zeledge::Error&) {
    return false;
  }
  // An event has exactly one member, so a known event with an additional key is rejected too.
  if (!value.is_object() || value.size() != 1) {
    return false;
  }
  // Only the ready event carries a variable value, and here just its type is checked; the other
  // two must match whole.
  return (value.contains("ready") && value["ready"].is_string()) ||
         value == Json{{"market_status", "NEEDS_ATTENTION"}} || value == Json{{"action", "check_update"}};
}

// ---- the wallet market of the sidecar --------------------------------------

const std::vector<std::string> MARKET_VARIABLES = {"ZELEDGE_MARKET_CONFIG", "ZELEDGE_VORTAN_URL",
                                                   "ZELEDGE_VORTAN_TOKEN_FILE"};
using Environment = std::map<std::string, std::string>;

// The market's variables for a scope: exactly those given, the others unset.
class MarketEnv {
 public:
  // Variables left over from the shell that runs the tests are removed as well, so they cannot
  // start a market unasked. Construct this before the Sidecar, which inherits the environment at
  // its start. Names outside MARKET_VARIABLES are ignored.
  explicit MarketEnv(const Environment& values) {
    for (const std::string& name : MARKET_VARIABLES) {
      auto found = values.find(name);
      scoped_.push_back(std::make_unique<testsupport::ScopedEnv>(
          name, found == values.end() ? std::nullopt : std::optional<std::string>(found->second)));
    }
  }

 private:
  // The guards are owned here, so the variables stay as set until this object goes out of scope,
  // which must be after the child has started.
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped_;
};

// Lets a test open an edge folder itself, using the same worker program that the sidecar runs.
kavzeledge::EdgeProcessOptions worker_options() {
  kavzeledge::EdgeProcessOptions options;
  options.command = {DESKTOP, "--edge-worker"};
  return options;
}

// A data directory of member acme as an operator leaves it before the first
// market start: the Studio and the edge worker keep acme's book, and the
// wallet (the device key the sidecar will open) is bound at a Vudarir to
// acme's connector edge_id.
void acme_desktop(const std::string& data) {
  // Only the two configuration files are written here; callers bind the wallet afterwards with
  // bind_acme. The folders come first because an ofstream does not create them.
  fs::create_directories(data + "/edge");
  Json config = zeledge::parse_json(kavzeledge::first_config_text(data));
  // The Studio's file takes the short name while the edge file below takes the full urn form of
  // the same member.
  config["member_id"] = "acme";
  std::ofstream(data + "/config.json", std::ios::trunc) << config.dump(2) << "\n";
  const nlohmann::json edge = {{"schema", "studio-edge.v1"},
                               {"member_id", "urn:zeledge:member:acme"},
                               {"counterparties", {"urn:zeledge:member:bolt"}},
                               {"system", "DUZI-ZOVOZO"},
                               {"simulation", false},
                               {"simulation_interval_seconds", 864},
                               {"simulation_daily_limit", 100},
                               {"max_records", 100000},
                               {"max_data_bytes", 1073741824},
                               {"generic", nlohmann::json::object()}};
  testsupport::write_text(data + "/edge/edge-config.json", edge.dump());
}

// A second call with another edge_id replaces the binding, and one test does that under a running
// sidecar to make its sweeps fail.
void bind_acme(const std::string& data, const std::string& edge_id) {
  // The fake Vudarir lives only until this function returns. The binding therefore has to be
  // complete by then, and the sidecar cannot ask this address again later.
  testsupport::FakeService vudarir;
  vudarir.answer(200,
                 nlohmann::json({{"member_id", "acme"}, {"device_ref", "dev-1"}, {"decision_ref", "dec-1"}}).dump());
  zeledge::DeviceEnrollment enrollment;
  enrollment.member_id = "acme";
  enrollment.edge_id = edge_id;
  enrollment.install_version = "1.4.0";
  enrollment.install_hash = std::string(64, 'e');
  kavzeledge::bind_wallet(kavzeledge::HackathonClient::open(data), enrollment, vudarir.url() + "/");
}

// A market configuration for acme's connector, beside the data directory; by
// default its door is a closed port.
std::string idle_market_config(const std::string& data, const std::string& door_url = "http://127.0.0.1:9/") {
  // Takes the parent of data, so data must be a folder inside the test's own temporary directory.
  // The files written here then stay out of what market_files lists.
  const std::string dir = fs::path(data).parent_path().string();
  testsupport::write_text(dir + "/door.token", "door-secret\n");
  // One sweep runs at the start and the next is an hour away with no jitter, so a test sees a
  // single attempt at the door.
  const nlohmann::json config = {
      {"schema_v", "zeledgex-market-worker.v1"},
      {"member_id", "acme"},
      {"connector_id", "conn-acme"},
      {"door_url", door_url},
      {"token_file", dir + "/door.token"},
      {"poll_seconds", 3600},
      {"jitter_seconds", 0},
      {"proposals", nlohmann::json::array({testsupport::proposal_row("OFFER-1", "acme", "bolt",
                                                                     testsupport::vortan_terms("acme", "bolt"))})}};
  testsupport::write_text(dir + "/market.json", config.dump(2));
  return dir + "/market.json";
}

// The entries of the data directory the market worker would make.
std::vector<std::string> market_files(const std::string& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at position 0, which makes this a prefix
    // test. Names that merely contain "market-" further on are left out.
    if (name.rfind("market-", 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// The rows of a JSON-lines file written by another process; a line still
// being written counts as absent.
std::vector<nlohmann::json> rows_of(const std::string& path) {
  try {
    return testsupport::read_rows(path);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

TEST(SidecarProcess, WithoutADataDirectoryItPrintsUsageAndEnds2) {
  TempDir tmp;
  // The last case names a usable directory and fails only for the extra word; it is the one that
  // could leave a configuration behind, which the check after the loop rules out.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--data"}, {"--verbose"}, {"--data", tmp.path(), "extra"}}) {
    Sidecar sidecar(tmp.path(), args);
    EXPECT_EQ(sidecar.exit_code(), 2);
    EXPECT_TRUE(sidecar.rest_of_output().empty());
    EXPECT_NE(sidecar.err().find("usage: kavzeledge-desktop --data DIR"), std::string::npos) << sidecar.err();
  }
  EXPECT_FALSE(fs::exists(tmp.file("config.json")));
}

TEST(SidecarProcess, OneReadyLineOnABoundPortThenOnlyStopEndsIt) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  ASSERT_GT(ready.port, 0);
  // The port is really bound and the token is this session's.
  const std::string cookie = session_cookie(ready);
  // The cookie's name contains the first 12 characters of the token and its value is the whole
  // token. Two sidecars on different ports of one host therefore use different cookie names, as
  // cookies are not kept apart by port.
  EXPECT_EQ(cookie.rfind("studio_" + ready.token.substr(0, 12) + "=" + ready.token, 0), 0u) << cookie;
  // This token has the right length and alphabet, so the 403 shows that the value is compared and
  // not just the shape.
  EXPECT_EQ(platform::http::get(ready.base + "/desktop-session?token=" + std::string(43, 'A')).status, 403);
  EXPECT_EQ(workers_on(data).size(), 1u) << "the edge worker runs beside the sidecar";

  // None of these is a stop; the message reaches the setup, the rest is
  // skipped, and nothing is answered.
  for (const char* text : {"STOP", "stop now", "[1]", "42", "\"x\"", "{not json", "\"stop\"",
                           "{\"status\": \"Update ready\", \"configured\": true}"}) {
    ASSERT_TRUE(sidecar.send(text)) << text;
  }
  // The update check is relayed as the third event; the page then shows
  // the status the parent sent.
  auto check = post_form(ready, cookie, "/setup/check", "");
  EXPECT_EQ(check.status, 200);
  // This is the first line read since the ready line, so nothing was printed in answer to the
  // lines sent before the check.
  EXPECT_EQ(sidecar.line(), "{\"action\": \"check_update\"}");
  // The message reaches the setup on the sidecar's own time.
  EXPECT_TRUE(eventually([&] {
    return platform::http::get(ready.base + "/setup", {{"Cookie", cookie}}).body.find("Update ready") !=
           std::string::npos;
  }));
  EXPECT_TRUE(sidecar.child().running()) << "skipped lines do not stop the sidecar";

  // The blanks show that the running process trims the word just as read_parent_line does.
  ASSERT_TRUE(sidecar.send("  stop  "));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  for (const auto& line : sidecar.rest_of_output()) {
    EXPECT_TRUE(is_event(line)) << line;
    EXPECT_EQ(line.find("ready"), std::string::npos) << "a second ready line: " << line;
  }
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); })) << "an edge worker outlived the sidecar";
  platform::http::ClientOptions quick;
  // A short limit keeps the test from hanging should something else accept connections on the port
  // by now.
  quick.timeout = 2s;
  EXPECT_THROW(platform::http::get(ready.base + "/", {}, quick), platform::http::HttpError);
}

TEST(SidecarProcess, TheEndOfStandardInputStopsItAtOnce) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  ASSERT_GT(parse_ready(*first).port, 0);
  const auto closed = std::chrono::steady_clock::now();
  sidecar.child().close_stdin();
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  // The clock started before the pipe was closed, so the three seconds cover the whole shutdown,
  // from noticing the end of input to the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  EXPECT_TRUE(sidecar.rest_of_output().empty());
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
}

TEST(SidecarProcess, AStartItCannotHonourEnds1WithoutAReadyLineOrAWorker) {
  struct Case {
    std::string name;
    // Prepares the data directory and gives the market's environment.
    std::function<Environment(const std::string& data)> prepare;
    std::string says;
  };
  // Starts from the valid first configuration and applies a single change, so a refusal can come
  // only from that change.
  auto write_config = [](const std::string& data, const std::function<void(Json&)>& change) {
    fs::create_directories(data);
    Json config = zeledge::parse_json(kavzeledge::first_config_text(data));
    change(config);
    std::ofstream(data + "/config.json", std::ios::trunc) << config.dump(2) << "\n";
  };
  const std::vector<Case> cases = {
      // Sound in every other way: only the extra key is wrong.
      {"a company-boundary file with an extra key",
       [](const std::string& data) {
         fs::create_directories(data);
         const nlohmann::json doc = {{"schema", "mirval-studio-client/v1"},
                                     {"scope", "LOCAL_LAB"},
                                     {"origin", "http://127.0.0.1:9999"},
                                     {"member_id", testsupport::MIRVAL_MEMBER},
                                     {"wallet_directory", fs::absolute(data).string()},
                                     {"colour", "green"}};
         platform::write_atomic(data + "/" + kavzeledge::MIRVAL_CONFIG_FILE, doc.dump());
         return Environment{};
       },
       "MIRVAL_EDGE_CONFIG"},
      {"a dangling company-boundary link",
       [](const std::string& data) {
         fs::create_directories(data);
         fs::create_symlink(data + "/gone.json", data + "/mirval-client.json");
         return Environment{};
       },
       "MIRVAL_EDGE_CONFIG"},
      {"a configuration with an unknown key",
       [&](const std::string& data) {
         write_config(data, [](Json& c) { c["colour"] = "green"; });
         return Environment{};
       },
       "CONFIG_FIELD_SET_INVALID"},
      {"both balance sources",
       [&](const std::string& data) {
         // Each of these two addresses names a source for the balance; the start has to refuse the
         // pair and not choose between them.
         write_config(data, [](Json& c) {
           c["accounting_url"] = "https://accounting.example";
           c["vortan_url"] = "https://wallet.example";
         });
         return Environment{};
       },
       "CONFIG_MULTIPLE_BALANCE_SOURCES"},
      // The market is made after the worker child started: a refusal there
      // must still leave no worker behind.
      {"a wallet bound for another connector",
       [](const std::string& data) {
         acme_desktop(data);
         bind_acme(data, "conn-other");
         return Environment{{"ZELEDGE_MARKET_CONFIG", idle_market_config(data)}};
       },
       kavzeledge::wallet_market_codes::MARKET_CHAMBER_BINDING_MISMATCH},
      {"a settlement address without its token file",
       [](const std::string& data) {
         acme_desktop(data);
         bind_acme(data, "conn-acme");
         // The blanks around the path must not change the outcome: the refusal still has to name
         // the missing token file.
         return Environment{{"ZELEDGE_MARKET_CONFIG", "  " + idle_market_config(data) + " "},
                            {"ZELEDGE_VORTAN_URL", "http://127.0.0.1:9"}};
       },
       kavzeledge::wallet_market_codes::VORTAN_URL_AND_TOKEN_REQUIRED_TOGETHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string data = tmp.file("data");
    // The files are prepared and the variables set before the child starts, and the variables are
    // undone at the end of each round, so no case sees those of the one before.
    MarketEnv market(c.prepare(data));
    // Stays empty for cases that leave no configuration, and the comparison at the end of the
    // round is then skipped.
    const std::string before = fs::exists(data + "/config.json") ? slurp(data + "/config.json") : "";
    Sidecar sidecar(data);
    EXPECT_EQ(sidecar.exit_code(), 1) << sidecar.err();
    EXPECT_TRUE(sidecar.rest_of_output().empty());
    EXPECT_NE(sidecar.err().find(c.says), std::string::npos) << sidecar.err();
    // There is no polling here, unlike in the tests of a normal stop: a refused start must have no
    // worker left by the time it exits.
    EXPECT_TRUE(workers_on(data).empty());
    if (!before.empty()) {
      EXPECT_EQ(slurp(data + "/config.json"), before);
    }
  }
  // The company-boundary file is checked before anything else exists.
  TempDir tmp;
  // Here the data directory already exists and holds nothing but the link, so any configuration or
  // edge folder found afterwards was made by the refused start.
  fs::create_symlink(tmp.file("gone.json"), tmp.file("mirval-client.json"));
  Sidecar sidecar(tmp.path());
  EXPECT_EQ(sidecar.exit_code(), 1);
  EXPECT_FALSE(fs::exists(tmp.file("config.json")));
  EXPECT_FALSE(fs::exists(tmp.file("edge")));
}

// One complete run, returning its token so that callers can compare runs. It uses EXPECT and
// explicit returns because the ASSERT macros work only in functions that return nothing.
std::string start_and_stop(const std::string& data) {
  Sidecar sidecar(data);
  auto first = sidecar.line();
  EXPECT_TRUE(first.has_value()) << sidecar.err();
  if (!first) {
    return "";
  }
  Ready ready = parse_ready(*first);
  EXPECT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
  return ready.token;
}

TEST(SidecarProcess, TheConfigurationIsWrittenOnceAndTheModesHoldAcrossStarts) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  const std::string token1 = start_and_stop(data);
  const std::string config = data + "/config.json";
  const std::string digest = platform::sha256_hex(slurp(config));
  EXPECT_EQ(kavzeledge::load_config(config).member_id, "local-unenrolled");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  // The token opens the session, so it is meant to reach the parent through the ready line and not
  // to stay on disk.
  EXPECT_EQ(slurp(config).find(token1), std::string::npos) << "the token is never stored";

  // Loosens the folder between the runs so that the 0700 checked below must come from the second
  // start and is not left over from the first.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const std::string token2 = start_and_stop(data);
  EXPECT_NE(token1, token2);
  EXPECT_EQ(platform::sha256_hex(slurp(config)), digest);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
}

TEST(SidecarProcess, AFirstStartKilledAnywhereLeavesADirectoryTheNextStartServes) {
  // Kill points spread over the start: before the folder exists, around the
  // configuration, while the worker child starts.
  for (int delay_ms : {0, 1, 2, 4, 8, 16, 32, 64}) {
    SCOPED_TRACE(delay_ms);
    TempDir tmp;
    const std::string data = tmp.file("data");
    {
      Sidecar sidecar(data);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // SIGKILL cannot be caught, so the sidecar gets no chance to tidy up or to tell its worker
      // to end.
      sidecar.child().kill(SIGKILL);
      sidecar.child().wait_for(10s);
      // The orphaned worker sees its input end and goes by itself.
      EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
    }
    // The kill may come before the file exists, but once it exists it has to be complete: a
    // half-written configuration would fail to load here and would block the next start.
    if (fs::exists(data + "/config.json")) {
      EXPECT_EQ(kavzeledge::load_config(data + "/config.json").member_id, "local-unenrolled");
    }
    start_and_stop(data);
    EXPECT_EQ(kavzeledge::load_config(data + "/config.json").member_id, "local-unenrolled");
  }
}

TEST(SidecarProcess, ARefusedServiceSwitchLeavesTheConfigurationAsItWas) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  fs::create_directories(data);
  Json config = zeledge::parse_json(kavzeledge::first_config_text(fs::canonical(data).string()));
  config["member_id"] = "urn:zeledge:member:acme";
  config["accounting_url"] = "https://accounting.example/v1";
  // The setup form does not offer this key, so it shows whether a save keeps the rest of the file.
  // An hour also keeps further steward passes out of the test.
  config["poll_seconds"] = 3600;
  const std::string path = data + "/config.json";
  std::ofstream(path, std::ios::trunc) << config.dump(2) << "\n";
  const std::string before = slurp(path);

  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  const std::string cookie = session_cookie(ready);
  struct Case {
    std::string name;
    std::string form;
  };
  // The last form is valid on its own. It conflicts only with the accounting_url already in the
  // file, so the check has to look at the merged configuration and not just at the submitted
  // fields.
  const std::vector<Case> refused = {
      {"plain http to another machine", "member_id=x&chamber_read_url=http%3A%2F%2Fvudarir.example%2F"},
      {"an address with a query", "member_id=x&book_url=https%3A%2F%2Fbook.example%2F%3Fk%3D1"},
      {"a member id of 201 characters", "member_id=" + std::string(201, 'm')},
      {"a wallet beside the accounting service", "member_id=x&vortan_url=https%3A%2F%2Fwallet.example"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto response = post_form(ready, cookie, "/setup/services", c.form);
    EXPECT_EQ(response.status, 400);
    EXPECT_NE(response.body.find("Could not save or connect."), std::string::npos);
    EXPECT_EQ(slurp(path), before);
    // The candidate must be gone after a refusal and also after the accepted save below, so no
    // later start can find a leftover.
    EXPECT_FALSE(fs::exists(data + "/config.candidate.json"));
  }

  // An accepted switch keeps every key the setup does not offer, and an
  // empty member id is the unenrolled one.
  auto saved = post_form(ready, cookie, "/setup/services",
                         "member_id=&chamber_read_url=http%3A%2F%2F127.0.0.1%3A9%2Fv&book_url=");
  EXPECT_EQ(saved.status, 200);
  EXPECT_NE(saved.body.find("Connections saved and active."), std::string::npos);
  EXPECT_FALSE(fs::exists(data + "/config.candidate.json"));
  Json after = zeledge::parse_json(slurp(path));
  EXPECT_EQ(after["member_id"], "local-unenrolled");
  EXPECT_EQ(after["chamber_read_url"], "http://127.0.0.1:9/v");
  EXPECT_EQ(after["accounting_url"], "https://accounting.example/v1");
  EXPECT_EQ(after["poll_seconds"], 3600);
  EXPECT_EQ(after["data_dir"], config["data_dir"]);
  // The file was created above with the test's default permissions, so the 0600 has to come from
  // the save.
  EXPECT_EQ(mode_of(path), 0600u);
  auto page = platform::http::get(ready.base + "/setup", {{"Cookie", cookie}});
  // The form shows an empty field and not the stored "local-unenrolled", so submitting the page
  // unchanged keeps the member unenrolled.
  EXPECT_NE(page.body.find("name=\"member_id\" value=\"\""), std::string::npos);

  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
}

// A data directory whose first configuration was changed before the start.
std::string configured_data(const TempDir& tmp, const std::function<void(Json&)>& change) {
  const std::string data = tmp.file("data");
  fs::create_directories(data);
  Json config = zeledge::parse_json(kavzeledge::first_config_text(fs::canonical(data).string()));
  change(config);
  std::ofstream(data + "/config.json", std::ios::trunc) << config.dump(2) << "\n";
  return data;
}

TEST(SidecarProcess, StoppingNeverWaitsForAStewardPassInFlight) {
  TempDir tmp;
  // The Vudarir address is a peer that accepts and never answers: the first
  // steward pass holds the setup lock for the whole fetch time-out.
  testsupport::RawSocket silent(true);
  const std::string data =
      configured_data(tmp, [&](Json& c) { c["chamber_read_url"] = "http://127.0.0.1:" + std::to_string(silent.port); });
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  const std::string cookie = session_cookie(ready);
  // Blocks until the sidecar connects, which is the proof that the stop sent below arrives during
  // a pass and not before it.
  const int pass = ::accept(silent.fd, nullptr, nullptr);  // the pass is now in flight
  ASSERT_GE(pass, 0);
  // A setup action queues behind the pass's lock.
  std::thread waiting([&] {
    try {
      // Either outcome is accepted: an answer if the action got through, or an HTTP error because
      // the connection ended with the sidecar.
      post_form(ready, cookie, "/setup/check", "");
    } catch (const platform::http::HttpError&) {
      // The sidecar ended first.
    }
  });
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  // Far below the pass's own eight seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  // The join comes after the exit because the closed connection is what ends a queued request;
  // joining earlier would wait for the pass itself.
  waiting.join();
  ::close(pass);
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
  // The queued action may or may not have printed its update event before the end, so any known
  // event is allowed and silence is not required.
  for (const auto& line : sidecar.rest_of_output()) {
    EXPECT_TRUE(is_event(line)) << line;
  }
}

TEST(SidecarProcess, AFailingStewardPassIsReportedAndTheLoopGoesOn) {
  TempDir tmp;
  // With one second between passes and no jitter, two failures fit easily into the twenty seconds
  // allowed below.
  const std::string data = configured_data(tmp, [](Json& c) {
    c["poll_seconds"] = 1;
    c["jitter_seconds"] = 0;
  });
  // An owner inbox that cannot be read fails every pass.
  fs::create_directories(data + "/market-owner-inbox.jsonl");
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  auto count = [&] {
    // Counts in one copy of the text, because the child keeps appending while this runs.
    const std::string err = sidecar.err();
    std::size_t n = 0;
    for (auto at = err.find("steward pass failed: "); at != std::string::npos;
         at = err.find("steward pass failed: ", at + 1)) {
      ++n;
    }
    return n;
  };
  // One report would only show that the failure was caught; the second shows that the loop
  // survived it.
  EXPECT_TRUE(eventually([&] { return count() >= 2; }, 20s)) << sidecar.err();
  const std::string cookie = session_cookie(ready);
  EXPECT_EQ(platform::http::get(ready.base + "/setup", {{"Cookie", cookie}}).status, 200);
  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  // Steward failures go to stderr alone and send no event to the parent, unlike the failed market
  // sweeps in the next test.
  EXPECT_TRUE(sidecar.rest_of_output().empty());
}

TEST(SidecarProcess, TheWalletMarketImportsAHandshakeAndReportsEveryFailedSweep) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  acme_desktop(data);
  bind_acme(data, "conn-acme");
  const std::string wallet_key = kavzeledge::HackathonClient::open(data)->public_key();

  // The register knows the wallet's key for conn-acme; buyer bolt signs
  // with its own.
  const testsupport::MarketParty buyer{"bolt", "conn-bolt", std::string(32, '\x22')};
  // The peer's files get a directory of their own, so that the data directory shows only what the
  // sidecar itself made.
  testsupport::TempDir peer_dir;
  testsupport::MarketPeer peer(peer_dir.path());
  const nlohmann::json proposals = nlohmann::json::array(
      {testsupport::proposal_row("OFFER-1", "acme", "bolt", testsupport::vortan_terms("acme", "bolt"))});
  peer.fake().control("/control/setup", {{"door_token", "door-secret-1"},
                                         {"vortan_token", "vortan-secret-2"},
                                         {"connectors",
                                          {{"conn-acme", {{"party_id", "acme"}, {"public_hex", wallet_key}}},
                                           {"conn-bolt", {{"party_id", "bolt"}, {"public_hex", buyer.public_hex()}}}}},
                                         {"proposals", proposals}});
  peer.task("intent-1", proposals[0], {"conn-acme", "conn-bolt"}, testsupport::digest_of(proposals[0]));
  const std::string acme_config = peer_dir.file("acme.json");
  peer.config({"acme", "conn-acme", ""}, proposals, acme_config);
  peer.config(buyer, proposals, peer_dir.file("bolt.json"));
  // The id comes from the same loader and configuration that the market uses, so the import
  // repeated at the end carries the identical transaction.
  const std::string txn = zeledge::market::load_config(acme_config).proposals.at(0).txn_id();

  // Without a market configuration no market runs, however ready the rest.
  {
    MarketEnv none(Environment{});
    start_and_stop(data);
    // The message is evaluated only when the expectation fails, so at(0) is not reached on an
    // empty list.
    EXPECT_TRUE(market_files(data).empty()) << market_files(data).at(0);
    // The peer was fully set up by now, so an empty log means that the sidecar never contacted it.
    EXPECT_TRUE(peer.fake().log().empty()) << peer.fake().log().dump();
  }

  MarketEnv market({{"ZELEDGE_MARKET_CONFIG", acme_config},
                    {"ZELEDGE_VORTAN_URL", peer.url()},
                    {"ZELEDGE_VORTAN_TOKEN_FILE", peer.vortan_token_file()}});
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  ASSERT_GT(ready.port, 0);
  // The first sweep runs at once and votes; the buyer's vote then makes the
  // handshake, which a later sweep reads back and imports.
  ASSERT_TRUE(eventually([&] { return !rows_of(data + "/market-pending.jsonl").empty(); }, 20s)) << sidecar.err();
  // The buyer runs inside the test process, with its own identity and state directory. Nothing but
  // the peer connects it to the sidecar.
  zeledge::market::MarketWorker bolt(
      zeledge::market::load_config(peer_dir.file("bolt.json")), buyer.identity(), [](const Json&) {},
      peer_dir.file("bolt-state"));
  bolt.sweep("2026-03-01T09:31:00Z");

  const std::string cookie = session_cookie(ready);
  std::string book;
  EXPECT_TRUE(eventually(
      [&] {
        // Fetches the page anew at each try and keeps the last one for the failure message; the
        // longer step of 50 ms spares the sidecar a flood of requests.
        book = platform::http::get(ready.base + "/book", {{"Cookie", cookie}}).body;
        return book.find("<td>CONTRACT</td>") != std::string::npos;
      },
      20s, 50ms))
      << book << sidecar.err();
  // The seller's side of the sale, against the buyer, from the marketplace.
  EXPECT_NE(book.find("<td>urn:zeledge:member:bolt</td>"), std::string::npos) << book;
  EXPECT_NE(book.find("<td>sale</td>"), std::string::npos) << book;
  EXPECT_NE(book.find("<td>ZODERID</td>"), std::string::npos) << book;
  // Settlement has to be finished before the binding is broken below, because every sweep fails
  // after that and the settled document is needed again at the end.
  ASSERT_TRUE(eventually([&] { return !peer.fake().control("/control/settled")["settled"].empty(); }, 20s, 50ms))
      << sidecar.err();

  // A binding that no longer names this connector fails every sweep: each
  // failure reaches the parent, and the loop sweeps again.
  bind_acme(data, "conn-other");
  // Two events in a row show that a failure is reported each time and not only when the state
  // changes.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(sidecar.line(20s), "{\"market_status\": \"NEEDS_ATTENTION\"}") << sidecar.err();
  }
  EXPECT_TRUE(sidecar.child().running());
  EXPECT_NE(sidecar.err().find(kavzeledge::wallet_market_codes::MARKET_CHAMBER_BINDING_MISMATCH), std::string::npos)
      << sidecar.err();
  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  for (const auto& line : sidecar.rest_of_output()) {
    EXPECT_EQ(line, "{\"market_status\": \"NEEDS_ATTENTION\"}");
  }
  // The sidecar's worker has to be gone before the test starts a worker of its own on the same
  // edge folder.
  ASSERT_TRUE(eventually([&] { return workers_on(data).empty(); }));

  // The contract was imported as "zoderid:" plus the transaction id: the
  // same import again is a duplicate, and the book holds it once.
  kavzeledge::EdgeProcess edge(data + "/edge", worker_options());
  const nlohmann::json event = peer.fake().control("/control/settled")["settled"].at(0)["document"]["handshake"];
  // Rebuilds the request the sidecar made for the sale, with acme as SELLER and bolt as
  // counterparty. The handshake passes through text to become a zeledge::Json.
  Json again = edge.call("import", Json{{"request",
                                         {{"id", "zoderid:" + txn},
                                          {"system", "ZODERID"},
                                          {"document", zeledge::parse_json(event.dump())},
                                          {"contract_no", zeledge::adapters::contract_no_for(Json(txn))},
                                          {"counterparty_id", "urn:zeledge:member:bolt"},
                                          {"role", "SELLER"},
                                          {"period", txn}}}});
  EXPECT_EQ(again["duplicate"], true) << again.dump();
  // The duplicate flag alone would not show that nothing was added; the count of one does.
  EXPECT_EQ(edge.status()["records"], 1);
  edge.close();
}

TEST(SidecarProcess, StoppingNeverWaitsForAMarketSweepInFlight) {
  TempDir tmp;
  const std::string data = tmp.file("data");
  acme_desktop(data);
  bind_acme(data, "conn-acme");
  // The door accepts and never answers: the first sweep waits on it for the
  // whole request time-out.
  testsupport::RawSocket silent(true);
  MarketEnv market(
      {{"ZELEDGE_MARKET_CONFIG", idle_market_config(data, "http://127.0.0.1:" + std::to_string(silent.port) + "/")}});
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  ASSERT_GT(parse_ready(*first).port, 0);
  // Returns once the sweep has connected to the door, so the stop below is sure to meet a request
  // that is waiting for its answer.
  const int sweep = ::accept(silent.fd, nullptr, nullptr);  // the sweep is now in flight
  ASSERT_GE(sweep, 0);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  ::close(sweep);
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
  for (const auto& line : sidecar.rest_of_output()) {
    EXPECT_TRUE(is_event(line)) << line;
  }
}

// ---- the company boundary of the sidecar -----------------------------------

TEST(SidecarProcess, TheCompanyBoundaryConnectsThroughTheSessionAndLogsOutAtStop) {
  // The data directory is the company world's bound wallet, and its
  // mirval-client.json names the fake gateway and this directory.
  testsupport::MirvalWorld world;
  const std::string data = world.wallet();
  platform::write_atomic(data + "/" + kavzeledge::MIRVAL_CONFIG_FILE, world.config_doc().dump());
  Sidecar sidecar(data);
  auto first = sidecar.line();
  ASSERT_TRUE(first.has_value()) << sidecar.err();
  const Ready ready = parse_ready(*first);
  ASSERT_GT(ready.port, 0);
  const std::string cookie = session_cookie(ready);

  // Keeps every answer received through call, so the end of the test can search them all for the
  // gateway's token.
  std::vector<platform::http::Response> answers;
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  platform::http::Headers headers) {
    // The headers are taken by value so that the cookie can be added without changing the caller's
    // list.
    headers.emplace_back("Cookie", cookie);
    answers.push_back(platform::http::request(method, ready.base + path, body, headers));
    return answers.back();
  };
  auto get = [&](const std::string& path) { return call("GET", path, "", {}); };
  // State-changing calls need more than the cookie: they also send the Studio's own Origin and the
  // current csrf token.
  auto post = [&](const std::string& path, const std::string& csrf) {
    return call("POST", "/mirval/api/company/" + path, "{}",
                {{"Origin", ready.base}, {"Content-Type", "application/json"}, {"X-MIRVAL-CSRF", csrf}});
  };
  auto json_of = [](const platform::http::Response& r) {
    try {
      return nlohmann::json::parse(r.body);
    } catch (const nlohmann::json::exception&) {
      ADD_FAILURE() << "not JSON: " << r.body;
      return nlohmann::json();
    }
  };
  auto header = [](const platform::http::Response& r, const char* name) {
    return platform::http::find_header(r.headers, name).value_or("");
  };

  // The bridge is behind the session like every other route.
  EXPECT_EQ(platform::http::get(ready.base + "/mirval/company/").status, 403);

  const auto page = get("/mirval/company/");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"), kavzeledge::COMPANY_CSP);
  EXPECT_NE(page.body.find("/mirval/company.js"), std::string::npos) << page.body;
  const auto script = get("/mirval/company.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find(kavzeledge::COMPANY_SCRIPT_PATH_TEXT), std::string::npos);
  EXPECT_EQ(get("/mirval/company.css").status, 200);

  const nlohmann::json mode = json_of(get("/mirval/api/company/mode"));
  EXPECT_EQ(mode.value("member_id", ""), testsupport::MIRVAL_MEMBER) << mode.dump();
  EXPECT_EQ(mode.value("upstream_audience", ""), world.gateway().base_url());
  // With a default of "", a missing token fails the length check below as a plain failure and does
  // not throw.
  const std::string before = mode.value("csrf_token", "");
  ASSERT_EQ(before.size(), 43u) << mode.dump();
  // Before the connect the overview is refused with a code, which shows that the page's session
  // alone does not open the company's data.
  EXPECT_EQ(json_of(get("/mirval/api/company/overview")), (nlohmann::json{{"error", "MIRVAL_EDGE_CONNECT_REQUIRED"}}));

  // The signer is this sidecar's own executable: the gateway issues the
  // session only for a signature it verified with the wallet's key.
  const auto connect = post("connect", before);
  ASSERT_EQ(connect.status, 200) << connect.body << sidecar.err();
  const nlohmann::json connected = json_of(connect);
  EXPECT_EQ(connected.at("session").at("member_id"), testsupport::MIRVAL_MEMBER);
  // The connect must issue a new csrf token. Using the old one as the default makes a missing
  // token fail this check as well.
  EXPECT_NE(connected.value("csrf_token", before), before);
  const auto overview = get("/mirval/api/company/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const nlohmann::json shown = json_of(overview);
  EXPECT_EQ(shown.at("session"), connected.at("session"));
  EXPECT_EQ(shown.at("rail").at("company_id"), testsupport::MIRVAL_MEMBER);
  EXPECT_EQ(shown.at("work").size(), 1u);

  // Only the Studio's own address is a Host the bridge accepts.
  const auto renamed = call("GET", "/mirval/company/", "", {{"Host", "localhost:" + std::to_string(ready.port)}});
  // localhost reaches the same port on the same machine and the cookie is valid, yet the request
  // is refused: the Host text itself is compared.
  EXPECT_EQ(renamed.status, 403);
  EXPECT_EQ(json_of(renamed), (nlohmann::json{{"error", "MIRVAL_STUDIO_HOST"}}));

  nlohmann::json log = world.log();
  EXPECT_EQ(log.at("sessions"), 1);
  EXPECT_TRUE(log.at("logouts").empty());
  std::string bearer;
  for (const auto& entry : log.at("log")) {
    // The token is taken from the gateway's record of the overview request, since the sidecar
    // itself should never show it. If several entries carry one, the last is kept.
    if (entry.at("path") == "/api/company/overview" && entry.at("token").is_string()) {
      bearer = entry.at("token");
    }
  }
  // An empty bearer would be found in every text, so the searches below mean something only once
  // this length holds.
  ASSERT_EQ(bearer.size(), 64u) << log.dump();

  // The stop logs the session out, once, with the token it was issued.
  ASSERT_TRUE(sidecar.send("stop"));
  EXPECT_EQ(sidecar.exit_code(), 0) << sidecar.err();
  for (const auto& line : sidecar.rest_of_output()) {
    EXPECT_TRUE(is_event(line)) << line;
    EXPECT_EQ(line.find("ready"), std::string::npos) << "a second ready line: " << line;
    EXPECT_EQ(line.find(bearer), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return workers_on(data).empty(); }));
  // Comparing with a list of one entry checks three things together: a logout took place, it
  // happened once, and it carried the issued token.
  EXPECT_EQ(world.log().at("logouts"), nlohmann::json::array({bearer}));

  EXPECT_EQ(first->find(bearer), std::string::npos);
  EXPECT_EQ(sidecar.err().find(bearer), std::string::npos) << sidecar.err();
  // The token must stay between the sidecar and the gateway. The stdout lines, the ready line and
  // stderr were searched above; this covers the bodies and headers the browser would see.
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.body.find(bearer), std::string::npos) << answer.body;
    for (const auto& [name, value] : answer.headers) {
      EXPECT_EQ(value.find(bearer), std::string::npos) << name;
    }
  }
}

}  // namespace
