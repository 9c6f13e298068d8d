/*
 * Types stored secrets and current TOTP codes into fields of a session's page, where the session
 * itself writes only placeholders. Fields read by parse_typing_field go to
 * type_secret_into_browser, which runs one page script twice: first to find the fields and their
 * frames' addresses, then, once the run's secret call has given the values for those hosts, to
 * check again and type. Each value and code is registered for masking before it goes to the page,
 * and the plain secrets' names are kept in typed.json, from which reload_typed_secrets registers
 * the values again. The marks in state.scripted_tabs and state.unsafe_code_ran block typing, so
 * they must be current before it starts.
 */
#include "browser/secret_typing.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <re2/re2.h>

#include "account/secret_page_check.hpp"
#include "browser/browser_setup.hpp"
#include "common/async_signal.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "runner/run_control.hpp"
#include "secrets/secret_placeholders.hpp"
#include "totp/totp.hpp"

namespace ax {

namespace {

// How long secret_call waits for an answer from the run's screens: 15 seconds. It applies only
// when services.secret_calls is empty.
constexpr std::uint64_t kSecretAskMs = 15000;

// The id of a tab, given it at its first sight, and what a tab opened from
// it inherits: kept on Playwright's page object, which no page script can
// reach. __TAB_IDS__ in a script is replaced by these.
constexpr std::string_view kTabIds = R"JS(const tabOf = (p) => p.__pcstTab || (p.__pcstTab = 't' + Math.random().toString(36).slice(2) + Date.now().toString(36));
  const lineOf = (p) => [tabOf(p), ...(p.__pcstLine || [])];
  const watchTabs = (context) => { if (context.__pcstWatched) return; context.__pcstWatched = true; context.on('page', (p) => { tabOf(p); p.opener().then((o) => { if (o) p.__pcstLine = lineOf(o); }).catch(() => {}); }); };)JS";

// Code in a tab can reach the tabs joined to it by openers (its opener's
// window, the windows it opened): the current tab's whole family is marked.
constexpr std::string_view kTabMarkScript = R"JS(async (page) => {
  __TAB_IDS__
  watchTabs(page.context());
  const chain = async (p) => { const out = []; for (let i = 0; p && i < 21; i++) { out.push(p); try { p = await p.opener(); } catch (e) { p = null; } } return out; };
  const elders = await chain(page);
  const marked = new Set(elders.map(tabOf));
  for (const p of page.context().pages()) { if ((await chain(p)).some((o) => elders.includes(o))) marked.add(tabOf(p)); }
  return [...marked];
})JS";

