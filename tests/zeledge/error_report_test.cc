/*
 * Throws one sample of each failure the project reports, captures it as an exception pointer and
 * checks what error_report makes of it. A table pairs each throwing lambda with the expected kind,
 * text and state flag, and a single loop runs the rows independently of each other. The same
 * report is then fed to kind_and_text, so the joined form is held to the two separate fields.
 */
#include "zeledge/error_report.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/book.h"
#include "zeledge/durable.h"
#include "zeledge/errors.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"

namespace zeledge {
namespace {

// An empty text means the wording belongs to the JSON library, so the loop only asks for some
// non-empty text. is_state is true for the StateError row alone.
struct Case {
  std::string name;
  std::function<void()> raise;
  std::string kind;
  std::string text;
  bool is_state;
};

// Every boundary reports through this one mapping, so one table fixes what
// each failure is called on the wire.
TEST(ErrorReport, OneNameForEachFailure) {
  // The disk-full row carries an extended SQLite code, 13 | 256 = 269, and must still come out as
  // OperationalError.
  const std::vector<Case> cases = {
      {"state", [] { throw StateError("damaged evidence journal", "cause"); }, "StateError", "damaged evidence journal",
       true},
      {"grammar", [] { throw GrammarError("REFUSED_BAD_FIELD", "amount"); }, "GrammarError", "amount", false},
      {"value", [] { throw InvalidValueError("request too large"); }, "ValueError", "request too large", false},
      {"lookup", [] { throw LookupError("'request'"); }, "KeyError", "'request'", false},
      {"type", [] { throw TypeMismatchError("now must be a number"); }, "TypeError", "now must be a number", false},
      // The worker once called every SQLite failure OperationalError while
      // the journal called a damaged file DatabaseError: now both say this.
      {"sqlite corrupt", [] { throw platform::SqliteError(SQLITE_CORRUPT, "database disk image is malformed"); },
       "DatabaseError", "database disk image is malformed", false},
      {"sqlite busy", [] { throw platform::SqliteError(SQLITE_BUSY, "database is locked"); }, "OperationalError",
       "database is locked", false},
      {"sqlite full", [] { throw platform::SqliteError(SQLITE_FULL | (1 << 8), "disk full"); }, "OperationalError",
       "disk full", false},
      {"held lock", [] { throw platform::LockHeldError("held"); }, "BlockingIOError", "held", false},
      {"system", [] { throw std::system_error(5, std::generic_category(), "write book.jsonl"); }, "OSError",
       "write book.jsonl: Input/output error", false},
      {"memory", [] { throw std::bad_alloc(); }, "MemoryError", "out of memory", false},
      {"json out of range", [] { (void)Json::object().at("x"); }, "KeyError", "", false},
      {"json type", [] { (void)Json(1).get<std::string>(); }, "TypeError", "", false},
      {"other", [] { throw std::runtime_error("boom"); }, "RuntimeError", "boom", false},
      {"not an exception", [] { throw 7; }, "RuntimeError", "unknown failure", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr error;
    // The catch has to take everything because one row throws a plain int, and the pointer must be
    // captured inside the handler, while the exception is still current.
    try {
      c.raise();
    } catch (...) {
      error = std::current_exception();
    }
    // A row that failed to throw would leave the pointer null, so stop before reporting on
    // nothing.
    ASSERT_TRUE(error);
    const ErrorReport r = error_report(error);
    EXPECT_EQ(r.kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    } else {
      EXPECT_FALSE(r.text.empty());
    }
    EXPECT_EQ(r.is_state, c.is_state);
    EXPECT_EQ(kind_and_text(r), r.kind + ": " + r.text);
  }
}

}  // namespace
}  // namespace zeledge
