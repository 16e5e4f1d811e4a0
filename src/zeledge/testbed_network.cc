/*
 * Builds companies on different simulated ERPs and plays a trade between two of them, from
 * contract to payment. For each step the figures become a native document, which the acting
 * company's edge records in its own relation; the originating side goes first, so that its event
 * key is at hand for later steps. Companies must outlive the trades that point to them. Faults are
 * played by skipping records, changing a figure or repeating an invoice.
 */
#include "zeledge/testbed_network.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "zeledge/adapters/generic.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace testbed {
namespace {

// Pads to at least width digits and never cuts: at width 2, 7 gives "07" and 100 gives "100".
std::string numbered(int n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d", width, n);
  return buf;
}

bool is_generic_system(std::string_view system) {
  return system == adapters::ACME_SYSTEM || system == adapters::ARIBA_SYSTEM || system == adapters::ALIBABA_SYSTEM;
}

// One side of a step: who writes, under which number, with which figures.
struct Side {
  Company* company;
  Relation* relation;
  std::string number;
  std::optional<std::string> amount;
  std::vector<NativeLine> lines;
};

struct StepExtra {
  std::optional<std::string> fulfills_event;
  std::optional<std::string> settles_originator_doc_no;
};

// Keeps references to the trade and its options, so it must not outlive either. trade.seller must
// be set before the first step, because silent() compares with it.
class TradeRun {
 public:
  TradeRun(Trade& trade, const TradeOptions& options) : trade_(trade), options_(options) {}

  // The originator records its own document, then the other side records
  // its view of the same event under its own number, naming the
  // originator's number so the two records pair.
  void both(std::string_view kind, const Side& originator, const Side& other, const StepExtra& extra = {}) {
    std::optional<std::string> key;
    if (!silent(originator)) {
      Entry e = record(kind, originator, std::nullopt, extra);
      key = originator.company->edge->event_key_for(e);
      // Kept for later steps: the goods receipt names the delivery note's key. A silent originator
      // leaves no key here.
      trade_.events[std::string(kind)] = *key;
    }
    if (!silent(other)) {
      // Runs even when the originator was silent, so this record may name a number that nobody
      // recorded.
      record(kind, other, originator.number, extra);
    }
  }

  Entry record(std::string_view kind, const Side& side, const std::optional<std::string>& originator_doc_no,
               const StepExtra& extra) {
    NativeFacts facts;
    facts.company_code = side.company->company_code;
    facts.document_no = side.number;
    facts.doc_date = options_.date;
    if (side.amount) {
      facts.amount = side.amount;
      facts.currency = options_.currency;
    }
    facts.lines = side.lines;
    Json native = native_document(side.company->system_id, kind, facts);
    RecordOptions ro;
    ro.originator_doc_no = originator_doc_no;
    ro.fulfills_event = extra.fulfills_event;
    ro.settles_originator_doc_no = extra.settles_originator_doc_no;
    return side.company->edge->record(native, *side.relation, ro);
  }

 private:
  // Under this fault the seller skips its records in both roles, so only the buyer's remain.
  bool silent(const Side& side) const {
    return options_.fault == "silent_counterparty" && side.company == trade_.seller;
  }

  Trade& trade_;
  const TradeOptions& options_;
};

}  // namespace

std::shared_ptr<const adapters::ErpAdapter> system_adapter(std::string_view system_id) {
  if (is_generic_system(system_id)) {
    return std::make_shared<adapters::ErpAdapter>(adapters::builtin_generic_adapter(system_id));
  }
  return std::make_shared<adapters::ErpAdapter>(adapters::adapter_for(system_id));
}

