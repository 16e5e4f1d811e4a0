// The small user tools of the `zeledge` program. Each takes its streams so
// tests can drive it in process; each returns the process exit status.
#pragma once

#include <iosfwd>

namespace zeledge::cli {

// Reads one JSON value and writes its canonical bytes with no newline.
// 0 on success, 1 on a refusal (message on err), 2 when the input is not JSON.
int canon(std::istream& in, std::ostream& out, std::ostream& err);

// Reads a grammar record, validates it and prints one line
// {"record": clean record, "record_hash": ..., "event_key": ...}.
// 0 on success, 1 on a refusal ("CODE: detail" on err), 2 when not JSON.
int record_hash(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zeledge::cli
