/*
 * Checks trade records against a fixed grammar and derives the hashes that identify relations,
 * events and records. validate picks the rules for the record's kind, settles which fields are
 * unknown or missing, cleans each value by its rule and then applies the checks that span several
 * fields. The tables FIELDS and KINDS drive this, so a field's presence and its format are decided
 * in separate places. Refusals go through one helper that throws GrammarError with a code. The
 * hashing functions check their identifying parts, except record_hash, which takes its input as
 * given.
 */
#include "zeledge/grammar.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/canonical.h"
#include "zeledge/decimal.h"
#include "zeledge/money.h"

namespace zeledge::grammar {
namespace {

// ---- patterns (ASCII only, whole value) ----

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_alpha(char c) {
  return is_upper(c) || is_lower(c);
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}

template <typename Pred>
bool all(std::string_view s, Pred pred) {
  // True for an empty text, so callers that need content must test the length themselves.
  return std::all_of(s.begin(), s.end(), pred);
}

// One leading character of `first`, then 0..max_rest characters of `rest`.
template <typename First, typename Rest>
bool lead_then(std::string_view s, std::size_t max_rest, First first, Rest rest) {
  // The limit excludes the leading character, so max_rest 31 allows 32 characters in all. An empty
  // text fails before s[0] is read.
  return !s.empty() && s.size() <= max_rest + 1 && first(s[0]) && all(s.substr(1), rest);
}

bool is_date(std::string_view s) {
  // Tests the shape only: four, two and two digits around the dashes. The length is tested first,
  // which keeps the fixed positions in range.
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && all(s.substr(0, 4), is_digit) &&
         all(s.substr(5, 2), is_digit) && all(s.substr(8, 2), is_digit);
}

bool is_period(std::string_view s) {
  return s.size() == 7 && s[4] == '-' && all(s.substr(0, 4), is_digit) && all(s.substr(5, 2), is_digit);
}

bool is_company_code(std::string_view s) {
  return !s.empty() && s.size() <= 8 && all(s, [](char c) { return is_upper(c) || is_digit(c); });
}

bool is_fiscal_year(std::string_view s) {
  return s.size() == 4 && all(s, is_digit);
}

// At most 32 characters, the first a letter or digit. A space is allowed inside, which the sku
// pattern does not permit.
bool is_system_id(std::string_view s) {
  return lead_then(s, 31, is_alnum,
                   [](char c) { return is_alnum(c) || c == ' ' || c == '.' || c == '_' || c == '/' || c == '-'; });
}

// A plain unsigned decimal with one spelling for its whole part and one to six decimals after a
// point. "0", "0.50" and "12.5" pass; "007", ".5", "5." and "1.2345678" do not.
bool is_decimal_string(std::string_view s) {
  std::size_t dot = s.find('.');
  // Without a point, dot is npos and this takes the whole text.
  std::string_view whole = s.substr(0, dot);
  if (whole.empty() || !all(whole, is_digit) || (whole.size() > 1 && whole[0] == '0')) {
    return false;
  }
  if (dot == std::string_view::npos) {
    return true;
  }
  std::string_view frac = s.substr(dot + 1);
  return !frac.empty() && frac.size() <= 6 && all(frac, is_digit);
}

// Up to 40 characters, starting with a letter or digit.
bool is_sku(std::string_view s) {
  return lead_then(s, 39, is_alnum, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; });
}

bool is_unit(std::string_view s) {
  return lead_then(s, 7, is_alpha, is_alnum);
}

using Predicate = bool (*)(std::string_view);

// Pairs a test with the words a refusal uses for it. QUANTITY and UNIT_PRICE share one test and
// differ only in that wording.
struct Pattern {
  const char* name;
  Predicate matches;
};

const Pattern MEMBER_URN{"member urn", is_member_urn};
const Pattern DATE{"YYYY-MM-DD date", is_date};
const Pattern PERIOD{"YYYY-MM fiscal period", is_period};
const Pattern SHA256_HEX{"sha-256 hex digest", is_sha256_hex};
const Pattern DOCUMENT_NUMBER{"document number", is_document_number};
const Pattern COMPANY_CODE{"company code", is_company_code};
const Pattern FISCAL_YEAR{"fiscal year", is_fiscal_year};
const Pattern SYSTEM_ID{"system id", is_system_id};
const Pattern QUANTITY{"quantity decimal string", is_decimal_string};
const Pattern UNIT_PRICE{"unit price decimal string", is_decimal_string};
const Pattern SKU{"sku", is_sku};
const Pattern UNIT{"unit", is_unit};

// ---- refusals ----

[[noreturn]] void refuse(std::string_view code, std::string detail) {
  // The common exit for a rule that fails. It does not return, which lets functions such as
  // check_choice end with it instead of a return value.
  throw GrammarError(std::string(code), std::move(detail));
}

// Where a value sits, as pieces joined only when a refusal is raised, so a
// valid record costs no message building.
struct Where {
  std::string_view a, b = {}, c = {};
  std::string str() const {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
  }
};

// Gives back the same reference it was given, so a caller can check and copy a value in one
// expression. The type test comes first because get_ref on a value that is not a string throws a
// JSON exception instead of a refusal.
const Json& check_pattern(const Json& value, const Where& where, const Pattern& pattern) {
  if (!value.is_string() || !pattern.matches(value.get_ref<const std::string&>())) {
    refuse(REFUSED_BAD_FIELD, where.str() + ": not a " + pattern.name + ": " + zeledge::quoted(value));
  }
  return value;
}

const Json& check_choice(const Json& value, const Where& where, std::initializer_list<std::string_view> allowed) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (auto a : allowed) {
      if (s == a) {
        return value;
      }
    }
  }
  // Reached only when nothing matched; the list of choices is built here so that accepted values
  // do not pay for it.
  std::string list = "(";
  bool first = true;
  for (auto a : allowed) {
    if (!first) {
      list += ", ";
    }
    first = false;
    list += zeledge::quoted(a);
  }
  list += ")";
  refuse(REFUSED_BAD_FIELD, where.str() + ": must be one of " + list + ", got " + zeledge::quoted(value));
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Sorting makes the result independent of the order in which the object holds its keys, so it can
// be compared with a fixed sorted list.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& [k, v] : object.items()) {
    keys.push_back(k);
  }
  return sorted_names(std::move(keys));
}

