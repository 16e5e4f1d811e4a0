// Databases for the coordinator's store tests: a fresh SQLite file, or a
// fresh database on the private PostgreSQL server that the ctest fixture
// (tests/support/postgres.sh) started. Without that server a PostgreSQL test
// skips and says why, and fails in CI (CI=true).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "platform/postgres.h"

namespace testsupport {

inline std::string pg_server_conninfo() {
  std::ifstream in(std::string(ZELEDGE_BINARY_DIR) + "/postgres-fixture/conninfo");
  std::string line;
  std::getline(in, line);
  return line;
}

// A new, empty database on the fixture's server: its "postgresql:" name, or
// empty (the caller skips) when no server runs.
inline std::string fresh_pg_database() {
  std::string server = pg_server_conninfo();
  if (server.empty()) {
    return {};
  }
  std::string name = "t_" + platform::to_hex(platform::random_bytes(8));
  platform::pg::Connection admin(server);
  // The name is made here of hex digits only; CREATE DATABASE takes no
  // parameters.
  admin.exec(("CREATE DATABASE " + name).c_str());
  std::string conn = server;
  auto at = conn.find("dbname=postgres");
  conn.replace(at, std::string("dbname=postgres").size(), "dbname=" + name);
  return "postgresql:" + conn;
}

inline bool pg_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define ZELEDGE_NEED_PG(db)                                                                        \
  do {                                                                                             \
    if ((db).empty()) {                                                                            \
      if (testsupport::pg_required()) {                                                            \
        FAIL() << "no PostgreSQL server: tests/support/postgres.sh could not start one";           \
      }                                                                                            \
      GTEST_SKIP() << "no PostgreSQL server (initdb/pg_ctl missing or the ctest fixture not run)"; \
    }                                                                                              \
  } while (0)

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zeledge-hack.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
