// The one URL and authority reader and the loopback and cross-origin rules
// built on it, as tables.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::url {
namespace {

TEST(UrlTest, UrlsAreSplitIntoTheirParts) {
  // Rows with ok false leave the remaining columns blank, because the loop moves on once the parse
  // result is checked.
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, user, host;
    int port;  // -1: none written
    std::string path, query, fragment;
  };
  // User and host split at the last "@", so "a@b@c:1" gives user "a@b", host "c" and port 1, and
  // "localhost@evil" names the host evil. Scheme and host are lowered while user, path and query
  // keep their case. A backslash, a percent escape or a space in the authority refuses the whole
  // URL.
  const std::vector<Case> cases = {
      {"http://localhost@evil/", true, "http", "localhost", "evil", -1, "/", "", ""},
      {"HTTPS://User:pw@Door.Example.COM:8443/a/b?x=1&y#frag", true, "https", "User:pw", "door.example.com", 8443,
       "/a/b", "x=1&y", "frag"},
      {"http://a@b@c:1", true, "http", "a@b", "c", 1, "", "", ""},
      {"http://[::1]:9/x", true, "http", "", "[::1]", 9, "/x", "", ""},
      {"http://[2001:DB8::1]", true, "http", "", "[2001:db8::1]", -1, "", "", ""},
      {"http://127.0.0.1?q#f", true, "http", "", "127.0.0.1", -1, "", "q", "f"},
      {"mailto:someone", true, "mailto", "", "", -1, "someone", "", ""},
      {"http://[::1", false, "", "", "", -1, "", "", ""},
      {"http://[evil]/", false, "", "", "", -1, "", "", ""},
      {"http://host:65536/", false, "", "", "", -1, "", "", ""},
      {"http://host:/", false, "", "", "", -1, "", "", ""},
      {"http://host:8a/", false, "", "", "", -1, "", "", ""},
      {"http://evil.example\\@localhost/", false, "", "", "", -1, "", "", ""},
      {"http://ev%69l/", false, "", "", "", -1, "", "", ""},
      {"http://a b/", false, "", "", "", -1, "", "", ""},
      {"http:///path", false, "", "", "", -1, "", "", ""},
      {"127.0.0.1:80", false, "", "", "", -1, "", "", ""},
      {"", false, "", "", "", -1, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    // ASSERT ends the test on a mismatch, so a wrongly refused URL never reaches the field checks
    // below.
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) {
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    // value_or folds a missing query and an empty one together; the table does not tell them
    // apart.
    EXPECT_EQ(u->query.value_or(""), c.query) << c.text;
    EXPECT_EQ(u->fragment.value_or(""), c.fragment) << c.text;
    // An empty host column on an accepted row means no authority at all, as in "mailto:someone",
    // which is stricter than an authority with an empty host.
    if (c.host.empty()) {
      EXPECT_FALSE(u->authority.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(u->authority.has_value()) << c.text;
    EXPECT_EQ(u->authority->user.value_or(""), c.user) << c.text;
    EXPECT_EQ(u->authority->host, c.host) << c.text;
    EXPECT_EQ(u->authority->port.value_or(-1), c.port) << c.text;
  }
  // The scheme supplies the port only when none is written: https gives 443, but ":1" wins over
  // it.
  EXPECT_EQ(effective_port(*parse_url("http://x")), 80);
  EXPECT_EQ(effective_port(*parse_url("https://x")), 443);
  EXPECT_EQ(effective_port(*parse_url("https://x:1")), 1);
}

TEST(UrlTest, OneLoopbackRule) {
  for (const std::string h : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "::1", "[::1]", "[0:0::1]"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  for (const std::string h : {"128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.evil.example", "localhost.evil",
                              "0.0.0.0", "::", "[::]", "[::2]", "evil", ""}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
  // A user part refuses the authority on either side of the "@", even where the host itself is
  // localhost.
  EXPECT_FALSE(is_local_authority("localhost@evil"));
  EXPECT_FALSE(is_local_authority("evil@localhost"));
  EXPECT_TRUE(is_local_authority(" localhost:8377 "));
  // The second argument adds hosts that count as local. Its entries carry no port, and "::"
  // matches the bracketed "[::]".
  EXPECT_TRUE(is_local_authority("0.0.0.0:8377", {"0.0.0.0"}));
  EXPECT_TRUE(is_local_authority("[::]:8377", {"::"}));
}

TEST(UrlTest, CrossOriginRuleForPosts) {
  struct Case {
    std::optional<std::string> host, origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8377", std::nullopt, true},
      {"127.0.0.1:8377", "http://127.0.0.1:8377", true},
      {"localhost:8377", "http://127.0.0.1:8377", true},
      {"localhost", "http://localhost", true},
      {"localhost:80", "http://localhost", true},
      {"[::1]:8377", "http://[::1]:8377", true},
      {"127.0.0.1:8377", "http://127.0.0.1:8378", false},
      {"127.0.0.1:8377", "https://127.0.0.1:8377", false},
      {"127.0.0.1:8377", "http://evil.example:8377", false},
      {"127.0.0.1:8377", "http://localhost@evil.example:8377", false},
      {"127.0.0.1:8377", "http://user@127.0.0.1:8377", false},
      {"127.0.0.1:8377", "http://127.0.0.1:8377/path", false},
      {"127.0.0.1:8377", "null", false},
      {"127.0.0.1:8377", "http://127.0.0.1:port", false},
      {"evil.example:8377", std::nullopt, false},
      {"user@127.0.0.1:8377", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The views borrow from the table row, which outlives the call, and a missing header stays
    // nullopt instead of turning into an empty string.
    std::optional<std::string_view> host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    std::optional<std::string_view> origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    EXPECT_EQ(post_allowed(host, origin), c.allowed) << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
  EXPECT_TRUE(post_allowed("edge.local:8377", "http://edge.local:8377", {"edge.local"}));
  // Listing the host does not open it to other origins: other.local is refused though its port
  // matches.
  EXPECT_FALSE(post_allowed("edge.local:8377", "http://other.local:8377", {"edge.local"}));
}

}  // namespace
}  // namespace platform::url