// ---- field sets ----

enum class Rule { SCHEMA, MEMBER, ROLE, SHA, KIND, DOC_REF, DOC_NO, DATE, PERIOD, LINES, AMOUNT, CURRENCY, BASIS };

// Decides when a field may or must be present. ENVELOPE is required for each kind, OPTIONAL is not
// required by its group, MONEY depends on the kind, and SETTLES belongs to PAYMENT alone.
enum class Group { ENVELOPE, OPTIONAL, MONEY, SETTLES };

struct FieldSpec {
  std::string_view name;
  Rule rule;
  Group group;
};

// Every field of any kind, in ascending name order: the clean record is
// written by walking this table.
constexpr FieldSpec FIELDS[] = {
    {"amount", Rule::AMOUNT, Group::MONEY},
    {"amount_basis", Rule::BASIS, Group::MONEY},
    {"counterparty_doc_ref", Rule::DOC_REF, Group::OPTIONAL},
    {"counterparty_id", Rule::MEMBER, Group::ENVELOPE},
    {"currency", Rule::CURRENCY, Group::MONEY},
    {"doc_date", Rule::DATE, Group::ENVELOPE},
    {"doc_kind", Rule::KIND, Group::ENVELOPE},
    {"fiscal_period", Rule::PERIOD, Group::OPTIONAL},
    {"fulfills_event", Rule::SHA, Group::OPTIONAL},
    {"lines", Rule::LINES, Group::OPTIONAL},
    {"member_id", Rule::MEMBER, Group::ENVELOPE},
    {"originator_doc_no", Rule::DOC_NO, Group::ENVELOPE},
    {"own_doc_ref", Rule::DOC_REF, Group::ENVELOPE},
    {"record_schema", Rule::SCHEMA, Group::ENVELOPE},
    {"relation_ref", Rule::SHA, Group::ENVELOPE},
    {"role", Rule::ROLE, Group::ENVELOPE},
    {"settles_originator_doc_no", Rule::DOC_NO, Group::SETTLES},
};
constexpr std::size_t FIELD_COUNT = std::size(FIELDS);

