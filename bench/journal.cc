// Journal append against the cheapest durable write SQLite offers: a bare
// one-row transaction in WAL mode with synchronous=FULL, on the same disk in
// the same run. The figure that matters is the ratio of appends per second
// to bare transactions per second (goal: at least 0.8).
//
// ZELEDGE_BENCH_DIR picks the folder (default: the system temp folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "zeledge/durable.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* env = std::getenv("ZELEDGE_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "bench_journal_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// An event of the size custody writes for one handoff.
zeledge::Json sample_event(std::int64_t i) {
  return zeledge::Json{{"kind", "handoff"}, {"snapshot_hash", std::string(60, 'a') + std::to_string(1000 + i % 9000)}};
}

void BM_BareSqliteTransaction(benchmark::State& state) {
  fs::path dir = bench_dir();
  std::string path = (dir / "bare.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE events (seq INTEGER PRIMARY KEY, body TEXT NOT NULL, digest TEXT NOT NULL)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO events (seq, body, digest) VALUES (?, ?, ?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  const std::string digest(64, 'd');
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    std::string body = sample_event(seq).dump();
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, seq);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, digest.data(), 64, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) {
      state.SkipWithError("commit failed");
      break;
    }
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

void BM_JournalAppend(benchmark::State& state) {
  fs::path dir = bench_dir();
  {
    zeledge::Journal journal((dir / "journal.sqlite").string(),
                             zeledge::Json{{"schema", "ZELEDGE_BENCH_V1"}, {"member", "urn:zeledge:member:alpha"}});
    std::int64_t i = 0;
    for (auto _ : state) {
      journal.append(sample_event(++i));
    }
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

// Repetitions are interleaved at random (see main), so drift in the disk's
// speed falls on both sides alike.
BENCHMARK(BM_BareSqliteTransaction)->MinTime(0.5)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_JournalAppend)->MinTime(0.5)->Repetitions(7)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bare = reporter.median_.find("BM_BareSqliteTransaction");
  auto journal = reporter.median_.find("BM_JournalAppend");
  if (bare != reporter.median_.end() && journal != reporter.median_.end() && journal->second > 0) {
    // Appends per second over bare transactions per second.
    std::printf("journal_append / bare_sqlite_transaction throughput ratio: %.3f (goal >= 0.8)\n",
                bare->second / journal->second);
  }
  benchmark::Shutdown();
  return 0;
}
