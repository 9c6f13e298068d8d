// Typing saved secrets into the session browser's page: fields whose value
// holds {{secret:NAME}} or {{totp:NAME}} are never handed to the browser's
// child as such. A page script (run through browser_run_code_unsafe) first
// finds every field and the address chain of its frame; every address is
// checked; the session's secret calls give the values for the hosts found
// (refused where a secret may not go); the same script then checks scheme
// and domains again in the page and fills the fields, masking a secret
// field on screen. Answers name only the placeholders; every value typed
// joins the browser's masking list, and the names of plain secrets are
// kept in typed.json of the browser's folder for the next run of the host.
//
// A {{secret:NAME}} the answer gives no value for is refused: "NAME has no
// value here. Nothing was typed." (nothing is typed into the page).
//
// Tabs that the session's code ran in take no secret. The mark is kept
// where the page cannot reach it: each tab (Playwright's page object, in
// the browser child's own process) gets an id of its own there, a tab
// opened from another keeps the ids of its openers from its first moment,
// and the host keeps the ids of the tabs code ran in and of the tabs joined
// to them by openers (BrowserState::scripted_tabs), and hands them to each
// typing script, which refuses a tab whose ids, or its live openers', meet
// them. A page deleting or faking anything of its own changes none of it.
//
// Thread safety: called with the record's lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_tools.hpp"

namespace ax {

struct TypingField {
  std::string target;
  std::string kind;
  std::string value;  // as the session wrote it, placeholders included
  std::vector<std::string> secret_names;
  std::vector<std::string> totp_names;
  bool is_secret() const { return !secret_names.empty() || !totp_names.empty(); }
};

// The field with its placeholders read; the placeholder error otherwise.
std::expected<TypingField, std::string> parse_typing_field(std::string target, std::string kind, std::string value);

// The refusal or error message of a script result; none when it holds
// neither `error` nor `refused`.
std::optional<std::string> typing_outcome_message(const Json& result);
std::string frame_refusal_message(std::string_view url);
std::string page_text_for_message(std::string_view url);

// The code of a TOTP for `now` (Unix seconds), or of the next period when
// at most 2 s of this one are left; `wait_s` gets the seconds to wait first.
std::string totp_code_for_typing(const struct TotpSeed& seed, std::uint64_t now, std::uint64_t& wait_s);

Task<Json> type_secret_into_browser(SessionBrowser& browser, const BrowserToolServices& services,
                                    std::vector<TypingField> fields, bool submit, bool slowly);

// The page script that marks the current tab and every tab joined to it by
// openers, now and (once per browser context) as they open, and returns
// their ids: an array of strings.
std::string tab_mark_script();

// Runs a page script through browser_run_code_unsafe: the JSON value it
// returned, or the error text.
Task<std::expected<Json, std::string>> run_page_script(SessionBrowser& browser, const BrowserToolServices& services,
                                                       std::string code);

// The first start's reload of typed.json: each name's value asked for
// again ("redact") and added to the masking list.
Task<void> reload_typed_secrets(SessionBrowser& browser, const BrowserToolServices& services);

// The names of typed.json (empty when missing or malformed). Blocks.
std::vector<std::string> read_typed_names(const std::filesystem::path& file);

}  // namespace ax
