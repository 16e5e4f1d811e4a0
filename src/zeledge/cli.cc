/*
 * Carries out the commands for canonical bytes, record hashing, a simulated trade, device binding
 * and offline verification. Each function takes its input and streams from the caller, writes
 * results to out and refusals to err, and returns the exit status. No state is kept between calls.
 * Only the exception types named in the handlers become a status; others pass on to the caller.
 */
#include "zeledge/cli.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/file.h"
#include "zeledge/canonical.h"
#include "zeledge/edge.h"
#include "zeledge/enrollment.h"
#include "zeledge/grammar.h"
#include "zeledge/identity.h"
#include "zeledge/json.h"
#include "zeledge/matching.h"
#include "zeledge/testbed_network.h"
#include "zeledge/verify.h"

namespace zeledge::cli {
namespace {

// Stream buffer iterators take every byte to the end of the stream, including whitespace that
// formatted input would skip.
std::string slurp(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int canon(std::istream& in, std::ostream& out, std::ostream& err) {
  Json value;
  try {
    // The options match those in record_hash, so both commands accept the same text.
    value = parse_json(slurp(in), ParseOptions{.unique_names = true, .overflowing_floats = true});
  } catch (const JsonParseError& e) {
    err << "not JSON: " << e.what() << "\n";
    return 2;
  }
  try {
    // The encoding is complete before the first byte is written, so a refused value leaves out
    // untouched.
    out << canonical_bytes(value);
    out.flush();
    return 0;
  } catch (const Error& e) {
    err << e.what() << "\n";
    return 1;
  }
}

int record_hash(std::istream& in, std::ostream& out, std::ostream& err) {
  Json value;
  try {
    value = parse_json(slurp(in), ParseOptions{.unique_names = true, .overflowing_floats = true});
  } catch (const JsonParseError& e) {
    err << "not JSON: " << e.what() << "\n";
    return 2;
  }
  try {
    // The hash, the event key and the printed record all come from the validated copy, not from
    // the raw input, so the printed line agrees with itself.
    Json clean = grammar::validate(value);
    Json line = Json::object();
    line["record"] = clean;
    line["record_hash"] = grammar::record_hash(clean);
    line["event_key"] = grammar::event_key_of(clean);
    out << dumps(line, {.ensure_ascii = true}) << "\n";
    return 0;
  } catch (const CodedError& e) {
    // Handlers are tried in order: a coded refusal shows its code, and the more general one below
    // falls back to the error kind.
    err << e.code() << ": " << e.detail() << "\n";
    return 1;
  } catch (const Error& e) {
    err << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
}

int demo(const std::string& fault, int companies, std::ostream& out, std::ostream& err) {
  using matching::pad_right;
  bool known = false;
  for (auto f : testbed::FAULTS) {
    known = known || f == fault;
  }
  if (!known) {
    err << "unknown fault " << quoted(std::string_view(fault)) << "\n";
    return 2;
  }
  // The buyer and the seller are taken from positions 0 and 1, so both must exist.
  if (companies < 2) {
    err << "the demo needs at least two companies, got " << companies << "\n";
    return 2;
  }
  testbed::Network net = testbed::build_network(companies);
  testbed::Company& buyer = *net.companies[0];
  testbed::Company& seller = *net.companies[1];

  out << "ZELedge testbed \xe2\x80\x94 " << companies << " simulated companies (semantics, not scale)\n\n";
  // Lists at most four companies: with 6, four lines are followed by "and 2 more".
  for (std::size_t i = 0; i < net.companies.size() && i < 4; ++i) {
    const testbed::Company& c = *net.companies[i];
    out << "  " << pad_right(c.member.legal_name, 22) << " " << pad_right(c.member_id(), 32) << " on " << c.system_id
        << "\n";
  }
  if (companies > 4) {
    out << "  \xe2\x80\xa6 and " << companies - 4 << " more\n";
  }

  testbed::TradeOptions options;
  options.fault = fault;
  testbed::Trade trade = testbed::run_trade(buyer, seller, "SLA-BR-2", options);

  out << "\ntrade  " << buyer.member_id() << " (BUYER, " << buyer.system_id << ")\n";
  out << "    \xc3\x97  " << seller.member_id() << " (SELLER, " << seller.system_id << ")\n";
  out << "  contract SLA-BR-2 \xc2\xb7 relation " << trade.buyer_relation.ref.substr(0, 16) << "\xe2\x80\xa6\n";
  out << "  fault injected: " << fault << "\n\n";

  for (auto [label, company] : {std::pair{"buyer", &buyer}, std::pair{"seller", &seller}}) {
    // Both books are sealed before the disclosure step, which is tried only when the buyer holds a
    // seal. An empty result means there was nothing to seal and is not an error.
    std::optional<Snapshot> s = company->edge->seal("2026-07-20");
    out << "  " << pad_right(label, 7) << " book: " << company->edge->book().height() << " records \xc2\xb7 snapshot: ";
    if (s) {
      out << "root " << s->root.substr(0, 16) << "\xe2\x80\xa6 over " << s->record_count << " records\n";
    } else {
      out << "nothing to seal \xe2\x80\x94 silence is free\n";
    }
  }

  // The review is made from the buyer's side: its edge receives the seller's records and compares
  // them under its own relation.
  matching::Report report =
      buyer.edge->review_against(seller.edge->records(trade.seller_relation), trade.buyer_relation);
  out << "\n" << report.text() << "\n\n";

  if (trade.duplicate_refused) {
    out << "  the second invoice under the same number was refused: " << *trade.duplicate_refused << "\n\n";
  }

  auto invoice = trade.events.find("INVOICE");
  if (invoice != trade.events.end() && !buyer.edge->sealed().empty()) {
    try {
      Disclosure d = buyer.edge->disclose(invoice->second);
      out << "  disclosure for the invoice: leaf + " << d.path.size() << " path hashes = " << d.bytes()
          << " B \xc2\xb7 verifies offline: " << (d.verify() ? "true" : "false") << "\n";
    } catch (const NotFoundError&) {
      // The buyer never recorded that event: nothing to hand over.
    }
  }

  std::size_t disputed = report.disagreements().size();
  out << "\n  verdict: ";
  if (report.agreed()) {
    out << "agreed on every event\n";
  } else {
    out << disputed << " disputed event(s) \xe2\x80\x94 this is where a Vudarir starts\n";
  }
  out.flush();

  if (fault == "none") {
    return report.agreed() ? 0 : 1;
  }
  // An injected fault must be seen; a run that hides it is a failure.
  bool shown = disputed > 0 || (fault == "duplicate_invoice" && trade.duplicate_refused.has_value());
  return shown ? 0 : 1;
}

// Works in a fixed order: obtain the device key, send the enrollment, store the receipt, then
// print the status line. Each step returns 2 on failure, so DEVICE_BOUND is printed only after the
// receipt has been written.
int bind_device(const BindDeviceArgs& args, std::ostream& out, std::ostream& err) {
  std::optional<DeviceIdentity> identity;
  try {
    identity = load_or_create(args.data_dir);
  } catch (const Error& e) {
    err << "DEVICE-BIND-STOP: " << e.what() << "\n";
    return 2;
  }
  // An empty identity is a separate case from an exception: the machine cannot sign at all, so it
  // gets its own message.
  if (!identity) {
    err << "this machine has no Ed25519 signing facility; a device cannot be bound without one\n";
    return 2;
  }
  DeviceEnrollment enrollment;
  enrollment.member_id = args.member_id;
  enrollment.edge_id = args.edge_id;
  enrollment.install_version = args.install_version;
  enrollment.install_hash = args.install_hash;
  // This capability is put first in every enrollment; the caller's follow in their given order,
  // and duplicates are not removed.
  enrollment.capabilities = {"zoderid"};
  enrollment.capabilities.insert(enrollment.capabilities.end(), args.capabilities.begin(), args.capabilities.end());
  Json result;
  try {
    // The qualified name selects the enrollment function rather than this command of the same
    // name.
    result = zeledge::bind_device(args.chamber_url, enrollment, *identity);
  } catch (const EnrollmentError& e) {
    err << "DEVICE-BIND-STOP: " << e.what() << "\n";
    return 2;
  } catch (const IdentityError& e) {
    err << "DEVICE-BIND-STOP: " << e.what() << "\n";
    return 2;
  }
  std::string receipt = dumps(result, {.ensure_ascii = true, .sort_keys = true, .indent = 2}) + "\n";
  try {
    // The bind request has already returned a result here, so status 2 from this step concerns the
    // receipt, not the request.
    platform::write_atomic((std::filesystem::path(args.data_dir) / "chamber-device-bind.json").string(), receipt);
  } catch (const std::exception& e) {
    err << "DEVICE-BIND-STOP: the bind receipt could not be written: " << e.what() << "\n";
    return 2;
  }
  Json line = Json::object();
  line["status"] = "DEVICE_BOUND";
  // A member absent from the reply is printed as null instead of raising an exception.
  line["member_id"] = result.value("member_id", Json());
  line["decision_ref"] = result.value("decision_ref", Json());
  out << dumps(line) << "\n";
  return 0;
}

int verify(const VerifyArgs& args, std::ostream& out, std::ostream& err) {
  verify::Request request;
  // Turns an empty argument into an absent one, so the request can tell "not given" from a path.
  auto named = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  request.book = named(args.book);
  request.snapshots = named(args.snapshots);
  request.disclosure = named(args.disclosure);
  if (request.snapshots && !request.book && !request.disclosure) {
    err << "zeledge verify: --snapshots needs a BOOK or a --disclosure FILE to check against\n";
    return 2;
  }
  // Comparing addresses keeps progress text out of any other stream a caller passes in. Descriptor
  // 2 is standard error.
  const bool show_progress = &err == &std::cerr && platform::is_terminal(2);
  bool progress_shown = false;
  if (show_progress) {
    auto last = std::chrono::steady_clock::now();
    // last is copied into the lambda and updated there, hence mutable. It starts at the current
    // time, so nothing is shown in the first 200 ms, and later updates are at least that far
    // apart. progress_shown is held by reference, because the code after the run reads it.
    request.progress = [&err, &progress_shown, last](const verify::Progress& p) mutable {
      auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(200)) {
        return;
      }
      last = now;
      // Multiplying before dividing keeps the integer result useful: 1 byte of 3 gives 33. A total
      // of zero counts as 100 and avoids a division by zero.
      int percent = p.total_bytes > 0 ? static_cast<int>(100 * p.bytes / p.total_bytes) : 100;
      err << "\rverifying: " << p.entries << " entries, " << percent << "% of the book" << std::flush;
      progress_shown = true;
    };
  }
  verify::Result result;
  try {
    result = verify::run(request);
  } catch (const verify::UsageError& e) {
    if (progress_shown) {
      // Returns to the start of the line and erases it, so the message does not run into leftover
      // progress text. The normal path below does the same before the verdict.
      err << "\r\x1b[K" << std::flush;
    }
    err << "zeledge verify: " << e.what() << "\n";
    return 2;
  }
  if (progress_shown) {
    err << "\r\x1b[K" << std::flush;
  }
  if (args.json) {
    out << dumps(verify::to_json(result), {.ensure_ascii = false}) << "\n";
  } else {
    out << verify::verdict(result) << "\n";
  }
  out.flush();
  // The status comes from the result itself, so it is the same for text and JSON output.
  return result.verifies() ? 0 : 1;
}

}  // namespace zeledge::cli
