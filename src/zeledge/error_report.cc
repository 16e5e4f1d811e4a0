/*
 * Maps a captured exception to a report by rethrowing it and letting an ordered list of catch
 * clauses choose the kind. Building the report copies strings, which can itself throw, so the
 * public noexcept function wraps the mapping and falls back to a bare memory report with an empty
 * text.
 */
#include "zeledge/error_report.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/durable.h"
#include "zeledge/errors.h"

namespace zeledge {
namespace {

ErrorReport report_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    return {e.kind(), e.what(), true};
  } catch (const Error& e) {
    return {e.kind(), e.what(), false};
  } catch (const platform::LockHeldError& e) {
    return {kinds::BLOCKING_IO, e.what(), false};
  } catch (const platform::SqliteError& e) {
    // SQLite's extended result codes keep the primary code in the low byte, so masking lets one
    // case cover a whole family: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR.
    switch (e.code() & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_CANTOPEN:
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_FULL:
      case SQLITE_PERM:
        return {kinds::OPERATIONAL, e.what(), false};
      default:
        return {kinds::DATABASE, e.what(), false};
    }
  } catch (const nlohmann::json::out_of_range& e) {
    // This handler must precede the one for json::exception, its base class, or a missing key
    // would be reported as TYPE.
    return {kinds::KEY, e.what(), false};
  } catch (const nlohmann::json::exception& e) {
    return {kinds::TYPE, e.what(), false};
  } catch (const std::system_error& e) {
    return {kinds::OS, e.what(), false};
  } catch (const std::bad_alloc&) {
    return {kinds::MEMORY, "out of memory", false};
  } catch (const std::exception& e) {
    return {kinds::RUNTIME, e.what(), false};
  } catch (...) {
    return {kinds::RUNTIME, "unknown failure", false};
  }
}

}  // namespace

ErrorReport error_report(const std::exception_ptr& error) noexcept {
  try {
    return report_of(error);
  } catch (...) {
    // Only a failure to copy the text (out of memory) reaches here.
    ErrorReport r;
    r.kind = kinds::MEMORY;
    return r;
  }
}

std::string kind_and_text(const ErrorReport& report) {
  return report.kind + ": " + report.text;
}

}  // namespace zeledge