// Runs at compile time. The strict comparison rejects a repeated name as well as one out of order,
// so adding a row in the wrong place stops the build.
constexpr bool fields_sorted() {
  for (std::size_t i = 1; i < FIELD_COUNT; ++i) {
    if (!(FIELDS[i - 1].name < FIELDS[i].name)) {
      return false;
    }
  }
  return true;
}
static_assert(fields_sorted(), "the clean record relies on FIELDS being in name order");

// Returns FIELD_COUNT for a name not in the table, which validate reads as an unknown field. The
// result must be tested before it is used as an index.
constexpr std::size_t field_index(std::string_view name) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (FIELDS[i].name == name) {
      return i;
    }
  }
  return FIELD_COUNT;
}
// Looked up by name at compile time, so rows can be added to FIELDS without renumbering these
// positions.
constexpr std::size_t AMOUNT_FIELD = field_index("amount");
constexpr std::size_t BASIS_FIELD = field_index("amount_basis");
constexpr std::size_t CURRENCY_FIELD = field_index("currency");
constexpr std::size_t LINES_FIELD = field_index("lines");
constexpr std::size_t MEMBER_FIELD = field_index("member_id");
constexpr std::size_t COUNTERPARTY_FIELD = field_index("counterparty_id");
constexpr std::size_t ROLE_FIELD = field_index("role");
constexpr std::size_t OWN_REF_FIELD = field_index("own_doc_ref");
constexpr std::size_t ORIGINATOR_NO_FIELD = field_index("originator_doc_no");

// What varies from kind to kind. An empty originator means that neither role is tied to the
// document number, and money_required covers amount, amount_basis and currency together.
struct KindSpec {
  std::string_view kind;
  std::string_view originator;
  bool money_required;
  bool lines_required;
};

// A kind that does not require money may still carry it: a DELIVERY_NOTE needs lines but can also
// state an amount with its currency.
constexpr KindSpec KINDS[] = {
    {"CONTRACT", "", false, false},
    {"PURCHASE_ORDER", "BUYER", true, false},
    {"ORDER_CONFIRMATION", "SELLER", true, false},
    {"DELIVERY_NOTE", "SELLER", false, true},
    {"GOODS_RECEIPT", "BUYER", false, true},
    {"INVOICE", "SELLER", true, false},
    {"PAYMENT", "BUYER", true, false},
    {"CREDIT_MEMO", "SELLER", true, false},
};

// Returns a pointer into the static table, or null for an unknown kind; the pointer stays valid
// for the life of the program.
const KindSpec* find_kind(std::string_view kind) {
  for (const auto& k : KINDS) {
    if (k.kind == kind) {
      return &k;
    }
  }
  return nullptr;
}

// Money and lines are accepted for each kind; only the settlement field is confined to PAYMENT.
bool allowed(const KindSpec& kind, const FieldSpec& f) {
  return f.group != Group::SETTLES || kind.kind == "PAYMENT";
}

bool required(const KindSpec& kind, const FieldSpec& f) {
  switch (f.group) {
    case Group::ENVELOPE:
      return true;
    case Group::MONEY:
      return kind.money_required;
    case Group::SETTLES:
      return kind.kind == "PAYMENT";
    // Lines fall in this group, so the kinds that demand them are handled by a separate test in
    // validate.
    case Group::OPTIONAL:
      break;
  }
  return false;
}

std::string sorted_kinds_list() {
  std::vector<std::string> kinds(DOC_KINDS.begin(), DOC_KINDS.end());
  return zeledge::quoted_list(sorted_names(std::move(kinds)));
}

// ---- cleaning ----

Json clean_doc_ref(const Json& value, const std::string& where) {
  // Must stay in alphabetical order, because it is compared whole with the sorted result of
  // keys_of. Inside this function the name hides the table of record fields.
  static const std::vector<std::string> FIELDS = {"company_code", "document_no", "fiscal_year", "system"};
  if (!value.is_object()) {
    refuse(REFUSED_BAD_FIELD, where + ": must be a typed object");
  }
  auto names = keys_of(value);
  // Equality catches missing and extra keys at once. It also makes the lookups below sound, since
  // operator[] on a const JSON object requires the key to exist.
  if (names != FIELDS) {
    refuse(REFUSED_BAD_FIELD,
           where + ": must have exactly " + zeledge::quoted_list(FIELDS) + ", got " + zeledge::quoted_list(names));
  }
  Json::object_t clean;
  clean.reserve(4);
  clean.emplace_back("system", check_pattern(value["system"], Where{where, ".system"}, SYSTEM_ID));
  clean.emplace_back("company_code", check_pattern(value["company_code"], Where{where, ".company_code"}, COMPANY_CODE));
  clean.emplace_back("document_no", check_pattern(value["document_no"], Where{where, ".document_no"}, DOCUMENT_NUMBER));
  clean.emplace_back("fiscal_year", check_pattern(value["fiscal_year"], Where{where, ".fiscal_year"}, FISCAL_YEAR));
  return Json(std::move(clean));
}

