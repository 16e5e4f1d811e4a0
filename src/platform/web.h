// Small text codings of the web: HTML escaping, percent-decoding and form
// bodies. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::web {

// Escapes & < > " and ' so the text is safe in element content and in
// quoted attribute values.
std::string html_escape(std::string_view text);
// Percent-encodes every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~"), so the text is one path segment or query value: "/", "?",
// "%" and "#" never keep their meaning.
std::string percent_encode(std::string_view text);

// Percent-decoding with "+" as a blank. The strict form refuses a broken
// escape; the lenient one keeps it as written, as form readers do.
std::optional<std::string> url_decode_strict(std::string_view text);
std::string url_decode(std::string_view text);

// The name/value pairs of an application/x-www-form-urlencoded body, in
// order, decoded leniently; a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body);

}  // namespace platform::web
