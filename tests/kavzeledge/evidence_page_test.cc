// The evidence page rendered as text; with --serve-evidence DIR the binary
// is also the small server the browser test drives (the routes the Studio's
// shell serves, over a rail edge of DIR).
#include "kavzeledge/evidence_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "kavzeledge/rail_edge.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/temp_dir.h"
#include "zeledge/json.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// Writes the settings file first and then opens the edge with from_dir, so the tests load settings
// from disk as the server below does. Both addresses point at port 1 on loopback, where no
// listener is expected, so attempts to reach the edge fail, and the half-second timeout bounds
// them.
std::unique_ptr<RailEdge> edge_with(const std::string& dir, const std::string& provider) {
  Json settings{{"schema", "studio-rail-edge.v1"}, {"provider", provider}, {"intake_url", "http://127.0.0.1:1/v1/logs"},
                {"read_host", "127.0.0.1"},        {"read_port", 1},       {"timeout_seconds", 0.5}};
  platform::write_atomic(dir + "/rail-edge.json", zeledge::dumps(settings), 0600);
  return RailEdge::from_dir(dir, "m");
}

// A null edge is a valid argument: the page still has its title and its way back, but neither the
// refresh control nor the counts.
TEST(EvidencePage, WithoutARailEdgeOnlyTheNotConnectedParagraph) {
  const std::string page = render_evidence(nullptr);
  EXPECT_NE(page.find("<title>Evidence — Zerev Avediz</title>"), std::string::npos);
  EXPECT_NE(page.find("&larr; back to the studio"), std::string::npos);
  EXPECT_NE(page.find("Not connected to an edge: no <code>rail-edge.json</code> in the data directory."),
            std::string::npos);
  EXPECT_EQ(page.find("Refresh from the edge"), std::string::npos);
  EXPECT_EQ(page.find("RECORDED ="), std::string::npos);
}

TEST(EvidencePage, AnUnreachableEdgeAndMarkupInSettingsAndMessage) {
  testsupport::TempDir dir;
  auto edge = edge_with(dir.path(), "<b>prov</b>");
  edge->record("faq", "q", Json{{"answered", true}});
  // The message is passed in as plain text. The page escapes it and adds the bold paragraph
  // itself, so callers must not escape it beforehand.
  const std::string page = render_evidence(edge.get(), std::string("Refreshed: <i>x</i>"));
  EXPECT_NE(page.find("Provider <code>&lt;b&gt;prov&lt;/b&gt;</code>"), std::string::npos);
  // Searches the whole page, so a single unescaped use of the provider name fails the test even
  // when the provider line is right.
  EXPECT_EQ(page.find("<b>prov"), std::string::npos);
  EXPECT_NE(page.find("<p><b>Refreshed: &lt;i&gt;x&lt;/i&gt;</b></p>"), std::string::npos);
  EXPECT_NE(page.find("edge not reachable now (SocketError: "), std::string::npos);
  // Known not to have left: recorded, not held.
  EXPECT_NE(page.find("· recorded 1 · sent 0"), std::string::npos);
  EXPECT_NE(page.find("edge connection failed before request bytes"), std::string::npos);
}

TEST(EvidencePage, CorruptFilesShowOnlyTheAttentionNote) {
  testsupport::TempDir dir;
  auto edge = edge_with(dir.path(), "p");
  edge->record("faq", "q", Json{{"answered", true}});
  // Appending keeps the earlier rows valid. The one record call above leaves three rows in the
  // ledger, so the broken line is reported as row 4.
  platform::AppendFile(dir.path() + "/rail-edge/ledger.jsonl").append("{broken\n");
  const std::string page = render_evidence(edge.get());
  EXPECT_NE(page.find("<b>The evidence files need attention: ledger.jsonl: row 4 is corrupt (JSONDecodeError); "
                      "the file needs the owner&#x27;s attention</b>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Nothing is hidden and nothing was changed"), std::string::npos);
  EXPECT_EQ(page.find("Refresh from the edge"), std::string::npos);
}

