// The small user tools of the `zeledge` program. Each takes its streams so
// tests can drive it in process; each returns the process exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zeledge::cli {

// Reads one JSON value and writes its canonical bytes with no newline.
// 0 on success, 1 on a refusal (message on err), 2 when the input is not JSON.
int canon(std::istream& in, std::ostream& out, std::ostream& err);

// Reads a grammar record, validates it and prints one line
// {"record": clean record, "record_hash": ..., "event_key": ...}.
// 0 on success, 1 on a refusal ("CODE: detail" on err), 2 when not JSON.
int record_hash(std::istream& in, std::ostream& out, std::ostream& err);

// Runs one trade between simulated companies with an optional fault and
// prints what the edges saw. 0 when a clean trade agreed or the injected
// fault was detected; 1 otherwise; 2 for fewer than two companies.
int demo(const std::string& fault, int companies, std::ostream& out, std::ostream& err);

struct BindDeviceArgs {
  std::string data_dir;
  std::string chamber_url;
  std::string member_id;
  std::string edge_id;
  std::string install_version;
  std::string install_hash;
  std::vector<std::string> capabilities;
};

// Binds this device's key to a member at the Vudarir and keeps the receipt
// in DIR/chamber-device-bind.json. 0 when bound, 2 on any refusal.
int bind_device(const BindDeviceArgs& args, std::ostream& out, std::ostream& err);

struct VerifyArgs {
  std::string book;        // empty: none
  std::string snapshots;   // empty: the custody journal beside the book
  std::string disclosure;  // empty: none
  bool json = false;
};

// Checks a book, its seals and a disclosure offline and prints one verdict
// line (or one JSON object). A progress line goes to err while the book is
// read, only when err is standard error on a terminal. 0 when everything
// verifies, 1 when something does not, 2 for a usage error.
int verify(const VerifyArgs& args, std::ostream& out, std::ostream& err);

struct WireInspectArgs {
  std::string frame_path;
  // A file holding the session key as hex text; empty: the MAC is not
  // checked. The key never travels on the command line.
  std::string key_file;
  // The signer's Ed25519 public key in hex; empty: a signature is only
  // reported as present.
  std::string public_key;
};

// Parses one frame file and prints its header, its objects, the MAC verdict
// and the signature, so a person can look at what crossed. 0 when it parses
// and every check asked for passes; 1 when the MAC or signature fails; 2
// when the file cannot be read or the frame is rejected.
int wire_inspect(const WireInspectArgs& args, std::ostream& out, std::ostream& err);

}  // namespace zeledge::cli
