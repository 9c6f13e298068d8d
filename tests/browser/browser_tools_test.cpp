// The browser's tool list, the checks of a call before the browser starts,
// the shaping of answers, the host's find, and the secret typing's pieces.
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "browser/browser_setup.hpp"
#include "browser/browser_tools.hpp"
#include "browser/secret_typing.hpp"
#include "common/json.hpp"
#include "support/test_support.hpp"
#include "totp/totp.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// The result points into the array passed in, so it is good only while that array lives, and null
// means no entry has the name. The tests here use the pointer without a check, so give it names
// the list is known to hold.
const Json* tool_named(const Json& tools, const std::string& name) {
  for (const Json& t : tools)
    if (t["name"] == name) return &t;
  return nullptr;
}

TEST(BrowserTools, TheListIsTheRecordedOneWithTheHostsChanges) {
  // The recording is the baseline: the checks below hold the host's list against it, first by size
  // and then tool by tool, so a new recording shows up here before anything else.
  const Json& recorded = recorded_playwright_tools();
  EXPECT_EQ(recorded["package"], "@playwright/mcp@0.0.85");
  const Json& tools = list_playwright_tools();
  ASSERT_EQ(tools.size(), recorded["tools"].size());
  ASSERT_EQ(tools.size(), 25u);
  // Each tool is looked up on both sides. The recorded schema must still have filename, otherwise
  // its absence from the host's list would prove nothing about the host having removed it.
  for (const char* name : {"browser_console_messages", "browser_evaluate", "browser_find", "browser_network_request",
                           "browser_network_requests", "browser_snapshot"}) {
    EXPECT_TRUE(tool_named(recorded["tools"], name)->at("inputSchema")["properties"].contains("filename")) << name;
    EXPECT_FALSE(tool_named(tools, name)->at("inputSchema")["properties"].contains("filename")) << name;
  }
  // The removal goes by tool and not by property name: a screenshot keeps its filename.
  EXPECT_TRUE(tool_named(tools, "browser_take_screenshot")->at("inputSchema")["properties"].contains("filename"));
  EXPECT_EQ(tool_named(tools, "browser_type")->at("inputSchema")["properties"]["text"]["description"],
            "Text to type into the element. {{secret:NAME}} / {{totp:NAME}}: a saved secret, typed by Pelorcast (you "
            "never see it).");
  EXPECT_TRUE(tool_named(tools, "browser_evaluate")->at("description").get<std::string>().ends_with(
      ". Its output comes back with the secrets typed in this browser taken out."));
}

// Refusals come before the browser is started: the record has no child
// and none is started.
TEST(BrowserTools, CallsAreRefusedBeforeTheBrowserStarts) {
  test::TempDir dir;
  // Only the data folder and the session are set, with no run, no executor and no service
  // callback. Each case therefore has to end in the checks that need nothing but the tool's name
  // and arguments.
  SessionBrowser browser;
  browser.data_dir = dir.path();
  browser.choice.session = "s1";
  BrowserToolServices services;
  struct Case {
    std::string name;
    Json args;
    std::string text;
  };
  // The inputs are written to be awkward. “{{ secret:PW}}” has a blank after the braces and still
  // counts as a placeholder, and “  JavaScript:alert(1)” is recognised despite leading blanks and
  // capitals. The checkbox refusal names the field by its name, Remember, and not by its target
  // e1.
  const Case cases[] = {
      {"browser_nope", Json::object(), "pcst_browser has no tool called browser_nope."},
      {"browser_handle_dialog", Json{{"accept", true}, {"promptText", "{{secret:PW}}"}},
       "A secret can't be typed into a browser dialog: Pelorcast can't tell which page asked for it. Nothing was typed."},
      {"browser_click", Json{{"target", "{{ secret:PW}}"}},
       "{{secret:…}} and {{totp:…}} go only into a field: browser_type's text, or a textbox value of browser_fill_form. "
       "For an API request with a secret, use secret_http (pcst). Nothing was done."},
      {"browser_fill_form",
       Json{{"fields", Json::array({Json{{"target", "e1"}, {"name", "Remember"}, {"type", "checkbox"}, {"value", "{{secret:PW}}"}}})}},
       "A secret goes into a textbox, not a checkbox (Remember)."},
      {"browser_snapshot", Json{{"filename", "a.yml"}},
       "pcst_browser answers here, with secrets taken out; it doesn't write this to a file (leave out filename)."},
      {"browser_navigate", Json{{"url", "  JavaScript:alert(1)"}},
       "A javascript: address runs a script on the page: use browser_evaluate."},
      {"browser_tabs", Json{{"action", "new"}, {"url", "javascript:x"}},
       "A javascript: address runs a script on the page: use browser_evaluate."},
  };
  for (const Case& c : cases) {
    Json result = test::run_task(call_browser_tool(browser, services, c.name, c.args));
    // The whole result is compared, so the wording and the error mark are both part of what
    // callers can rely on.
    EXPECT_EQ(result, tool_error_result(c.text)) << c.name;
  }
  // A link is what a started child would leave in the state; it is still empty after all the
  // refusals.
  EXPECT_FALSE(browser.state.link);
}

