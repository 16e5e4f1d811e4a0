// Edge worker fixtures: a configuration with a known member and one
// counterparty, and "import" requests of the built-in ACME table.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "kavzeledge/edge_config.h"
#include "platform/file.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace testsupport {

inline const std::string WORKER_OWN = "urn:zeledge:member:acme";
inline const std::string WORKER_BETA = "urn:zeledge:member:beta";

inline zeledge::Json worker_config(bool rail) {
  zeledge::Json c = kavzeledge::default_edge_config();
  c["member_id"] = WORKER_OWN;
  c["counterparties"] = zeledge::Json::array({WORKER_BETA});
  if (rail) {
    c["rail"] = zeledge::Json::object({{"profile", kavzeledge::RAIL_PROFILE}});
  }
  return c;
}

inline void write_worker_config(const std::string& dir, const zeledge::Json& config) {
  platform::make_dirs(dir);
  platform::write_atomic(dir + "/" + kavzeledge::EDGE_CONFIG_FILE, kavzeledge::edge_config_text(config));
}

// A buyer's contract of the ACME table, numbered like its id.
inline zeledge::Json contract_import(const std::string& id) {
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = id;
  f.doc_date = "2026-07-20";
  f.amount = "100.00";
  f.currency = "EUR";
  zeledge::Json r = zeledge::Json::object();
  r["id"] = id;
  r["role"] = "BUYER";
  r["period"] = "2026-07";
  r["system"] = "DUZI-ZOVOZO";
  r["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
  r["contract_no"] = id;
  r["counterparty_id"] = WORKER_BETA;
  return r;
}

}  // namespace testsupport
