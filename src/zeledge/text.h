// The one rule for "surrounding white space removed", wherever a value is
// read from text (amounts, adapter dates and quantities, key files, form
// fields, name lists). White space is every character Unicode gives the
// White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) and the
// information separators U+001C-U+001F. Spreadsheet exports pad cells with
// U+00A0, and one edge must never accept a value that another refuses for
// its padding. Only whole, well-formed UTF-8 sequences at either end are
// removed; the inside of a value is never touched.
#pragma once

#include <string_view>

namespace zeledge {

std::string_view strip_space(std::string_view text);

}  // namespace zeledge
