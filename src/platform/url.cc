/*
 * Reads authorities and URLs into parts and decides whether a host means this machine. The header
 * checks build on the parser: a header is trimmed and parsed, then its host is compared with the
 * loopback forms and the caller's extra hosts. Hosts are lowered when parsed and again when
 * compared, so the comparisons also take names that never went through the parser. Text that
 * cannot be read gives an empty result, which the checks treat as a refusal.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <cctype>

namespace platform::url {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool is_digits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool has_blank_or_control(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return true;
    }
  }
  return false;
}

bool is_ipv6_literal(std::string_view inside) {
  if (inside.empty() || inside.size() > 45) {
    return false;
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &addr) == 1;
}

bool is_name(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

bool is_loopback_v4(std::string_view name) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t dot = name.find('.', i);
    std::string_view part = name.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // The length check runs before std::stoi, so at most three digits are converted and it cannot
    // overflow.
    if (!is_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    i = dot + 1;
  }
  // Short forms such as 127.1 give fewer parts and are refused.
  return parts == 4;
}

// A host as compared: lower case, an IPv6 literal in brackets.
std::string comparable(std::string_view host) {
  std::string h = lower(host);
  // "::1" becomes "[::1]" here, so it matches a parsed host, which keeps its brackets. The
  // comparison stays textual: a longer spelling of the same address does not match.
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) {
    h = "[" + h + "]";
  }
  return h;
}

bool admitted_host(const std::string& host, const std::vector<std::string>& extra_hosts) {
  if (is_loopback_host(host)) {
    return true;
  }
  for (const auto& extra : extra_hosts) {
    if (!extra.empty() && same_host(host, extra)) {
      return true;
    }
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
  // A slash, question mark or hash would end the authority in a URL, so a Host header holding one
  // is refused rather than cut short.
  if (text.empty() || has_blank_or_control(text) || text.find_first_of("\\%/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  Authority out;
  std::size_t at = text.rfind('@');
  std::string_view hostport = text;
  if (at != std::string_view::npos) {
    // A leading "@" still sets user, to an empty string, so the checks that demand no user part
    // refuse "@localhost" too.
    out.user = std::string(text.substr(0, at));
    hostport = text.substr(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(hostport.substr(1, close - 1))) {
      return std::nullopt;
    }
    out.host = lower(hostport.substr(0, close + 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon ends the name, so an unbracketed "::1" has an empty name and is refused.
    std::size_t colon = hostport.find(':');
    std::string_view name = hostport.substr(0, colon);
    if (!is_name(name)) {
      return std::nullopt;
    }
    out.host = lower(name);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
  }
  if (has_port) {
    // Five digits at most keep std::stoi in range; the value check then refuses 65536 to 99999. A
    // colon with no digits after it is refused as well.
    if (!is_digits(port_text) || port_text.size() > 5) {
      return std::nullopt;
    }
    int port = std::stoi(std::string(port_text));
    if (port > 65535) {
      return std::nullopt;
    }
    out.port = port;
  }
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  if (has_blank_or_control(text)) {
    return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  Url out;
  out.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut first, since it may hold "?"; the query next, since it may hold "/". For
  // "//h?x=/y" the authority is "h" and the query "x=/y".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    auto authority = parse_authority(rest.substr(0, slash));
    if (!authority) {
      return std::nullopt;
    }
    out.authority = std::move(*authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  out.path = std::string(rest);
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") {
    return true;
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') == std::string::npos) {
    return is_loopback_v4(h);
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, h.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
}

std::optional<int> effective_port(const Url& url) {
  if (url.authority && url.authority->port) {
    return url.authority->port;
  }
  if (url.scheme == "http") {
    return 80;
  }
  if (url.scheme == "https") {
    return 443;
  }
  return std::nullopt;
}

bool same_host(std::string_view a, std::string_view b) {
  return comparable(a) == comparable(b);
}

bool is_local_authority(std::string_view host_header, const std::vector<std::string>& extra_hosts) {
  auto host = parse_authority(trim_blanks(host_header));
  return host && !host->user && admitted_host(host->host, extra_hosts);
}

bool post_allowed(std::optional<std::string_view> host_header, std::optional<std::string_view> origin_header,
                  const std::vector<std::string>& extra_hosts) {
  if (!host_header) {
    return false;
  }
  auto host = parse_authority(trim_blanks(*host_header));
  if (!host || host->user || !admitted_host(host->host, extra_hosts)) {
    return false;
  }
  if (!origin_header) {
    return true;
  }
  auto origin = parse_url(trim_blanks(*origin_header));
  // An origin is scheme, host and port alone, so even a trailing "/" refuses. The literal Origin
  // "null" has no colon and fails to parse.
  if (!origin || origin->scheme != "http" || !origin->authority || origin->authority->user || !origin->path.empty() ||
      origin->query || origin->fragment || !admitted_host(origin->authority->host, extra_hosts)) {
    return false;
  }
  return origin->authority->port.value_or(80) == host->port.value_or(80);
}

}  // namespace platform::url
