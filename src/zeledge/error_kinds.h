// Every error kind name that crosses a boundary (a worker response's
// "error", an MCP error text's prefix, a journal's refusal), in one place.
// The system's own kinds name their exception class; the others name the
// general failure they stand for.
#pragma once

namespace zeledge::kinds {

// The system's own kinds.
inline constexpr const char* STATE = "StateError";
inline constexpr const char* GRAMMAR = "GrammarError";
inline constexpr const char* ADAPTER = "AdapterError";
inline constexpr const char* BOOK = "BookError";
inline constexpr const char* MONEY = "MoneyError";
inline constexpr const char* MEMBERSHIP = "MembershipError";
inline constexpr const char* CONFIG = "ConfigError";
inline constexpr const char* NOT_FOUND = "NotFoundError";
inline constexpr const char* SINK_CONFIG = "SinkConfigError";
inline constexpr const char* IDENTITY = "IdentityError";
inline constexpr const char* ENROLLMENT = "EnrollmentError";
inline constexpr const char* ROSTER = "RosterError";
inline constexpr const char* BOOK_VIEW = "BookViewError";
inline constexpr const char* CONNECTION = "ConnectionError";
inline constexpr const char* RPC = "RpcError";
inline constexpr const char* METHOD_NOT_SUPPORTED = "MethodNotSupportedError";
inline constexpr const char* EDGE_REFUSED = "EdgeRefusedError";
inline constexpr const char* EDGE_UNAVAILABLE = "EdgeUnavailableError";
inline constexpr const char* STEWARD = "StewardError";
inline constexpr const char* REGISTER_KAV = "RegisterKavError";
inline constexpr const char* VUDARIR = "VudarirError";
inline constexpr const char* HACKATHON = "HackathonError";
inline constexpr const char* HALDEK = "HaldekError";
inline constexpr const char* ACCOUNTING = "AccountingError";

// General kinds: a value, a type, a missing key, text, numbers, JSON.
inline constexpr const char* VALUE = "ValueError";
inline constexpr const char* TYPE = "TypeError";
inline constexpr const char* KEY = "KeyError";
inline constexpr const char* INDEX = "IndexError";
inline constexpr const char* ENCODING = "UnicodeEncodeError";
inline constexpr const char* INVALID_OPERATION = "InvalidOperation";
inline constexpr const char* JSON_DECODE = "JSONDecodeError";
inline constexpr const char* CANONICALIZATION = "CanonicalizationError";

// Failures below the system: the store, the operating system, memory, and
// anything else.
inline constexpr const char* OPERATIONAL = "OperationalError";  // SQLite: busy, locked, I/O, full, permission
inline constexpr const char* DATABASE = "DatabaseError";        // SQLite: any other failure (a corrupt file)
inline constexpr const char* BLOCKING_IO = "BlockingIOError";   // a lock another owner holds
inline constexpr const char* OS = "OSError";
inline constexpr const char* MEMORY = "MemoryError";
inline constexpr const char* RUNTIME = "RuntimeError";

}  // namespace zeledge::kinds
