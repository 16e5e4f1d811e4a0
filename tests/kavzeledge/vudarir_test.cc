// The Vudarir read client against a fake read service on 127.0.0.1.
#include "kavzeledge/vudarir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_service.h"
#include "support/raw_socket.h"

namespace kavzeledge {
namespace {

using testsupport::FakeService;
using zeledge::Json;

// Runs the callable and returns a copy of the error it throws, so that one expression can check
// its code or status. Other exception types are not caught here. When nothing is thrown, the test
// is marked failed and an error built from "none" is returned, so the caller can go on to its own
// checks.
template <typename F>
VudarirError failure_of(F&& f) {
  try {
    f();
  } catch (const VudarirError& e) {
    EXPECT_STREQ(e.kind(), "VudarirError");
    return e;
  }
  ADD_FAILURE() << "no VudarirError";
  return VudarirError("none", "none");
}

TEST(VudarirClient, ReadsMembersWithoutCredentials) {
  FakeService service;
  const char* answer = R"({"state": {"urn:zeledge:member:acme": {"state": "ACTIVE", "decision_ref": "d-1"}},
                          "ledger_verified": true, "problems": []})";
  service.answer(200, answer);
  // The bare base and the one with a trailing slash must give the same target, without a doubled
  // slash. A path in the base is kept in front: "/chamber" gives
  // "/chamber/v1/members?verify=true".
  for (std::string base : {service.url(), service.url() + "/", service.url("/chamber")}) {
    SCOPED_TRACE(base);
    ChamberFetch fetch = chamber_fetch(base);
    EXPECT_EQ(fetch(), Json::parse(answer));
    // One service takes the requests of all three passes, so the newest one belongs to this base.
    auto seen = service.requests().back();
    EXPECT_EQ(seen.method, "GET");
    std::string prefix = base == service.url("/chamber") ? "/chamber" : "";
    EXPECT_EQ(seen.target, prefix + "/v1/members?verify=true");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    EXPECT_EQ(seen.header("Cookie"), std::nullopt);
  }
  // The answer is returned as it is, whatever its shape: the callers judge.
  service.answer(200, "[1, 2]");
  EXPECT_EQ(VudarirClient(service.url()).read_members(), Json::parse("[1, 2]"));
}

TEST(VudarirClient, EveryFailureIsCoded) {
  FakeService service;
  service.answer(503, R"({"detail": "maintenance"})");
  VudarirError refused = failure_of([&] { VudarirClient(service.url()).read_members(); });
  EXPECT_EQ(refused.code(), CHAMBER_REFUSED);
  EXPECT_EQ(refused.status(), 503);

  // A 200 whose body is not JSON counts as unreachable; the refused code above goes with an HTTP
  // error status.
  service.answer(200, "<html>", "text/html");
  EXPECT_EQ(failure_of([&] { VudarirClient(service.url()).read_members(); }).code(), CHAMBER_UNREACHABLE);

  testsupport::RawSocket closed(false);
  std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port);
  VudarirError unreachable = failure_of([&] { chamber_fetch(closed_url)(); });
  EXPECT_EQ(unreachable.code(), CHAMBER_UNREACHABLE);
  // No HTTP answer arrived, so there is no status to report and it is 0.
  EXPECT_EQ(unreachable.status(), 0);

  testsupport::RawSocket silent(true);
  std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port);
  EXPECT_EQ(failure_of([&] { VudarirClient(silent_url, std::chrono::milliseconds(300)).read_members(); }).code(),
            CHAMBER_UNREACHABLE);
}

TEST(VudarirClient, RefusesAnAddressItCannotReadWithoutCredentials) {
  // In order: empty, no scheme, a scheme other than HTTP, credentials in the address, a query, a
  // fragment, and no host.
  for (const char* url : {"", "chamber.example", "ftp://chamber.example", "http://user:pw@chamber.example",
                          "https://chamber.example/?x=1", "https://chamber.example/#top", "http:///v1"}) {
    SCOPED_TRACE(url);
    // The constructor itself must throw, before any read. The braces matter: with parentheses the
    // statement would declare a variable named url instead of building a client from it.
    EXPECT_EQ(failure_of([&] { VudarirClient{url}; }).code(), CHAMBER_URL_INVALID);
  }
  EXPECT_EQ(VudarirClient("https://chamber.example/").base_url(), "https://chamber.example");
  EXPECT_EQ(VudarirClient("http://10.0.0.2:8080/read").base_url(), "http://10.0.0.2:8080/read");
}

}  // namespace
}  // namespace kavzeledge