// With fill false this finds the fields and returns each one's frame chain, from its own frame up
// to the top page. With fill true it finds and checks all of them before the first is typed into,
// so a refusal leaves every field untouched. Only that pass gets spec.allowed, so only it checks
// here that each frame is https (or http on loopback) and that each name is allowed on its host.
// "*.bank.test" allows my.bank.test but not bank.test itself; a name without domains is refused.
// The disc style is set before the value goes in.
constexpr std::string_view kTypingScript = R"JS(async (page) => {
  const spec = __SPEC__;
  __TAB_IDS__
  const REF = /^(f\d+)?e\d+$/;
  const loop = (h) => h === 'localhost' || h === '127.0.0.1' || h === '[::1]' || h.endsWith('.localhost');
  const parse = (u) => { try { const x = new URL(u); let h = x.hostname.toLowerCase(); if (h.endsWith('.')) h = h.slice(0, -1); return { scheme: x.protocol.replace(/:$/, ''), host: h, origin: x.origin }; } catch (e) { return null; } };
  const allowedFor = (list, host) => (list || []).some((d) => d.startsWith('*.') ? (host.length > d.length - 1 && host.endsWith(d.slice(1))) : d === host);
  const marked = spec.scripted || [];
  const scripted = async (p) => { for (let i = 0; p && i < 21; i++) { if (lineOf(p).some((t) => marked.includes(t))) return true; try { p = await p.opener(); } catch (e) { p = null; } } return false; };
  const short = (e) => String((e && e.message) || e).split('\n')[0].slice(0, 200);
  try {
    const found = [];
    for (const f of spec.fields) {
      const t = f.target;
      if (!REF.test(t) && /^\s*(getBy|page\.|locator\()/.test(t)) return { error: { target: t, message: 'locator' } };
      let el;
      try { el = await page.locator(REF.test(t) ? 'aria-ref=' + t : t).first().elementHandle({ timeout: 5000 }); } catch (e) { return { error: { target: t, message: 'missing', detail: short(e) } }; }
      if (!el) return { error: { target: t, message: 'missing' } };
      const frame = await el.ownerFrame();
      if (!frame) return { error: { target: t, message: 'detached' } };
      const chain = [];
      for (let fr = frame; fr; fr = fr.parentFrame()) chain.push(fr.url());
      if (f.secret) {
        if (await scripted(page)) return { refused: { why: 'script', target: t } };
        if (!(await el.isEditable())) return { error: { target: t, message: 'not editable' } };
        if (spec.allowed) {
          for (const u of chain) {
            const p = parse(u);
            if (!p || !(p.scheme === 'https' || (p.scheme === 'http' && loop(p.host)))) return { refused: { why: 'scheme', url: String(u).slice(0, 200), target: t } };
            for (const n of f.names) if (!allowedFor(spec.allowed[n], p.host)) return { refused: { why: 'domain', name: n, origin: p.origin, target: t } };
          }
        }
      }
      found.push({ f, el, frame, chain });
    }
    if (!spec.fill) return { probe: found.map((x) => ({ target: x.f.target, chain: x.chain })) };
    const done = [];
    for (const x of found) {
      const { f, el } = x;
      if (f.secret) { try { await el.evaluate((e) => e.style.setProperty('-webkit-text-security', 'disc', 'important')); } catch (e) {} }
      if (f.kind === 'checkbox' || f.kind === 'radio') await el.setChecked(f.value === 'true');
      else if (f.kind === 'combobox') await el.selectOption({ label: f.value });
      else if (spec.slowly) { await el.fill(''); await el.type(f.value); }
      else await el.fill(f.value);
      if (f.secret) { try { await x.frame.page().evaluate(() => { window.__pcst = Object.assign(window.__pcst || {}, { typed: true }); }); } catch (e) {} }
      const p = parse(x.frame.url());
      done.push({ target: f.target, origin: p ? p.origin : '', secret: !!f.secret });
    }
    if (spec.submit && found.length) await found[found.length - 1].el.press('Enter');
    return { ok: true, done };
  } catch (e) { return { error: { message: 'failed', detail: short(e) } }; }
})JS";

// The script with the tab ids' code in place of __TAB_IDS__.
std::string with_tab_ids(std::string_view script) { return replace_all(std::string(script), "__TAB_IDS__", kTabIds); }

// The host's marks, as the typing script reads them.
Json scripted_tab_list(const BrowserState& state) {
  // The script compares these ids with the tab's own id, the ids it inherited from its opener, and
  // those of the pages along the opener chain, 21 pages at most with the tab itself counted. One
  // match refuses the typing. The inherited ids keep a mark in force when the opener can no longer
  // be reached.
  Json out = Json::array();
  for (const std::string& tab : state.scripted_tabs) out.push_back(tab);
  return out;
}

// A missing member and one that isn't a string both give the empty text, so a caller can't tell
// them from an empty string.
std::string text_of(const Json& value, std::string_view key) {
  const Json& member = json_member_or_null(value, key);
  return member.is_string() ? member.get<std::string>() : std::string();
}

