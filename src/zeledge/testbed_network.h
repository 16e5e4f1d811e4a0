// Simulated companies on different ERPs trading with each other: each has
// its own edge and adapter, and a trade records every step on both sides so
// that disagreements can be found from the records alone. Built for two
// companies and any number more. Not thread-safe; one trade at a time.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/adapters/base.h"
#include "zeledge/edge.h"
#include "zeledge/json.h"
#include "zeledge/members.h"

namespace zeledge {
namespace testbed {

// Systems in rotation order.
inline constexpr std::array<std::string_view, 4> ROTATION = {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO",
                                                             "DUZI-ZOVOZO"};

// Fault names of a trade; "none" is a clean trade.
inline constexpr std::array<std::string_view, 6> FAULTS = {
    "none", "missing_goods_receipt", "amount_mismatch", "partial_delivery", "duplicate_invoice", "silent_counterparty"};

struct Company {
  Member member;
  std::unique_ptr<ZELedge> edge;
  std::string company_code;
  std::string system_id;
  const std::string& member_id() const { return member.member_id; }
};

struct Trade {
  Company* buyer = nullptr;
  Company* seller = nullptr;
  std::string contract_no;
  Relation buyer_relation;
  Relation seller_relation;
  // canonical kind -> event key of the originator's record.
  std::map<std::string, std::string> events;
  // Set when the duplicate_invoice fault ran: accepted, or the refusal's
  // code (the error kind's name when it carries none).
  bool duplicate_accepted = false;
  std::optional<std::string> duplicate_refused;
};

struct Network {
  std::shared_ptr<MemberRegistry> registry;
  // Stable addresses: trades keep pointers to companies.
  std::vector<std::unique_ptr<Company>> companies;
};

// Systems: replaces the rotation when given. book_dir: books kept as
// DIR/co01.jsonl ...; absent keeps them in memory.
Network build_network(int count = 2, const std::optional<std::filesystem::path>& book_dir = std::nullopt,
                      const std::vector<std::string>& systems = {});

struct TradeOptions {
  std::string fault = "none";
  std::string amount = "12500.00";
  std::string currency = "EUR";
  std::string date = "2026-07-20";
};

Trade run_trade(Company& buyer, Company& seller, std::string_view contract_no, const TradeOptions& options = {});

// The adapter a simulated system records with.
std::shared_ptr<const adapters::ErpAdapter> system_adapter(std::string_view system_id);

}  // namespace testbed
}  // namespace zeledge
