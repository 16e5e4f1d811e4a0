// The Studio's pages: server-rendered HTML documents built from what the
// StudioCore returns, with one inline style sheet, one escaping helper and
// no outside asset. Every value that comes from data passes through `_e`,
// attribute values included; outside addresses reach a page only through
// the link and frame rules below. The only script is the promotion strip's
// auto-scroll, a fixed text whose hash the HTTP shell puts into its CSP.
// Rendering reads the core afresh on every call and holds no state; it is
// as thread-safe as the core it reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/json.h"

namespace kavzeledge {

class StudioCore;

// The text form of a value with & < > " and ' replaced by character
// references. Texts are taken as they stand, integers in decimal, floats in
// their shortest form, booleans as "true"/"false", null as nothing, lists
// and objects as compact JSON.
std::string _e(std::string_view text);
std::string _e(const char* text);
std::string _e(const std::string& text);
std::string _e(const zeledge::Json& value);
std::string _e(const nlohmann::json& value);

// The shared style sheet: one complete <style> element.
extern const std::string_view STUDIO_STYLE;

// An HTML5 document in English and UTF-8 with a device-width viewport, the
// escaped title, the style sheet and the body as given. The HTTP shell adds
// the build line.
std::string page_frame(std::string_view title, std::string_view body);

// The layout of the list pages: the back link to "/", the heading and one
// card holding inner (markup, inserted as given).
std::string list_page(std::string_view title, std::string_view heading, std::string_view inner);

// The promotion strip's script, the text between <script> and </script>:
// every 4.5 s it scrolls each strip right by 301 px, back to the start when
// its right edge is within 4 px of the end; a mouse entering, a touch, a
// wheel turn or a pointer press pauses it for 9 s.
extern const std::string_view PROMO_SCRIPT;
// Its CSP source expression: 'sha256-' and the Base64 SHA-256 of the text,
// in single quotes, for a script-src directive.
std::string promo_script_csp_source();

// Outside addresses from feeds and files. A link is https with a host, or
// http to a loopback host; a frame or a video source is https only. Anything
// else (javascript:, data:, relative or unreadable text) gives none, and the
// page leaves the link or frame out.
std::optional<std::string> link_url(std::string_view text);
std::optional<std::string> frame_url(std::string_view text);

// Page titles.
inline constexpr const char* INDEX_TITLE = "Zerev Avediz";
inline constexpr const char* HOME_TITLE = "ZELedge Studio · Home";
inline constexpr const char* ACCOUNTING_TITLE = "Account · Studio";
inline constexpr const char* BOOK_TITLE = "Business book — Zerev Avediz";
inline constexpr const char* RAIL_TITLE = "Rail — Zerev Avediz";
inline constexpr const char* WALLET_TITLE = "Wallet — Zerev Avediz";
inline constexpr const char* PROPAGATION_TITLE = "Propagation — Zerev Avediz";
inline constexpr const char* ANSWER_TITLE = "Answer — Zerev Avediz";

inline constexpr const char* BALANCE_UNAVAILABLE = "Balance unavailable. Please try again.";
inline constexpr const char* TRANSACTION_UNAVAILABLE = "Transaction unavailable for this account.";
inline constexpr std::size_t TXN_ID_CHARS = 64;

// The complete documents, read afresh from the core on every call.
// render_index reads the core's slow sources in parallel (index_data).
std::string render_index(StudioCore& core, bool company_work_enabled);
std::string render_home(StudioCore& core);
// txn_id as the owner typed it (may be empty). Only exactly 64 characters
// of 0-9 and a-f reach the accounting service.
std::string render_accounting(StudioCore& core, std::string_view txn_id);
std::string render_book(StudioCore& core);
std::string render_rail(StudioCore& core);
std::string render_wallet(StudioCore& core);
std::string render_propagation(StudioCore& core);
// The answer as JSON with one-space indentation, non-ASCII kept.
std::string render_answer(const zeledge::Json& answer);
std::string render_answer(const nlohmann::json& answer);

}  // namespace kavzeledge