// Keeps the order of first sight, which the messages and typed.json rely on. The search is linear,
// meant for short lists of names and hosts.
void push_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The secret calls of the run, or an ask of its screens when the host has
// no vault behind them.
Task<std::expected<Json, std::string>> secret_call(const SessionBrowser& browser, const BrowserToolServices& services,
                                                   std::string call, Json args) {
  // The browser holds its run weakly, so the run may be gone by now. The locked pointer is then
  // moved into the call, which keeps the run alive until the answer is there.
  std::shared_ptr<SessionRun> run = browser.run.lock();
  if (!run) co_return std::unexpected(std::string("This session has ended."));
  if (services.secret_calls) co_return co_await services.secret_calls(std::move(call), std::move(args), std::move(run));
  AskReply reply = co_await ask_person_and_wait(std::move(run), std::move(call), std::move(args), kSecretAskMs);
  co_return reply;
}

// Reports a refusal to the run's secret log without holding up the answer to the session: the call
// is spawned and its result dropped. Without an executor or without secret_calls nothing is
// logged.
void log_refused_secret_typing(const SessionBrowser& browser, const BrowserToolServices& services,
                               const std::vector<TypingField>& fields, const std::string& page_text,
                               const std::string& message) {
  if (!browser.executor) return;
  Json names = Json::array();
  // Both kinds of names go into one list; a name used in two fields is listed twice.
  for (const TypingField& field : fields)
    for (const auto* list : {&field.secret_names, &field.totp_names})
      for (const std::string& name : *list) names.push_back(name);
  Json args = Json{{"names", names}, {"tool", "browser"}, {"detail", "type into " + page_text}, {"why", message}};
  // The spawned task can outlive this call, so it takes its own copy of the callback and no
  // reference to browser or services. The weak pointer keeps a pending log entry from prolonging a
  // run that has ended.
  std::weak_ptr<SessionRun> run = browser.run;
  auto calls = services.secret_calls;
  auto send = [run, calls, args = std::move(args)]() -> Task<void> {
    auto live = run.lock();
    if (!live || !calls) co_return;
    (void)co_await calls("secret_log", args, std::move(live));
  };
  boost::asio::co_spawn(browser.executor, std::move(send), boost::asio::detached);
}

// The value the script returned: the JSON after "### Result".
std::expected<Json, std::string> script_value(const Json& answer) {
  // The answer may come in several text items; they are joined first, so that a heading and its
  // JSON are found even when they are in different items.
  std::string text;
  for (const Json& item : json_member_or_null(answer, "content"))
    if (item.is_object() && text_of(item, "type") == "text") text += text_of(item, "text");
  const Json& error = json_member_or_null(answer, "isError");
  if (error.is_boolean() && error.get<bool>()) {
    // For an error only the first line after the heading is kept, at most 300 characters, since
    // the rest can be long and quote the script. The 10 removed characters are the length of "###
    // Error" with its line break.
    std::string_view body = text;
    if (body.starts_with("### Error\n")) body.remove_prefix(10);
    return std::unexpected(std::string(cut_chars(trim_unicode(body.substr(0, body.find('\n'))), 300)));
  }
  auto at = text.find("### Result\n");
  if (at == std::string::npos) return std::unexpected(std::string("the page script gave no result"));
  // The JSON starts 11 characters on, after "### Result" and its line break, and ends where the
  // next section heading begins. A line break inside a JSON string is written as an escape, so a
  // value that contains "###" can't end the section early.
  std::string_view body = std::string_view(text).substr(at + 11);
  body = body.substr(0, body.find("\n### "));
  auto value = parse_lenient(trim_unicode(body));
  if (!value) return std::unexpected(std::string("the page script's result didn't read"));
  return std::move(*value);
}

// One entry of spec.fields. The script checks every entry of names against its allowed domains, so
// secret and TOTP names are put together here. The secret flag switches on the script's tab,
// address and editable checks; a plain field in the same form skips them.
Json field_spec(const TypingField& field, bool with_value) {
  Json names = Json::array();
  for (const std::string& n : field.secret_names) names.push_back(n);
  for (const std::string& n : field.totp_names) names.push_back(n);
  Json out = Json::object();
  out["target"] = field.target;
  out["kind"] = field.kind;
  if (with_value) out["value"] = field.value;
  out["secret"] = field.is_secret();
  out["names"] = std::move(names);
  return out;
}

