/*
 * Prepares what a face serves: a simulated trade between two companies, or a view of a book file.
 */
#include "zeledge/mcp/demo_edge.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "zeledge/mcp/book_view.h"

namespace zeledge {
namespace mcp {

std::unique_ptr<DemoEdge> make_demo_edge() {
  auto demo = std::make_unique<DemoEdge>();
  demo->network = testbed::build_network(2);
  testbed::Company& buyer = *demo->network.companies[0];
  testbed::Company& seller = *demo->network.companies[1];
  testbed::TradeOptions options;
  options.fault = "partial_delivery";
  testbed::Trade trade = testbed::run_trade(buyer, seller, DEMO_CONTRACT, options);
  buyer.edge->seal(DEMO_PERIOD);
  seller.edge->seal(DEMO_PERIOD);
  // A plain pointer into network, valid only while the DemoEdge that owns the network lives.
  demo->edge = buyer.edge.get();
  auto records = std::make_shared<Json>(Json::array());
  for (auto& r : seller.edge->records(trade.seller_relation)) {
    records->push_back(std::move(r));
  }
  demo->counterparty_records = std::move(records);
  return demo;
}

ServedEdge open_served_edge(bool demo, const std::string& book_path) {
  ServedEdge served;
  // A path wins over the demo flag. With neither, both pointers stay null and view() must not be
  // called.
  if (!book_path.empty()) {
    served.book = open_book_view(book_path);
  } else if (demo) {
    served.demo = make_demo_edge();
  }
  return served;
}

}  // namespace mcp
}  // namespace zeledge
