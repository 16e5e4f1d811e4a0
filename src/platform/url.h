// One reader for URLs and authorities (RFC 3986 shapes, read strictly), and
// the one loopback rule every check uses: the page's Host check, the
// bearer-token rule of outbound sinks, base-URL, Origin and webhook checks.
// The authority ends at the first "/", "?" or "#"; the user part is
// everything before its last "@", so "http://localhost@evil/" names the
// host "evil". Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct Authority {
  std::optional<std::string> user;  // the part before "@", as written
  std::string host;                 // lower case; an IPv6 literal keeps its brackets: "[::1]"
  std::optional<int> port;          // 0..65535; absent when not written
};

struct Url {
  std::string scheme;  // lower case
  std::optional<Authority> authority;
  std::string path;  // as written, possibly empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// host [":" port], with an optional user part before "@". Host: a name of
// letters, digits, "-", "." and "_", or a bracketed IPv6 literal. Port: one
// to five digits up to 65535. Blanks, control bytes, "\" and percent escapes
// in the authority make it unreadable (nothing), as does an empty host.
std::optional<Authority> parse_authority(std::string_view text);

// scheme ":" ["//" authority] path ["?" query] ["#" fragment]. Nothing when
// the scheme is not a letter followed by letters, digits, "+", "-" or ".",
// when the authority is unreadable, or when the text holds a blank or a
// control byte.
std::optional<Url> parse_url(std::string_view text);

// 127.0.0.0/8 as four decimal parts, "localhost", and the IPv6 loopback
// address, bracketed or not. Case-insensitive.
bool is_loopback_host(std::string_view host);

// The port written, or the scheme's default (80 for http, 443 for https);
// nothing for other schemes without a port.
std::optional<int> effective_port(const Url& url);

// Whether two hosts are the same name: case-insensitive, with IPv6 literals
// compared bracketed ("::1" and "[::1]" match).
bool same_host(std::string_view a, std::string_view b);

// The cross-origin rule for POSTs of a page served on this machine:
// the Host header must be an authority without user part whose host is a
// loopback name or one of extra_hosts; without an Origin header the POST is
// allowed; an Origin must be an http origin without user part whose host is
// a loopback name or one of extra_hosts and whose port (80 when omitted)
// equals the Host's (80 when omitted). Anything unreadable refuses.
bool post_allowed(std::optional<std::string_view> host_header, std::optional<std::string_view> origin_header,
                  const std::vector<std::string>& extra_hosts = {});

// A Host header naming this machine: an authority without user part whose
// host is a loopback name or one of extra_hosts.
bool is_local_authority(std::string_view host_header, const std::vector<std::string>& extra_hosts = {});

}  // namespace platform::url