// Spaces are allowed after the braces, after the colon and before the end, but not before the
// colon: "{{ totp: bank }}" gives the name bank, "{{totp :bank}}" doesn't match. The name may be
// empty.
const RE2& totp_placeholder_regex() {
  static const RE2 pattern(R"(\{\{\s*totp:\s*([^}\s]*)\s*\}\})");
  return pattern;
}

// Every {{totp:NAME}} replaced by its code (the empty text for a name
// without one).
std::string replace_totp_codes(std::string_view text, const std::map<std::string, std::string>& codes) {
  // Copies the text between matches and puts each code in place of its match: with the code 123456
  // for bank, "x{{totp:bank}}y" becomes "x123456y". The search goes on behind the match in the
  // source text, so inserted codes are not scanned again.
  const RE2& pattern = totp_placeholder_regex();
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos < text.size() && pattern.Match(input, pos, input.size(), RE2::UNANCHORED, match, 2)) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    auto code = codes.find(std::string(match[1].data(), match[1].size()));
    if (code != codes.end()) out += code->second;
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

// Finds the names a field's value asks for but leaves the placeholders in the value; they are
// filled in only just before typing. "{{secret:bank}}{{totp:bank}}" gives bank in both name lists.
// The error is the secret reader's message about a malformed placeholder.
std::expected<TypingField, std::string> parse_typing_field(std::string target, std::string kind, std::string value) {
  const RE2& totp = totp_placeholder_regex();
  TypingField field{std::move(target), std::move(kind), std::move(value), {}, {}};
  // TOTP placeholders are read first and taken out, so that the secret
  // reader sees only its own.
  std::string plain = field.value;
  // This view points into field.value, which must stay unchanged while the loop consumes it. The
  // placeholders are cut out of the copy in plain instead.
  re2::StringPiece input(field.value);
  std::string name;
  while (RE2::FindAndConsume(&input, totp, &name)) push_unique(field.totp_names, name);
  RE2::GlobalReplace(&plain, totp, "");
  auto secrets = find_secret_placeholders(plain);
  if (!secrets) return std::unexpected(secrets.error().message);
  field.secret_names = std::move(*secrets);
  return field;
}

std::string frame_refusal_message(std::string_view url) {
  return "Pelorcast can't tell whose page that field is on (its frame is " + std::string(cut_chars(url, 80)) +
         "): secrets are typed only into pages with an https address. Nothing was typed.";
}