// The exit status separates three outcomes: 0 when a view was printed, 1 when the settings are
// missing or a file is corrupt, and 2 for an action the command does not know.
TEST(EvidenceCommand, ViewsAsSortedJsonAndTheMissingSettings) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(rail_edge_command(nullptr, "show", out, err), 1);
  EXPECT_EQ(err.str(), std::string(NO_RAIL_EDGE) + "\n");
  EXPECT_EQ(out.str(), "");

  testsupport::TempDir dir;
  auto edge = edge_with(dir.path(), "p");
  Json row = edge->record("faq", "q", Json{{"answered", true}});
  std::ostringstream shown;
  ASSERT_EQ(rail_edge_command(edge.get(), "show", shown, err), 0);
  Json view = zeledge::parse_json(shown.str());
  EXPECT_EQ(view["summary"]["actions"], 1);
  EXPECT_EQ(view["actions"][0]["action_id"], row["action_id"]);
  // Keys sorted, one blank per level.
  EXPECT_EQ(shown.str().rfind("{\n \"actions\": [", 0), 0u);
  // The indentation grows by one blank per level: one before "actions", two before the row's
  // brace, three before its first key.
  EXPECT_NE(shown.str().find("\n \"actions\": [\n  {\n   \"action_id\""), std::string::npos) << shown.str();

  std::ostringstream status;
  // An unreachable edge is part of the view and not a failure of the command, so status and
  // refresh both return 0 and report reachable as false.
  ASSERT_EQ(rail_edge_command(edge.get(), "status", status, err), 0);
  view = zeledge::parse_json(status.str());
  EXPECT_EQ(view["edge"]["reachable"], false);
  EXPECT_EQ(view["summary"]["RECORDED"], 1);
  std::ostringstream refreshed;
  ASSERT_EQ(rail_edge_command(edge.get(), "refresh", refreshed, err), 0);
  EXPECT_EQ(zeledge::parse_json(refreshed.str())["reconcile"]["reachable"], false);
  EXPECT_EQ(rail_edge_command(edge.get(), "push", refreshed, err), 2);

  // The single recorded action is row 1 of this file, so the appended line becomes row 2.
  platform::AppendFile(dir.path() + "/rail-edge/actions.jsonl").append("x\n");
  // A fresh stream is needed because err already holds the line about missing settings, and the
  // check below looks only at the start of the text.
  std::ostringstream broken_err;
  EXPECT_EQ(rail_edge_command(edge.get(), "show", refreshed, broken_err), 1);
  EXPECT_EQ(broken_err.str().rfind("actions.jsonl: row 2 is corrupt", 0), 0u) << broken_err.str();
}

// ---- the server for the browser test

int serve(const std::string& dir) {
  // The edge may be null, which the page routes handle. It is declared before the server because
  // the handlers refer to it, and locals are destroyed in reverse order.
  std::unique_ptr<RailEdge> edge = RailEdge::from_dir(dir, "urn:zeledge:member:co01");
  platform::http::Server server;
  auto html = [](std::string body, int status = 200) {
    return platform::http::ServerResponse{status, std::move(body), "text/html; charset=utf-8", {}};
  };
  server.route("GET", "/evidence",
               [&](const platform::http::ServerRequest&) { return html(render_evidence(edge.get())); });
  server.route("POST", "/evidence/refresh", [&](const platform::http::ServerRequest&) {
    if (!edge) {
      return html(render_evidence(nullptr), 404);
    }
    std::string message;
    // Whatever refresh throws becomes text on a normal page with status 200, so a failed refresh
    // still shows the evidence.
    try {
      message = refresh_message(edge->refresh());
    } catch (...) {
      message = refresh_failure_message(std::current_exception());
    }
    return html(render_evidence(edge.get(), message));
  });
  // What the Studio's ask does: the answer recorded as evidence.
  server.route("POST", "/test/ask", [&](const platform::http::ServerRequest& r) {
    Json row = edge->record("faq", r.body, Json{{"answered", true}, {"module", "faq"}, {"text", "ok"}});
    return platform::http::ServerResponse::json(row.dump());
  });
  int port = server.start();
  // std::endl flushes, so a parent process reading a pipe gets the port at once and need not wait
  // for the buffer to fill.
  std::cout << "{\"port\": " << port << "}" << std::endl;
  std::string line;
  // Input lines are discarded. The loop blocks until standard input closes, which is the signal to
  // stop the server and return.
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}

}  // namespace
}  // namespace kavzeledge

int main(int argc, char** argv) {
  // Checked before GoogleTest sees the arguments. Server mode needs exactly a flag and a directory
  // and runs no tests; other command lines go to the test runner.
  if (argc == 3 && std::string(argv[1]) == "--serve-evidence") {
    return kavzeledge::serve(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