Network build_network(int count, const std::optional<std::filesystem::path>& book_dir,
                      const std::vector<std::string>& systems) {
  if (count < 1) {
    throw InvalidValueError("a network needs at least one company, got " + std::to_string(count));
  }
  Network net;
  net.registry = std::make_shared<MemberRegistry>();
  std::vector<std::string> chosen;
  for (int i = 0; i < count; ++i) {
    // Wraps around: with four systems the fifth company (i = 4) gets the first one again.
    std::string system = systems.empty() ? std::string(ROTATION[static_cast<std::size_t>(i) % ROTATION.size()])
                                         : systems[static_cast<std::size_t>(i) % systems.size()];
    std::string n = numbered(i + 1, 2);
    net.registry->register_member(Member("urn:zeledge:member:co" + n, "Company " + n + " d.o.o.", "HR", system));
    chosen.push_back(system);
  }
  if (book_dir) {
    std::filesystem::create_directories(*book_dir);
  }
  // All members are registered by now, so each edge is handed a registry that already holds every
  // partner.
  std::shared_ptr<const MemberRegistry> registry = net.registry;
  for (int i = 0; i < count; ++i) {
    const Member& member = net.registry->get("urn:zeledge:member:co" + numbered(i + 1, 2));
    EdgeOptions options;
    if (book_dir) {
      const std::string& id = member.member_id;
      // The part after the last colon names the file: urn:zeledge:member:co01 gives co01.jsonl.
      options.book_path = (*book_dir / (id.substr(id.rfind(':') + 1) + ".jsonl")).string();
    }
    auto company = std::make_unique<Company>(Company{
        member,
        std::make_unique<ZELedge>(member.member_id, registry, system_adapter(chosen[static_cast<std::size_t>(i)]),
                                  options),
        "C" + numbered(i + 1, 3),
        chosen[static_cast<std::size_t>(i)],
    });
    net.companies.push_back(std::move(company));
  }
  return net;
}

Trade run_trade(Company& buyer, Company& seller, std::string_view contract_no, const TradeOptions& options) {
  Trade trade;
  trade.buyer = &buyer;
  trade.seller = &seller;
  trade.contract_no = std::string(contract_no);
  trade.buyer_relation = buyer.edge->open_relation(contract_no, seller.member_id(), "BUYER");
  trade.seller_relation = seller.edge->open_relation(contract_no, buyer.member_id(), "SELLER");

  const std::vector<NativeLine> lines = {{"WIDGET-A", "100", "PCE"}};
  const std::vector<NativeLine> short_lines = {{"WIDGET-A", "80", "PCE"}};
  const std::optional<std::string> amount = options.amount;
  Relation* br = &trade.buyer_relation;
  Relation* sr = &trade.seller_relation;
  TradeRun run(trade, options);

  run.both("CONTRACT", {&seller, sr, trade.contract_no, amount, {}},
           {&buyer, br, trade.contract_no + "-IN", amount, {}});
  run.both("PURCHASE_ORDER", {&buyer, br, "PO-A-145", amount, {}}, {&seller, sr, "SO-B-882", amount, {}});
  run.both("ORDER_CONFIRMATION", {&seller, sr, "OC-B-901", amount, {}}, {&buyer, br, "OC-A-146", amount, {}});
  run.both("DELIVERY_NOTE", {&seller, sr, "DN-B-311", std::nullopt, lines},
           {&buyer, br, "DN-A-147", std::nullopt, lines});
  if (options.fault != "missing_goods_receipt") {
    // In a partial delivery both sides record 80 of the 100 units, so they agree with each other
    // but not with the delivery note.
    const auto& received = options.fault == "partial_delivery" ? short_lines : lines;
    StepExtra extra;
    // A silent seller leaves no delivery note key. Without this check operator[] would insert an
    // empty one and the receipt would name it.
    if (trade.events.contains("DELIVERY_NOTE")) {
      extra.fulfills_event = trade.events["DELIVERY_NOTE"];
    }
    run.both("GOODS_RECEIPT", {&buyer, br, "GR-A-722", std::nullopt, received},
             {&seller, sr, "GR-B-312", std::nullopt, received}, extra);
  }
  // Only the buyer's figure changes: with the default 12500.00 the two views differ by 1000.00.
  // The figure is fixed, so the fault needs an amount other than 13500.00.
  std::optional<std::string> buyer_view =
      options.fault == "amount_mismatch" ? std::optional<std::string>("13500.00") : amount;
  run.both("INVOICE", {&seller, sr, "INV-B-08-2026", amount, {}}, {&buyer, br, "AP-A-5501", buyer_view, {}});
  run.both("PAYMENT", {&buyer, br, "PAY-A-9001", amount, {}}, {&seller, sr, "BANK-B-77", amount, {}},
           StepExtra{std::nullopt, std::string("INV-B-08-2026")});

  if (options.fault == "duplicate_invoice") {
    try {
      // Calls record directly so that the seller alone writes again, under the same invoice number
      // but with another amount.
      run.record("INVOICE", {&seller, sr, "INV-B-08-2026", std::string("14000.00"), {}}, std::nullopt, {});
      trade.duplicate_accepted = true;
    } catch (const CodedError& e) {
      // CodedError is caught first, so a code is preferred to the kind. Exceptions of other types
      // leave run_trade.
      trade.duplicate_refused = e.code();
    } catch (const Error& e) {
      trade.duplicate_refused = e.kind();
    }
  }
  return trade;
}

}  // namespace testbed
}  // namespace zeledge