Json clean_lines(const Json& value, const std::string& where) {
  if (!value.is_array() || value.empty()) {
    refuse(REFUSED_BAD_FIELD, where + ": must be a non-empty array of line items");
  }
  Json clean = Json::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& line = value[i];
    std::string at = where + "[" + std::to_string(i) + "]";
    if (!line.is_object()) {
      refuse(REFUSED_BAD_FIELD, at + ": must be an object");
    }
    // Both lists are filled completely before refusing, so one message names each offending field
    // of the line. Unknown fields are reported ahead of missing ones.
    std::vector<std::string> unknown, missing;
    for (const auto& [k, v] : line.items()) {
      if (k != "sku" && k != "quantity" && k != "unit" && k != "unit_price") {
        unknown.push_back(k);
      }
    }
    if (!unknown.empty()) {
      refuse(REFUSED_UNKNOWN_FIELD,
             at + ": unknown line field(s) " + zeledge::quoted_list(sorted_names(std::move(unknown))));
    }
    // The names stand in alphabetical order here, so the missing list needs no sorting.
    for (const char* f : {"quantity", "sku", "unit"}) {
      if (!line.contains(f)) {
        missing.emplace_back(f);
      }
    }
    if (!missing.empty()) {
      refuse(REFUSED_MISSING_FIELD, at + ": missing " + zeledge::quoted_list(missing));
    }
    Json::object_t item;
    item.reserve(4);
    item.emplace_back("sku", check_pattern(line["sku"], Where{at, ".sku"}, SKU));
    item.emplace_back("quantity", check_pattern(line["quantity"], Where{at, ".quantity"}, QUANTITY));
    item.emplace_back("unit", check_pattern(line["unit"], Where{at, ".unit"}, UNIT));
    // The price is optional for a line, but leaving it out of even one line switches off the
    // conservation check for the whole record.
    if (auto it = line.find("unit_price"); it != line.end()) {
      item.emplace_back("unit_price", check_pattern(*it, Where{at, ".unit_price"}, UNIT_PRICE));
    }
    clean.push_back(Json(std::move(item)));
  }
  return clean;
}

// Dispatches a value to the check for its rule and returns the accepted copy. An AMOUNT comes back
// unchanged because it can be judged only together with its currency, which validate does
// afterwards.
Json clean_field(Rule rule, const Json& value, const Where& where) {
  switch (rule) {
    case Rule::SCHEMA:
      return check_choice(value, where, {RECORD_SCHEMA});
    case Rule::MEMBER:
      return check_pattern(value, where, MEMBER_URN);
    case Rule::ROLE:
      return check_choice(value, where, {"BUYER", "SELLER"});
    case Rule::SHA:
      return check_pattern(value, where, SHA256_HEX);
    case Rule::KIND:
      return check_choice(value, where,
                          {DOC_KINDS[0], DOC_KINDS[1], DOC_KINDS[2], DOC_KINDS[3], DOC_KINDS[4], DOC_KINDS[5],
                           DOC_KINDS[6], DOC_KINDS[7]});
    case Rule::DOC_REF:
      return clean_doc_ref(value, where.str());
    case Rule::DOC_NO:
      return check_pattern(value, where, DOCUMENT_NUMBER);
    case Rule::DATE:
      return check_pattern(value, where, DATE);
    case Rule::PERIOD:
      return check_pattern(value, where, PERIOD);
    case Rule::LINES:
      return clean_lines(value, where.str());
    case Rule::CURRENCY:
      // A MoneyError is rewritten as a refusal that names the field, so currency faults look like
      // other bad fields to the caller.
      try {
        return money::check_currency(value);
      } catch (const MoneyError& e) {
        refuse(REFUSED_BAD_FIELD, where.str() + ": " + e.what());
      }
    case Rule::BASIS:
      return check_choice(value, where, {"GROSS", "NET"});
    case Rule::AMOUNT:
      break;
  }
  return value;
}

