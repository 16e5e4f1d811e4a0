#include "zeledge/cli.h"

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/canonical.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"

namespace zeledge::cli {
namespace {

std::string slurp(std::istream& in) { return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}; }

}  // namespace

int canon(std::istream& in, std::ostream& out, std::ostream& err) {
  Json value;
  try {
    value = parse_json(slurp(in));
  } catch (const JsonParseError& e) {
    err << "not JSON: " << e.what() << "\n";
    return 2;
  }
  try {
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
    value = parse_json(slurp(in));
  } catch (const JsonParseError& e) {
    err << "not JSON: " << e.what() << "\n";
    return 2;
  }
  try {
    Json clean = grammar::validate(value);
    Json line = Json::object();
    line["record"] = clean;
    line["record_hash"] = grammar::record_hash(clean);
    line["event_key"] = grammar::event_key_of(clean);
    out << dumps(line, {.ensure_ascii = true}) << "\n";
    return 0;
  } catch (const CodedError& e) {
    err << e.code() << ": " << e.detail() << "\n";
    return 1;
  } catch (const Error& e) {
    err << e.kind() << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zeledge::cli