// Shows scheme, host and path and leaves out the query and the fragment, which can hold private
// data: /login?next=1#top is shown as /login. An address without "://", such as about:blank, is
// shown as it is, cut to 120 characters.
std::string page_text_for_message(std::string_view url) {
  static const RE2 shape(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]*)([^?#]*))");
  std::string origin, path;
  if (RE2::PartialMatch(url, shape, &origin, &path)) return origin + path;
  return std::string(cut_chars(url, 120));
}

// Turns the script's error or refused object into the sentence for the session. No value means the
// script got through: its result then holds "probe" or "done", depending on the pass.
std::optional<std::string> typing_outcome_message(const Json& result) {
  const Json& error = json_member_or_null(result, "error");
  if (error.is_object()) {
    const std::string target = text_of(error, "target");
    const std::string message = text_of(error, "message");
    if (message == "detached") return target + " is no longer on the page. Nothing was typed.";
    if (message == "locator")
      return "Name the field by its ref from browser_snapshot (like e12) or a CSS selector, not a locator expression (“" +
             std::string(cut_chars(target, 60)) + "”). Nothing was typed.";
    if (message == "missing")
      return "There is no field " + target + " on the page now (take a new browser_snapshot). Nothing was typed.";
    if (message == "not editable") return target + " isn't a field that takes text. Nothing was typed.";
    return "The secret wasn't typed: " + text_of(error, "detail");
  }
  const Json& refused = json_member_or_null(result, "refused");
  if (refused.is_object()) {
    const std::string why = text_of(refused, "why");
    if (why == "script")
      return "JavaScript you ran in this tab (browser_evaluate), or in the tab that opened it, could read what is typed "
             "into " + text_of(refused, "target") + ": secrets aren't typed there. Open the page in a new tab "
             "(browser_tabs with action new) and type it there. Nothing was typed.";
    if (why == "scheme") {
      const std::string url = text_of(refused, "url");
      // The host's own check is run again for its more exact sentence. The general one is used
      // when that check accepts an address the script turned down, as the two parse addresses
      // separately.
      auto checked = check_secret_page_address(url);
      if (!checked) return checked.error().message;
      return frame_refusal_message(url);
    }
    if (why == "domain") {
      const std::string origin = text_of(refused, "origin");
      return text_of(refused, "name") + " may only be typed on its allowed domains, not on a page of " +
             page_host(origin).value_or(origin) + " (" + origin + "). Nothing was typed.";
    }
    return "Refused (" + why + "). Nothing was typed.";
  }
  return std::nullopt;
}

// Avoids a code that would expire while it is being typed. With a period of 30 and now at 58, two
// seconds are left, so wait_s is 2 and the code is the one for second 60; at 57 three are left and
// the current code is used at once. The caller must wait wait_s seconds before typing, or the code
// is not valid yet. A period of 0 counts as 30.
std::string totp_code_for_typing(const TotpSeed& seed, std::uint64_t now, std::uint64_t& wait_s) {
  const std::uint64_t period = seed.period ? seed.period : 30;
  const std::uint64_t left = period - now % period;
  wait_s = left > 2 ? 0 : left;
  return make_totp_code(seed, now + wait_s);
}

std::vector<std::string> read_typed_names(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto text = read_file_limited(file, 1 << 20);
  if (!text) return out;
  auto parsed = parse_lenient(*text);
  if (!parsed) return out;
  const Json& names = json_member_or_null(*parsed, "names");
  if (!names.is_array()) return out;
  for (const Json& name : names)
    if (name.is_string()) push_unique(out, name.get<std::string>());
  return out;
}

// The script returns an array of tab ids. It shares kTabIds with the typing script, so both read
// the same id from a page object; changing it in one only would break the match between them.
std::string tab_mark_script() { return with_tab_ids(kTabMarkScript); }

// Sends code straight to the child as browser_run_code_unsafe. The host's own scripts don't set
// state.unsafe_code_ran here, which would otherwise block the typing they are part of. The wait is
// services.call_limit_ms, but at most 180 seconds.
Task<std::expected<Json, std::string>> run_page_script(SessionBrowser& browser, const BrowserToolServices& services,
                                                       std::string code) {
  if (!browser.state.link) co_return std::unexpected(std::string("The browser isn't running."));
  Json params = Json::object();
  params["name"] = "browser_run_code_unsafe";
  params["arguments"] = Json{{"code", std::move(code)}};
  auto answer = co_await browser_rpc_request(*browser.state.link, "tools/call", std::move(params),
                                             std::min<std::uint64_t>(services.call_limit_ms, 180000));
  if (!answer) co_return std::unexpected(answer.error());
  co_return script_value(*answer);
}

// Asks for the values of secrets typed earlier in this session's browser, so that they are masked
// although state.typed doesn't hold them. Each name is a separate call, so one refusal doesn't
// cost the others. Nothing is typed here; the purpose "redact" tells the secret call so.
Task<void> reload_typed_secrets(SessionBrowser& browser, const BrowserToolServices& services) {
  auto file = session_browser_dir(browser.data_dir, browser.choice.session) / "typed.json";
  auto read = [file] { return read_typed_names(file); };
  std::vector<std::string> names = co_await run_blocking(read);
  for (const std::string& name : names) {
    bool known = false;
    for (const TypedSecret& typed : browser.state.typed) known = known || typed.name == name;
    if (known) continue;
    Json args = Json{{"names", Json::array({name})},
                     {"tool", "browser"},
                     {"detail", "redact what pages show (typed in this session's browser before)"},
                     {"purpose", "redact"}};
    auto answer = co_await secret_call(browser, services, "secret_use", std::move(args));
    if (!answer) continue;
    for (const Json& secret : json_member_or_null(*answer, "secrets"))
      add_redaction_value(browser.state, text_of(secret, "name"), text_of(secret, "value"));
  }
}

// The order matters: the fields' hosts must be known before values are asked for, values must be
// registered for masking before the page gets them, and the addresses are checked again at the
// fill because the page can change in between. Up to the fill script, every early return leaves
// the page's fields as they were.
Task<Json> type_secret_into_browser(SessionBrowser& browser, const BrowserToolServices& services,
                                    std::vector<TypingField> fields, bool submit, bool slowly) {
  BrowserState& state = browser.state;
  // Checked before anything else, so that no value is even asked for. Code run in Playwright's
  // process can reach further than one tab, so a new tab, which is enough after browser_evaluate,
  // doesn't help here.
  if (state.unsafe_code_ran)
    co_return tool_error_result(
        "browser_run_code_unsafe ran in this browser: code it left in Playwright's process could read what is typed. "
        "Close the browser (browser_close: Pelorcast starts it afresh), open the page again, then type the secret. "
        "Nothing was typed.");
  if (browser.run.expired()) co_return tool_error_result("This session has ended.");

  // Probe: every field found, its frames' addresses read.
  Json probe_spec = Json{{"fields", Json::array()}, {"fill", false}, {"scripted", scripted_tab_list(state)}};
  // The probe leaves the values out, since finding the fields needs only their targets.
  for (const TypingField& field : fields) probe_spec["fields"].push_back(field_spec(field, false));
  // __TAB_IDS__ is replaced first and only the first __SPEC__ after it, so the same words inside
  // the inserted JSON stay as they are.
  std::string probe_code = with_tab_ids(kTypingScript);
  probe_code.replace(probe_code.find("__SPEC__"), 8, dump_compact(probe_spec));
  auto probed = co_await run_page_script(browser, services, std::move(probe_code));
  if (!probed) co_return tool_error_result("The field couldn't be found: " + probed.error() + " Nothing was typed.");
  if (auto message = typing_outcome_message(*probed)) {
    // The page text is empty because a refused probe returns no frame addresses.
    log_refused_secret_typing(browser, services, fields, "", *message);
    co_return tool_error_result(*message);
  }
  std::string page_text;
  bool page_set = false;
  std::vector<std::string> hosts;
  for (const Json& entry : json_member_or_null(*probed, "probe")) {
    const std::string target = text_of(entry, "target");
    bool secret_target = false;
    // Only frames around secret fields count; a plain field in another frame neither adds a host
    // nor causes a refusal.
    for (const TypingField& field : fields) secret_target = secret_target || (field.is_secret() && field.target == target);
    if (!secret_target) continue;
    for (const Json& url : json_member_or_null(entry, "chain")) {
      if (!url.is_string()) continue;
      // The chain begins with the field's own frame, so the messages and the log name that frame's
      // page. For a field on pay.test framed by a page on shop.test, page_text shows pay.test,
      // while hosts gets both.
      if (!page_set) {
        page_text = page_text_for_message(url.get<std::string>());
        page_set = true;
      }
      // One frame with a refused address ends the call before the values are requested, even if
      // the field's own frame is fine.
      auto host = check_secret_page_address(url.get<std::string>());
      if (!host) {
        log_refused_secret_typing(browser, services, fields, page_text, host.error().message);
        co_return tool_error_result(host.error().message);
      }
      push_unique(hosts, *host);
    }
  }
  std::vector<std::string> secret_names, totp_names;
  for (const TypingField& field : fields) {
    for (const std::string& n : field.secret_names) push_unique(secret_names, n);
    for (const std::string& n : field.totp_names) push_unique(totp_names, n);
  }

  // The values, for the hosts found.
  Json names = Json::array();
  for (const std::string& n : secret_names) names.push_back(n);
  // A name used both ways is asked for once in names and also listed in totp: the secrets a, b and
  // the TOTP names b, c give names a, b, c and totp b, c.
  for (const std::string& n : totp_names)
    if (std::find(secret_names.begin(), secret_names.end(), n) == secret_names.end()) names.push_back(n);
  Json totp = Json::array();
  for (const std::string& n : totp_names) totp.push_back(n);
  Json host_list = Json::array();
  for (const std::string& h : hosts) host_list.push_back(h);
  Json ask = Json{{"names", names}, {"totp", totp}, {"tool", "browser"}, {"detail", "type into " + page_text},
                  {"hosts", host_list}};
  auto answer = co_await secret_call(browser, services, "secret_use", std::move(ask));
  if (!answer) co_return tool_error_result(answer.error() + " Nothing was typed.");
  std::map<std::string, std::string> values, codes;
  Json allowed = Json::object();
  for (const Json& secret : json_member_or_null(*answer, "secrets")) {
    const std::string name = text_of(secret, "name");
    const std::string value = text_of(secret, "value");
    // Registered before anything else is done with the value, so it is masked even if a later step
    // fails. For a TOTP entry this is the seed itself; its code is registered separately below.
    add_redaction_value(state, name, value);
    Json domains = Json::array();
    // The script lowercases the page's host and compares exactly, so a domain with capitals would
    // otherwise match no page.
    for (const Json& d : json_member_or_null(secret, "domains"))
      if (d.is_string()) domains.push_back(to_lower_ascii(d.get<std::string>()));
    // A name missing from the answer gets no entry here, and the script treats that as an empty
    // list and refuses it.
    allowed[name] = std::move(domains);
    if (text_of(secret, "kind") != "totp") {
      values[name] = value;
      continue;
    }
    auto seed = parse_totp_seed(value);
    if (!seed)
      co_return tool_error_result(name + " isn't a usable TOTP seed: " + seed.error().message + " Nothing was typed.");
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::uint64_t wait_s = 0;
    std::string code = totp_code_for_typing(*seed, now, wait_s);
    // The code belongs to the next period when wait_s isn't 0, so the fill must not start before
    // this wait is over.
    if (wait_s) co_await sleep_for(std::chrono::seconds(wait_s));
    add_redaction_value(state, name, code);
    codes[name] = std::move(code);
  }

  // Fill: the values put in, every page checked again just before typing.
  Json fill_spec = Json{{"fields", Json::array()}, {"fill", true}, {"allowed", allowed}, {"submit", submit},
                        {"slowly", slowly}, {"scripted", scripted_tab_list(state)}};
  for (const TypingField& field : fields) {
    TypingField filled = field;
    // Secrets go in before the codes. A field without placeholders passes through both steps
    // unchanged and is filled in the same script run as the others.
    if (!field.secret_names.empty()) {
      auto text = fill_secret_placeholders(field.value, values);
      if (!text) co_return tool_error_result(text.error().message + " Nothing was typed.");
      filled.value = std::move(*text);
    }
    filled.value = replace_totp_codes(filled.value, codes);
    fill_spec["fields"].push_back(field_spec(filled, true));
  }
  std::string fill_code = with_tab_ids(kTypingScript);
  // The compact JSON is also a valid JavaScript literal, so quotes and line breaks in a value
  // arrive in the script as data.
  fill_code.replace(fill_code.find("__SPEC__"), 8, dump_compact(fill_spec));
  auto filled = co_await run_page_script(browser, services, std::move(fill_code));
  // The script sent to the child held the values in plain text, and an error can quote it, so the
  // text is masked before the session sees it.
  if (!filled) co_return tool_error_result("The secret wasn't typed: " + mask_secret_values(state.masker, filled.error()));
  if (auto message = typing_outcome_message(*filled)) {
    log_refused_secret_typing(browser, services, fields, page_text, *message);
    co_return tool_error_result(*message);
  }
  state.secrets_typed = true;

  // typed.json: the plain secrets' names, oldest first.
  auto file = session_browser_dir(browser.data_dir, browser.choice.session) / "typed.json";
  // Names typed as TOTP are left out, also when they were used as a plain secret as well: a code
  // is of no use after its period, so there is nothing to mask later.
  std::vector<std::string> plain;
  for (const std::string& n : secret_names)
    if (std::find(totp_names.begin(), totp_names.end(), n) == totp_names.end()) plain.push_back(n);
  // Merges with what the file already lists: a, b in the file and b, c typed now give a, b, c. The
  // closure owns copies because it runs outside this coroutine. A failed write is ignored, since
  // the typing is already done.
  auto keep = [file, plain] {
    std::vector<std::string> listed = read_typed_names(file);
    for (const std::string& n : plain) push_unique(listed, n);
    Json names = Json::array();
    for (const std::string& n : listed) names.push_back(n);
    (void)write_file_atomically(file, dump_compact(Json{{"names", names}}));
  };
  co_await run_blocking(std::move(keep));

  std::string lines;
  for (const Json& entry : json_member_or_null(*filled, "done")) {
    const std::string target = text_of(entry, "target");
    const Json& secret = json_member_or_null(entry, "secret");
    std::string line;
    if (secret.is_boolean() && secret.get<bool>()) {
      std::string placeholders;
      // The result names the placeholders instead of the typed text. The script returns only
      // targets and origins, so the names are looked up in fields by target.
      for (const TypingField& field : fields) {
        if (field.target != target) continue;
        for (const std::string& n : field.secret_names)
          placeholders += (placeholders.empty() ? "" : " and ") + std::string("{{secret:") + n + "}}";
        for (const std::string& n : field.totp_names)
          placeholders += (placeholders.empty() ? "" : " and ") + std::string("{{totp:") + n + "}} (its current code)";
        break;
      }
      line = "Typed " + placeholders + " into " + target + " on " + text_of(entry, "origin") +
             " — masked on screen; you never see the value.";
    } else {
      line = "Filled " + target + ".";
    }
    if (!lines.empty()) lines += "\n";
    lines += line;
  }
  if (submit) lines += "\nPressed Enter.";
  std::string text = "### Result\n" + lines;
  Json params = Json::object();
  params["name"] = "browser_snapshot";
  params["arguments"] = Json::object();
  // The session gets the page as it is after the typing. If the snapshot fails or is empty, the
  // call still succeeds with the typing lines alone, so that the session doesn't type again.
  auto snapshot = co_await browser_rpc_request(*state.link, "tools/call", std::move(params),
                                               std::min<std::uint64_t>(services.call_limit_ms, 180000));
  if (snapshot && snapshot->is_object()) {
    std::string snap;
    for (const Json& item : json_member_or_null(*snapshot, "content"))
      if (item.is_object() && text_of(item, "type") == "text") snap += text_of(item, "text");
    const Json& error = json_member_or_null(*snapshot, "isError");
    if (!(error.is_boolean() && error.get<bool>()) && !snap.empty()) {
      // Shaping masks the typed values, which the page may now show in its snapshot, and reads
      // files, hence run_blocking. The captured references hold because the result is awaited
      // right below, while snap still exists.
      auto shape = [&browser, &snap] { return shape_browser_answer(browser, snap); };
      text += "\n" + co_await run_blocking(shape);
    }
  }
  co_return tool_success(std::move(text));
}

}  // namespace ax