// Digits of a whole number without leading zeros ("0" for zero).
std::string strip_zeros(std::string digits) {
  std::size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

// Digits of a positional decimal text (the quantity and price patterns) and
// the power of ten they are scaled by.
DecimalText positional(std::string_view text) {
  // "12.50" gives digits 1250 with exponent -2, and "0.05" gives digits 5 with exponent -2.
  // Trailing zeros are kept, while leading zeros are dropped so that the digit count reflects the
  // significant digits.
  DecimalText t;
  std::size_t point = text.find('.');
  std::string digits(text.substr(0, point));
  if (point != std::string_view::npos) {
    digits += text.substr(point + 1);
    t.exponent = -static_cast<std::int64_t>(text.size() - point - 1);
  }
  std::size_t nz = digits.find_first_not_of('0');
  t.digits = nz == std::string::npos ? "0" : digits.substr(nz);
  return t;
}

// quantity × unit price in the 28-digit context: the exact product, rounded
// half to even to 28 significant digits. Operands of any length are read
// exactly, as the patterns admit them; only the product is rounded.
Decimal line_product(std::string_view quantity, std::string_view unit_price) {
  DecimalText q = positional(quantity);
  DecimalText p = positional(unit_price);
  // Operands short enough for Decimal to hold exactly take its own multiplication. Longer ones go
  // through the digit texts below, so that neither is rounded before the product is.
  if (q.digits.size() <= static_cast<std::size_t>(Decimal::MAX_EXACT_DIGITS) &&
      p.digits.size() <= static_cast<std::size_t>(Decimal::MAX_EXACT_DIGITS)) {
    return Decimal::from_text(q) * Decimal::from_text(p);
  }
  // Schoolbook multiplication on the digit texts.
  std::vector<int> acc(q.digits.size() + p.digits.size(), 0);
  // Each cell holds one decimal digit, most significant first. A step adds at most 9 + 81 + 9 =
  // 99, so the carry stays a single digit too.
  for (std::size_t i = q.digits.size(); i-- > 0;) {
    int carry = 0;
    for (std::size_t j = p.digits.size(); j-- > 0;) {
      int v = acc[i + j + 1] + (q.digits[i] - '0') * (p.digits[j] - '0') + carry;
      acc[i + j + 1] = v % 10;
      carry = v / 10;
    }
    // Row i is the first to reach cell i, so the cell is still 0 and receives just the final
    // carry.
    acc[i] += carry;
  }
  std::string digits;
  for (int d : acc) {
    // Skips leading zeros; a product of zero therefore leaves the text empty and is handled apart.
    if (!digits.empty() || d != 0) {
      digits += static_cast<char>('0' + d);
    }
  }
  DecimalText r;
  r.exponent = q.exponent + p.exponent;
  if (digits.empty()) {
    r.digits = "0";
    return Decimal::from_text(r);
  }
  const std::size_t keep = static_cast<std::size_t>(Decimal::PRECISION);
  if (digits.size() > keep) {
    std::string_view rest = std::string_view(digits).substr(keep);
    // Any nonzero digit after a leading 5 puts the rest above half. With three digits kept, 12351
    // has the rest 51 and rounds up to 124, while 12350 is an exact half.
    bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string_view::npos);
    bool half = rest[0] == '5' && !above_half;
    // Each digit cut off raises the exponent by one, so the value keeps its scale.
    r.exponent += static_cast<std::int64_t>(digits.size() - keep);
    digits.resize(keep);
    // An exact half goes to the even neighbour: with three digits kept, 1235 becomes 124 because 3
    // is not the last kept digit but 5's neighbour is odd.
    if (above_half || (half && (digits.back() - '0') % 2 == 1)) {
      std::size_t k = digits.size();
      // Rounding up runs through trailing nines: 1299 becomes 1300.
      while (k > 0 && digits[k - 1] == '9') {
        digits[--k] = '0';
      }
      // The digits were all nines: 999 has turned into 000, becomes 1000, and loses its last zero
      // to stay at the kept length, so the exponent rises by one to make up for it.
      if (k == 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        r.exponent += 1;
      } else {
        ++digits[k - 1];
      }
    }
  }
  r.digits = std::move(digits);
  return Decimal::from_text(r);
}

