// The one error report: any exception mapped to the kind name, the text and
// whether it is a state failure (one that must end the worker). Every
// boundary reports through it: the worker's command loop, the MCP tool
// surface and JSON-RPC loop, the journal's refusals and the HTTP handlers.
// Pure and thread-safe.
#pragma once

#include <exception>
#include <string>

#include "zeledge/error_kinds.h"

namespace zeledge {

struct ErrorReport {
  std::string kind;
  std::string text;
  bool is_state = false;
};

// The report of error. The system's own errors give their kind and text;
// SQLite failures are OPERATIONAL (busy, locked, cannot open, I/O, read-only,
// full, permission) or DATABASE (anything else); a held lock BLOCKING_IO;
// JSON value access TYPE (out of range: KEY); a system error OS; memory
// MEMORY; anything else RUNTIME. Never throws.
ErrorReport error_report(const std::exception_ptr& error) noexcept;

// "Kind: text", the form of an MCP error result.
std::string kind_and_text(const ErrorReport& report);

}  // namespace zeledge