// check_call_addresses gives an empty optional when a call may go on, and the refusal's text when
// it may not. The same data: address is tried with script_hook_installed off and then on, so that
// flag alone is shown to change the outcome.
TEST(BrowserTools, AScriptInTheBrowserKeepsItsPagesToAddressesWithAnOwner) {
  BrowserState state;
  const Json data_page = Json{{"url", "data:text/html,<script>1</script>"}};
  EXPECT_FALSE(check_call_addresses(state, "browser_navigate", data_page));
  state.script_hook_installed = true;
  const std::string refusal_end = "”. Nothing was done.";
  struct Case {
    const char* tool;
    Json args;
    std::optional<std::string> quoted;  // the address the refusal quotes
  };
  const Case cases[] = {
      {"browser_navigate", data_page, "data:text/html,<script>1</script>"},
      {"browser_tabs", Json{{"action", "new"}, {"url", " file:///etc/passwd "}}, "file:///etc/passwd"},
      {"browser_navigate", Json{{"url", "http://example.test/" + std::string(80, 'a')}},
       "http://example.test/" + std::string(40, 'a')},
      {"browser_navigate", Json{{"url", "https://example.test/login"}}, std::nullopt},
      {"browser_navigate", Json{{"url", "http://127.0.0.1:8080/"}}, std::nullopt},
      {"browser_tabs", Json{{"action", "new"}, {"url", "about:blank"}}, std::nullopt},
      {"browser_tabs", Json{{"action", "select"}, {"index", 1}}, std::nullopt},
      {"browser_click", Json{{"url", "data:,x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto refused = check_call_addresses(state, c.tool, c.args);
    // An empty quoted means the call is allowed. The loop moves on here, since the lines below
    // read both optionals.
    if (!c.quoted) {
      EXPECT_FALSE(refused) << c.args;
      continue;
    }
    ASSERT_TRUE(refused) << c.args;
    EXPECT_TRUE(refused->starts_with("JavaScript you ran in this browser (browser_evaluate) may still be at work in it: "
                                     "until browser_close, pages open only at https addresses (http only on this "
                                     "machine), not at “"))
        << *refused;
    // The closing quotation mark is compared right after the address, so a cut address must end
    // exactly there, with no dots added.
    EXPECT_TRUE(refused->ends_with(*c.quoted + refusal_end)) << *refused;
  }
}

TEST(BrowserTools, AnswersInlineTheirFilesOnlyFromTheOutputFolder) {
  test::TempDir dir;
  SessionBrowser browser;
  browser.data_dir = dir.path();
  browser.choice.session = "s1";
  // The folder is worked out from the same data folder and session that the browser record has. If
  // the two differed, the files below would count as lying outside it.
  const fs::path out = session_browser_output_dir(dir.path(), "s1");
  test::put_text(out / "console-1.log", "one\ntwo PW-VALUE-1\nthree\n");
  test::put_text(out / "snap.yml", "- heading");
  test::put_text(dir / "secret.txt", "outside");
  // The link's own path is inside the output folder while its target is not, so comparing path
  // prefixes alone would let the outside file in.
  fs::create_symlink(dir / "secret.txt", out / "linked.log");
  // The value has to be known to the state before the answer is shaped, because masking also
  // covers the lines that are read in from files.
  add_redaction_value(browser.state, "PW", "PW-VALUE-1");
  // Five references, two of which may be inlined: a console log with a line range, the same form
  // for an outside file, a snapshot link, a link through the symlink, and a relative path that
  // climbs out.
  const std::string text = "### Events\n- New console entries: " + (out / "console-1.log").string() +
                           "#L2-L3\n- New console entries: " + (dir / "secret.txt").string() + "#L1\n- [Snapshot](" +
                           (out / "snap.yml").string() + ")\n- [Console](" + (out / "linked.log").string() +
                           ")\n- [Console](../../../secret.txt)";
  std::string shaped = shape_browser_answer(browser, text);
  // “#L2-L3” takes the second and third of the log's three lines, and “two PW-VALUE-1” comes out
  // as “two [secret PW]”. The outside log is replaced by “(not shown)”, without its path. The
  // snapshot link becomes the file's text, while the last two links stay as they were written.
  EXPECT_EQ(shaped, "### Events\n- New console entries:\n```\ntwo [secret PW]\nthree\n```\n- New console entries (not shown)\n```\n- heading\n```\n- [Console](" +
                        (out / "linked.log").string() + ")\n- [Console](../../../secret.txt)");
  // A snapshot is deleted once its text is in the answer. The symlink was not inlined, so it
  // stays, and its target is untouched.
  EXPECT_FALSE(fs::exists(out / "snap.yml"));
  EXPECT_TRUE(fs::exists(out / "linked.log"));
  EXPECT_EQ(test::read_text(dir / "secret.txt"), "outside");
}

// A dropped section runs from its heading to the next “### ” line. Page and Open tabs stand next
// to each other here, so the end of one is also the start of another that must go.
TEST(BrowserTools, PageSectionsAreDroppedButTheirEventsKept) {
  EXPECT_EQ(drop_page_sections("### Result\nok\n### Page\n- url\n### Open tabs\n- t\n### Events\n- e\n### Modal\nm"),
            "### Result\nok\n### Events\n- e\n### Modal\nm");
}

TEST(BrowserTools, FindSearchesTheSnapshot) {
  const std::string snapshot =
      "### Page\n- x\n### Snapshot\n```yaml\n- generic [ref=e1]:\n  - list:\n    - item \"Apple\" [ref=e2]\n    - item "
      "\"apple pie\" [ref=e3]\n  - button \"APPLE\" [ref=e4]\n```";
  // maxResults limits the excerpts, not the count: Apple, apple pie and APPLE make three matches
  // because letter case is ignored. The two later ones still show, inside the excerpt of the
  // first.
  Json one = find_in_snapshot(snapshot, Json{{"text", "apple"}, {"maxResults", 1}});
  EXPECT_EQ(one, tool_success("### Result\n3 matches:\n\n- generic [ref=e1]: > - list:\n    - item \"Apple\" [ref=e2]\n    "
                              "- item \"apple pie\" [ref=e3]\n  - button \"APPLE\" [ref=e4]\n"));
  // Finding nothing is a success with its own text. Errors are kept for calls that could not be
  // carried out: a broken pattern, an answer without a snapshot section, or neither text nor regex
  // given.
  EXPECT_EQ(find_in_snapshot(snapshot, Json{{"regex", "/zebra/i"}}), tool_success("### Result\nNo matches."));
  Json bad = find_in_snapshot(snapshot, Json{{"regex", "(unclosed"}});
  EXPECT_EQ(bad["isError"], true);
  // Only the start is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(bad["content"][0]["text"].get<std::string>().starts_with("That regular expression isn't valid")) << bad;
  EXPECT_EQ(find_in_snapshot("### Page\n- x", Json{{"text", "a"}}), tool_error_result("No page to search."));
  EXPECT_EQ(find_in_snapshot(snapshot, Json::object()), tool_error_result("Give text or regex."));
}

TEST(SecretTyping, FieldsReadTheirPlaceholders) {
  // USER stands twice in the text but is listed once, and the blanks inside “{{ totp: OTP }}” are
  // not part of the name. Secrets and codes go into separate lists, and the slash between them is
  // ordinary text.
  auto field = parse_typing_field("e4", "textbox", "{{secret:USER}}/{{ totp: OTP }}{{secret:USER}}");
  ASSERT_TRUE(field) << field.error();
  EXPECT_EQ(field->secret_names, std::vector<std::string>{"USER"});
  EXPECT_EQ(field->totp_names, std::vector<std::string>{"OTP"});
  EXPECT_TRUE(field->is_secret());
  EXPECT_FALSE(parse_typing_field("e4", "textbox", "plain")->is_secret());
}

TEST(SecretTyping, OutcomesAreWorded) {
  // Each pair is the outcome of a typing attempt as JSON and the sentence made from it. The
  // locator case needs the x delimiter because its JSON contains a closing bracket followed by a
  // quotation mark, which would end a plain raw string. A long locator is quoted cut short, and a
  // reason without wording of its own, such as “odd”, is put in brackets as it came.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"error":{"target":"e9","message":"missing"}})",
       "There is no field e9 on the page now (take a new browser_snapshot). Nothing was typed."},
      {R"x({"error":{"target":"getByRole('textbox', { name: 'a very long name that goes on and on' })","message":"locator"}})x",
       "Name the field by its ref from browser_snapshot (like e12) or a CSS selector, not a locator expression "
       "(“getByRole('textbox', { name: 'a very long name that goes on ”). Nothing was typed."},
      {R"({"error":{"target":"e2","message":"not editable"}})", "e2 isn't a field that takes text. Nothing was typed."},
      {R"({"error":{"target":"e2","message":"detached"}})", "e2 is no longer on the page. Nothing was typed."},
      {R"({"refused":{"why":"domain","name":"PW","origin":"http://127.0.0.1:8080","target":"e2"}})",
       "PW may only be typed on its allowed domains, not on a page of 127.0.0.1 (http://127.0.0.1:8080). Nothing was typed."},
      {R"({"refused":{"why":"odd"}})", "Refused (odd). Nothing was typed."},
  };
  for (const auto& [result, message] : cases) EXPECT_EQ(typing_outcome_message(Json::parse(result)), message) << result;
  // No message means the typing succeeded, so a caller can treat any text as a failure.
  EXPECT_FALSE(typing_outcome_message(Json::parse(R"({"ok":true,"done":[]})")));
  // The query and the fragment are cut off, so whatever an address carries there does not reach a
  // message.
  EXPECT_EQ(page_text_for_message("https://a.example.test/login?next=1#x"), "https://a.example.test/login");
}

// Codes change every 30 seconds. 1000000020 is a multiple of 30, so that period ends at
// 1000000050. At ...48 two seconds are left: the function returns the code for ...50 and asks for
// a wait of 2. At ...47 three are left, which is enough for the current code.
TEST(SecretTyping, ATotpWithTwoSecondsLeftUsesTheNextPeriod) {
  auto seed = parse_totp_seed("JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(seed);
  std::uint64_t wait = 0;
  EXPECT_EQ(totp_code_for_typing(*seed, 1000000020, wait), make_totp_code(*seed, 1000000020));
  EXPECT_EQ(wait, 0u);
  EXPECT_EQ(totp_code_for_typing(*seed, 1000000048, wait), make_totp_code(*seed, 1000000050));
  EXPECT_EQ(wait, 2u);
  EXPECT_EQ(totp_code_for_typing(*seed, 1000000047, wait), make_totp_code(*seed, 1000000047));
  // wait still held 2 from the call before, so this also shows that the function sets it to 0 and
  // does not merely leave it alone.
  EXPECT_EQ(wait, 0u);
}

TEST(SecretTyping, TypedNamesReadLeniently) {
  test::TempDir dir;
  // A file that doesn't exist yet reads as no names, not as a failure.
  EXPECT_TRUE(read_typed_names(dir / "typed.json").empty());
  // The number is skipped without spoiling the rest, and the second A is dropped while the order
  // of first appearance is kept.
  test::write_text(dir / "typed.json", R"({"names":["A",3,"B","A"]})");
  EXPECT_EQ(read_typed_names(dir / "typed.json"), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace ax

#include "runner/session_run.hpp"
#include "support/io_threads.hpp"
#include "support/node_fake.hpp"

namespace ax {
namespace {

// Secret typing against the stand-in npx, whose page has every field on a
// loopback address, with the secret calls answered here.
struct TypingWorld {
  // io is declared first so that it is destroyed last: the run and the browser hold its executor.
  test::IoThreads io;
  test::TempDir dir;
  std::shared_ptr<SessionRun> run;
  SessionBrowser browser;
  BrowserToolServices services;
  // Set this before calling a tool that needs secrets; the callback reads it at the moment of the
  // call.
  Json answer;                  // what secret_use answers
  std::vector<Json> secret_asks;

  TypingWorld() {
    fs::create_directories(dir / "work");
    // Empty folders are enough. PLAYWRIGHT_BROWSERS_PATH below points at their parent, which keeps
    // the lookup on the test's own folder and off the machine's.
    fs::create_directories(dir / "pw" / "chromium-1254");
    fs::create_directories(dir / "pw" / "chromium_headless_shell-1254");
    SessionRunConfig config;
    config.cwd = (dir / "work").string();
    run = make_session_run(io.executor(), config);
    browser.run = run;
    browser.executor = io.executor();
    browser.data_dir = dir / "data";
    browser.choice.session = "abc";
    browser.folder = (dir / "work").string();
    browser.environment = {{"PATH", (test::fakes_dir() / "npx").string() + ":/usr/bin:/bin"},
                           {"PLAYWRIGHT_BROWSERS_PATH", (dir / "pw").string()},
                           {"FAKE_NPX_LOG", (dir / "log").string()}};
    // This lambda is a coroutine, and its captured this lives in the closure, not in the
    // coroutine's frame. The closure is kept in services for as long as the world exists. The
    // arguments are taken by value so that they stay alive across a suspension.
    services.secret_calls = [this](std::string call, Json args,
                                   std::shared_ptr<SessionRun>) -> Task<std::expected<Json, std::string>> {
      secret_asks.push_back(Json{{"call", call}, {"args", args}});
      // Calls other than secret_use are noted too, but get an empty object, so a test needs to
      // prepare only the answer it is about.
      if (call != "secret_use") co_return Json::object();
      co_return answer;
    };
  }
  ~TypingWorld() {
    // The coroutine uses this through the named closure, which therefore has to live until io.run
    // returns.
    auto stop = [this]() -> Task<void> {
      // The link is taken out of the state before the child is stopped, so the state no longer
      // refers to a child that is going away. Tests that never started one skip the step.
      if (browser.state.link) co_await stop_browser_child(std::exchange(browser.state.link, nullptr));
    };
    io.run(stop());
  }
  Json call(const std::string& name, Json args) {
    return io.run(call_browser_tool(browser, services, name, std::move(args)));
  }
  std::vector<Json> fills() { return test::logged_events(dir / "log", "fill"); }
};

TEST(SecretTyping, ANameTheAnswerGivesNoValueForIsRefusedAndNothingTyped) {
  TypingWorld w;
  // The answer covers USER but not PW, while the text needs both. One missing value must stop the
  // whole field: typing only “ann-user:” would leave half a text on the page.
  w.answer = Json::parse(R"({"secrets":[{"name":"USER","value":"ann-user","domains":["127.0.0.1"],"kind":"value"}]})");
  Json result = w.call("browser_type", Json{{"target", "e4"}, {"text", "{{secret:USER}}:{{secret:PW}}"}});
  EXPECT_EQ(result, tool_error_result("PW has no value here. Nothing was typed."));
  EXPECT_TRUE(w.fills().empty());
  // Both names are asked for in a single call, in the order of the text, together with the host of
  // the page and its address.
  ASSERT_EQ(w.secret_asks.size(), 1u);
  EXPECT_EQ(w.secret_asks[0]["args"]["names"], Json::parse(R"(["USER","PW"])"));
  EXPECT_EQ(w.secret_asks[0]["args"]["hosts"], Json::parse(R"(["127.0.0.1"])"));
  EXPECT_EQ(w.secret_asks[0]["args"]["detail"], "type into http://127.0.0.1:9/login");
  EXPECT_FALSE(fs::exists(session_browser_dir(w.browser.data_dir, "abc") / "typed.json"));
}

// Once a value is typed, a wait for text is the host's, on snapshots with
// the values taken out: a guess at a value never shows up.
TEST(SecretTyping, AfterTypingTheHostWaitsOnMaskedSnapshots) {
  TypingWorld w;
  // Counts the waits that reached the child. The count goes to 1 with the first wait below and
  // must still be 1 at the end.
  auto waits_forwarded = [&w] {
    std::size_t n = 0;
    for (const Json& call : test::logged_events(w.dir / "log", "call")) n += call["name"] == "browser_wait_for";
    return n;
  };
  Json before = w.call("browser_wait_for", Json{{"text", "Sign in"}});
  EXPECT_EQ(waits_forwarded(), 1u) << before;
  w.answer = Json::parse(R"({"secrets":[{"name":"USER","value":"ann-user","domains":["127.0.0.1"]}]})");
  Json typed = w.call("browser_type", Json{{"target", "e3"}, {"text", "{{secret:USER}}"}});
  ASSERT_NE(typed.value("isError", false), true) << typed;
  // The field holds ann-user by now, but the snapshot shows [secret USER] in its place. The wait
  // runs out exactly as it would for a wrong guess, so the answer doesn't tell the two apart.
  Json guess = w.call("browser_wait_for", Json{{"text", "ann-user"}, {"time", 1}});
  EXPECT_EQ(guess, tool_error_result("Waited 1 s: “ann-user” appearing didn't happen."));
  Json seen = w.call("browser_wait_for", Json{{"text", "Sign in"}});
  const std::string text = seen["content"][0]["text"];
  EXPECT_NE(seen.value("isError", false), true) << seen;
  EXPECT_TRUE(text.starts_with("### Result\nWaited for “Sign in”\n### Page")) << text;
  EXPECT_NE(text.find("textbox \"Password\" [ref=e3]: [secret USER]"), std::string::npos) << text;
  EXPECT_EQ(text.find("ann-user"), std::string::npos);
  // A time of 0.1 is raised to half a second, and the message gives the time really waited.
  EXPECT_EQ(w.call("browser_wait_for", Json{{"textGone", "Password again"}, {"time", 0.1}}),
            tool_error_result("Waited 0.5 s: “Password again” going didn't happen."));
  // Waiting for the value to go succeeds although the field still holds it, since masked snapshots
  // never contained it. This too says nothing about the page.
  EXPECT_TRUE(w.call("browser_wait_for", Json{{"textGone", "ann-user"}})["content"][0]["text"].get<std::string>().starts_with(
      "### Result\nWaited for “ann-user” to go\n"));
  EXPECT_EQ(waits_forwarded(), 1u);
}

TEST(SecretTyping, ValuesAndCodesAreFilledAndOnlyPlainNamesKept) {
  TypingWorld w;
  const std::string seed = "JBSWY3DPEHPK3PXP";
  // For the totp kind the value is the seed. It must not be typed itself: the code is made from it
  // when the form is filled.
  w.answer = Json{{"secrets", Json::array({Json{{"name", "USER"}, {"value", "ann-user"}, {"domains", Json::array({"127.0.0.1"})}, {"kind", "value"}},
                                           Json{{"name", "OTP"}, {"value", seed}, {"domains", Json::array({"127.0.0.1"})}, {"kind", "totp"}}})}};
  // The clock is read on both sides of the call, because the second in which the code was made is
  // not known to the test.
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  Json result = w.call("browser_fill_form",
                       Json{{"fields", Json::array({Json{{"target", "e3"}, {"name", "User"}, {"type", "textbox"}, {"value", "{{secret:USER}}"}},
                                                    Json{{"target", "e4"}, {"name", "Code"}, {"type", "textbox"}, {"value", "{{totp:OTP}}"}},
                                                    Json{{"target", "e5"}, {"name", "Remember"}, {"type", "checkbox"}, {"value", "true"}}})}});
  auto after = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string text = result["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("### Result\nTyped {{secret:USER}} into e3 on http://127.0.0.1:9 — masked on screen; you never see "
                               "the value.\nTyped {{totp:OTP}} (its current code) into e4 on http://127.0.0.1:9 — masked on "
                               "screen; you never see the value.\nFilled e5."))
      << result;
  auto fills = w.fills();
  // The three fields go to the page as one fill, in the order given, with the plain checkbox value
  // among them.
  ASSERT_EQ(fills.size(), 1u);
  const Json& fields = fills[0]["spec"]["fields"];
  EXPECT_EQ(fields[0]["value"], "ann-user");
  EXPECT_EQ(fields[2]["value"], "true");
  // The allowed domains travel with the fill, one list for each name, so they can still be
  // compared with the page at the moment of typing.
  EXPECT_EQ(fills[0]["spec"]["allowed"], Json::parse(R"({"USER":["127.0.0.1"],"OTP":["127.0.0.1"]})"));
  auto parsed = parse_totp_seed(seed);
  std::set<std::string> codes;
  // Any second of the call may have been used, and near the end of a period the code is that of
  // the next one, at most two seconds ahead. Going on to after + 3 covers that; without it the
  // test would fail now and then.
  for (std::uint64_t t = before; t <= after + 3; ++t) codes.insert(make_totp_code(*parsed, t));
  EXPECT_TRUE(codes.contains(fields[1]["value"].get<std::string>())) << fields[1];
  // Answers mask what was typed; typed.json keeps the plain secret only.
  EXPECT_EQ(mask_secret_values(w.browser.state.masker, "ann-user"), "[secret USER]");
  EXPECT_TRUE(w.browser.state.secrets_typed);
  EXPECT_EQ(test::read_text(session_browser_dir(w.browser.data_dir, "abc") / "typed.json"), R"({"names":["USER"]})");
}

}  // namespace
}  // namespace ax