// A NET amount must be exactly the sum of its priced lines; a line without
// a price turns the check off. GROSS amounts carry tax that the lines do
// not, so the caller only asks for NET ones.
void check_conservation(const Json& lines, const Json& amount_value, const Json& currency, const std::string& kind) {
  // All lines are looked at before any sum is made, so a partly priced record is left unjudged
  // instead of being compared with a partial total.
  for (const auto& line : lines) {
    if (!line.contains("unit_price")) {
      return;
    }
  }
  const Json* amount = &amount_value;
  Decimal total;
  for (const auto& line : lines) {
    total = total + line_product(line["quantity"].get_ref<const std::string&>(),
                                 line["unit_price"].get_ref<const std::string&>());
  }
  int m = money::minor_units(currency);
  // Moves the total into minor units. With two decimals 12.50 becomes 1250, while 12.505 becomes
  // 1250.5, which is not whole and is refused.
  Decimal total_minor = total.scaleb(m);
  const auto& amount_text = amount->get_ref<const std::string&>();
  const auto& currency_text = currency.get_ref<const std::string&>();
  if (!total_minor.is_integral()) {
    refuse(REFUSED_CONSERVATION, kind + ": the priced lines sum to " + total.to_string() + ", which " + currency_text +
                                     " cannot express exactly");
  }
  // Whole minor units of the total as digits, compared with the amount's
  // digits; text comparison keeps amounts of any length exact.
  std::string total_digits = coefficient_to_string(total_minor.coefficient());
  if (total_minor.exponent() > 0) {
    total_digits.append(static_cast<std::size_t>(total_minor.exponent()), '0');
  } else if (total_minor.exponent() < 0) {
    total_digits.resize(total_digits.size() - static_cast<std::size_t>(-total_minor.exponent()));
  }
  // Dropping the point turns the amount into minor units as well: "12.50" gives 1250. Leading
  // zeros are stripped from both sides before comparing, so "0.05" gives 005 and matches a total
  // of 5.
  std::string amount_digits;
  for (char c : amount_text) {
    if (c != '.') {
      amount_digits += c;
    }
  }
  if (strip_zeros(amount_digits) != strip_zeros(total_digits)) {
    refuse(REFUSED_CONSERVATION, kind + ": NET amount " + amount_text +
                                     " does not equal the sum of its priced lines (" + total.to_string() + ")");
  }
}

// The key depends on three values that both parties to a document share, so their separate records
// of it give the same key although roles, own references and dates may differ.
std::string event_key_checked(const Json& relation, const Json& doc_kind, const Json& originator_doc_no) {
  check_pattern(relation, Where{"relation"}, SHA256_HEX);
  if (!doc_kind.is_string() || !is_doc_kind(doc_kind.get_ref<const std::string&>())) {
    refuse(REFUSED_UNKNOWN_KIND, "unknown doc_kind " + zeledge::quoted(doc_kind));
  }
  check_pattern(originator_doc_no, Where{"originator_doc_no"}, DOCUMENT_NUMBER);
  Json body = Json::object();
  body["relation_ref"] = relation;
  body["doc_kind"] = doc_kind;
  body["originator_doc_no"] = originator_doc_no;
  // The domain text comes before the canonical bytes and is part of the hash, so changing it
  // changes each key.
  std::string data(DOMAIN_EVENT);
  append_canonical_bytes(data, body);
  return platform::sha256_hex(data);
}

}  // namespace

// Empty both for an unknown kind and for CONTRACT, which names no originator; is_doc_kind tells
// the two apart.
std::string_view originator(std::string_view doc_kind) {
  const KindSpec* k = find_kind(doc_kind);
  return k == nullptr ? std::string_view() : k->originator;
}

bool is_doc_kind(std::string_view doc_kind) {
  return find_kind(doc_kind) != nullptr;
}

bool is_member_urn(std::string_view value) {
  constexpr std::string_view PREFIX = "urn:zeledge:member:";
  // substr shortens its count to the text that is left, so a value shorter than the prefix
  // compares unequal without reading past the end.
  if (value.substr(0, PREFIX.size()) != PREFIX) {
    return false;
  }
  // After the prefix come 1 to 63 characters, lower case only, so a member has no second spelling
  // in capitals and plain text comparison can tell members apart.
  return lead_then(
      value.substr(PREFIX.size()), 62, [](char c) { return is_lower(c) || is_digit(c); },
      [](char c) { return is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_document_number(std::string_view value) {
  // At most 35 characters, starting with a letter or digit; a point or a space is not accepted.
  return lead_then(value, 34, is_alnum, [](char c) { return is_alnum(c) || c == '/' || c == '_' || c == '-'; });
}

bool is_sha256_hex(std::string_view value) {
  // Capital A to F are refused, so one digest has one text and hashes can be compared as strings.
  return value.size() == 64 && all(value, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Returns a new record with the accepted fields in name order, or throws at the first stage that
// fails. The stages run from kind to field names, then single values, then relations between
// fields, so later ones can rely on what earlier ones established.
Json validate(const Json& record) {
  if (!record.is_object()) {
    refuse(REFUSED_BAD_FIELD, "record must be an object");
  }
  // The kind is settled first because the allowed and required fields depend on it. An absent,
  // non-text or unlisted kind is refused alike.
  auto kind_it = record.find("doc_kind");
  const KindSpec* spec = nullptr;
  if (kind_it != record.end() && kind_it->is_string()) {
    spec = find_kind(kind_it->get_ref<const std::string&>());
  }
  if (spec == nullptr) {
    refuse(REFUSED_UNKNOWN_KIND, "unknown doc_kind " +
                                     (kind_it == record.end() ? std::string("None") : zeledge::quoted(*kind_it)) +
                                     " — one of " + sorted_kinds_list());
  }
  const std::string kind(spec->kind);

  // One pass over the record finds each field's slot; the order in which
  // the record holds them is the order in which they are checked.
  std::array<const Json*, FIELD_COUNT> given{};
  std::vector<std::size_t> order;
  order.reserve(record.size());
  std::vector<std::string> unknown;
  for (const auto& [k, v] : record.items()) {
    std::size_t i = field_index(k);
    // A known field that this kind does not allow counts as unknown, such as
    // settles_originator_doc_no on an INVOICE.
    if (i == FIELD_COUNT || !allowed(*spec, FIELDS[i])) {
      unknown.push_back(k);
      continue;
    }
    given[i] = &v;
    order.push_back(i);
  }
  if (!unknown.empty()) {
    refuse(REFUSED_UNKNOWN_FIELD,
           kind + ": unknown field(s) " + zeledge::quoted_list(sorted_names(std::move(unknown))));
  }
  std::vector<std::string> missing;
  // Walking the table yields the missing names already in alphabetical order.
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (given[i] == nullptr && required(*spec, FIELDS[i])) {
      missing.emplace_back(FIELDS[i].name);
    }
  }
  if (!missing.empty()) {
    refuse(REFUSED_MISSING_FIELD, kind + ": missing required field(s) " + zeledge::quoted_list(missing));
  }
  // The general test treats lines as optional, so DELIVERY_NOTE and GOODS_RECEIPT need this extra
  // one.
  if (spec->lines_required && given[LINES_FIELD] == nullptr) {
    refuse(REFUSED_MISSING_FIELD, kind + ": missing required field 'lines'");
  }

  std::array<Json, FIELD_COUNT> cleaned;
  for (std::size_t i : order) {
    const FieldSpec& f = FIELDS[i];
    if (f.rule == Rule::AMOUNT) {
      cleaned[i] = *given[i];  // checked against the currency below
      continue;
    }
    cleaned[i] = clean_field(f.rule, *given[i], Where{kind, ".", f.name});
  }

  const bool has_amount = given[AMOUNT_FIELD] != nullptr;
  const bool has_currency = given[CURRENCY_FIELD] != nullptr;
  // Amount and currency must come as a pair. This matters for the kinds that do not require money,
  // such as GOODS_RECEIPT; for the others a missing half was refused above.
  if (has_amount) {
    if (!has_currency) {
      refuse(REFUSED_MISSING_FIELD, kind + ": 'amount' without 'currency'");
    }
    try {
      money::check_amount(cleaned[AMOUNT_FIELD], cleaned[CURRENCY_FIELD]);
    } catch (const MoneyError& e) {
      refuse(REFUSED_BAD_FIELD, kind + ".amount: " + e.what());
    }
  } else if (has_currency) {
    refuse(REFUSED_MISSING_FIELD, kind + ": 'currency' without 'amount'");
  }
  // Both values have passed the member pattern, so equal text means the same member.
  if (cleaned[MEMBER_FIELD] == cleaned[COUNTERPARTY_FIELD]) {
    refuse(REFUSED_BAD_FIELD, kind + ": a member cannot trade with itself");
  }
  // The party that issues a document must refer to it by its own number. On an INVOICE the
  // SELLER's two numbers must match, while the BUYER may file it under another one. CONTRACT has
  // no originator and skips this.
  if (!spec->originator.empty() && cleaned[ROLE_FIELD] == spec->originator) {
    const Json& own_no = cleaned[OWN_REF_FIELD].at("document_no");
    const Json& originator_no = cleaned[ORIGINATOR_NO_FIELD];
    if (own_no != originator_no) {
      refuse(REFUSED_ROLE_MISMATCH, kind + ": this member is the originator, so own_doc_ref.document_no (" +
                                        zeledge::quoted(own_no) + ") must equal originator_doc_no (" +
                                        zeledge::quoted(originator_no) + ")");
    }
  }
  // The currency is certain to be present and checked here, because has_amount without it was
  // refused above.
  if (given[LINES_FIELD] != nullptr && has_amount && given[BASIS_FIELD] != nullptr && cleaned[BASIS_FIELD] == "NET") {
    check_conservation(cleaned[LINES_FIELD], cleaned[AMOUNT_FIELD], cleaned[CURRENCY_FIELD], kind);
  }

  Json::object_t clean;
  clean.reserve(order.size());
  // Written in table order, not in the order of the input, so two records that differ only in
  // field order come out the same.
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (given[i] != nullptr) {
      clean.emplace_back(FIELDS[i].name, std::move(cleaned[i]));
    }
  }
  return Json(std::move(clean));
}

// Both members can compute the reference on their own, since the order of the arguments does not
// affect the result.
std::string relation_ref(std::string_view handshake_ref, std::string_view member_a, std::string_view member_b) {
  Json ref(handshake_ref), a(member_a), b(member_b);
  check_pattern(ref, Where{"handshake_ref"}, DOCUMENT_NUMBER);
  check_pattern(a, Where{"member_a"}, MEMBER_URN);
  check_pattern(b, Where{"member_b"}, MEMBER_URN);
  if (member_a == member_b) {
    refuse(REFUSED_BAD_FIELD, "a relation needs two distinct members");
  }
  Json body = Json::object();
  body["handshake_ref"] = ref;
  // The smaller text goes first, which removes the difference between (a, b) and (b, a).
  body["members"] = member_a < member_b ? Json::array({a, b}) : Json::array({b, a});
  std::string data(DOMAIN_RELATION);
  append_canonical_bytes(data, body);
  return platform::sha256_hex(data);
}

std::string event_key(std::string_view relation, std::string_view doc_kind, std::string_view originator_doc_no) {
  // Wraps the plain texts as JSON so that both public forms share one set of checks and one hash.
  return event_key_checked(Json(relation), Json(doc_kind), Json(originator_doc_no));
}

std::string event_key_of(const Json& record) {
  if (!record.is_object()) {
    refuse(REFUSED_BAD_FIELD, "record must be an object");
  }
  // Presence is tested before the lookups below, which need the keys to exist in a const object. A
  // missing field is a LookupError, whereas a malformed one is a refusal. Other fields of the
  // record are not examined.
  for (const char* field : {"relation_ref", "doc_kind", "originator_doc_no"}) {
    if (!record.contains(field)) {
      throw LookupError(zeledge::quoted(std::string_view(field)));
    }
  }
  return event_key_checked(record["relation_ref"], record["doc_kind"], record["originator_doc_no"]);
}

// Covers the whole record as given, without validating it, so any field that changes the canonical
// bytes changes the hash. Pass the result of validate when the hash should stand for an accepted
// record.
std::string record_hash(const Json& record) {
  std::string data(DOMAIN_RECORD);
  append_canonical_bytes(data, record);
  return platform::sha256_hex(data);
}

}  // namespace zeledge::grammar
