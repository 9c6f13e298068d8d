/*
 * Builds, as JSON values, the descriptions of tools that a model reads before calling them: a
 * name, a text and a closed schema of arguments for each. Small helpers turn C++ literals into
 * property, schema and tool objects, and the public functions push the finished entries onto an
 * array. A session's list starts from the fixed catalogue, which takes in the secret tools part
 * way through, and gains the event tools at its end when the session has them on. No state is
 * shared, but the order of the assignments and pushes matters, because the result is compared with
 * a golden file. An edit to a text, a bound or the order therefore means renewing that file.
 */
#include "tools/host_tool_catalogue.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "runner/live_mcp.hpp"
#include "runner/session_run.hpp"

namespace ax {

namespace {

// A property: type, enum, minimum, maximum, description, in that order.
Json prop(std::string_view type, std::optional<std::string_view> description = std::nullopt,
          std::optional<std::int64_t> minimum = std::nullopt, std::optional<std::int64_t> maximum = std::nullopt,
          std::vector<std::string_view> choices = {}) {
  // Keys are assigned in the order they should have in the answer, so the lines below are not free
  // to be regrouped. For example, prop("integer", "Seconds. Default 30.", 1, 120) gives type,
  // minimum 1, maximum 120, description.
  Json p = Json::object();
  p["type"] = std::string(type);
  // With no choices the enum key is left out altogether: an empty enum would be a schema that no
  // value can match.
  if (!choices.empty()) {
    Json list = Json::array();
    // The views are copied into strings here, so the JSON owns its text and does not depend on the
    // caller's buffers.
    for (auto c : choices) list.push_back(std::string(c));
    p["enum"] = std::move(list);
  }
  // This tests whether a bound was given, not whether it is non-zero. A minimum of 0, as
  // page_publish's base has, is therefore written out.
  if (minimum) p["minimum"] = *minimum;
  if (maximum) p["maximum"] = *maximum;
  if (description) p["description"] = std::string(*description);
  return p;
}

// Wraps a set of properties into the argument schema of one tool. With no required names the
// "required" key is absent, so every argument is optional; with {"id"} the result holds
// "required": ["id"] between the properties and additionalProperties. The names in the list must
// match keys of the properties, as nothing here compares the two.
Json schema(Json properties, std::vector<std::string_view> required = {}) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) {
    Json list = Json::array();
    for (auto r : required) list.push_back(std::string(r));
    s["required"] = std::move(list);
  }
  // Closes the schema: an argument not listed in the properties does not match it. A handler that
  // learns a new argument needs it added to the properties too.
  s["additionalProperties"] = false;
  return s;
}

// Makes one entry of the tool list. The key is spelled inputSchema, in camel case, because that is
// the name the MCP protocol uses for it.
Json tool(std::string_view name, std::string_view description, Json input_schema) {
  Json t = Json::object();
  t["name"] = std::string(name);
  t["description"] = std::string(description);
  t["inputSchema"] = std::move(input_schema);
  return t;
}

// Event tool properties: type, then enum or items, then description.
Json event_prop(std::string_view type, std::string_view description, std::vector<std::string_view> choices = {}) {
  // Passes no bounds, so an event property carries no minimum or maximum. Limits such as "at most
  // 50" stand in the description text alone, and changing one means editing the words.
  return prop(type, description, std::nullopt, std::nullopt, std::move(choices));
}
// An array property whose elements all have one type: list_prop("integer", text) gives type
// "array", items {"type": "integer"} and the text. It has no place for minItems or maxItems, so
// arrays that need those are built by hand.
Json list_prop(std::string_view item_type, std::string_view description) {
  Json p = Json::object();
  p["type"] = "array";
  // The nested braces make an object with one pair, not an array of two strings.
  p["items"] = Json{{"type", std::string(item_type)}};
  p["description"] = std::string(description);
  return p;
}

}  // namespace

// Kept apart from the fixed catalogue so that the three entries can be asked for alone; the
// catalogue copies them in from here, which leaves one place to edit them.
Json describe_secret_tools() {
  Json tools = Json::array();
  tools.push_back(tool("secret_list",
                       "List the secrets this session may use (API keys, tokens the person saved in Pelorcast): name, "
                       "description, the domains each may be sent to, and whose it is. You never see a value: refer to "
                       "one as {{secret:NAME}} in secret_http, name it in secret_run, or in an MCP server's headers.",
                       schema(Json::object())));
  // Only url is required below. The other arguments can be left out, and their defaults are told
  // to the model in words, not with a "default" key in the schema.
  Json http = Json::object();
  http["method"] = prop("string", "Default GET.", std::nullopt, std::nullopt,
                        {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"});
  http["url"] = prop("string", "https://… — may contain {{secret:NAME}} in its query.");
  // Built by hand because prop has no way to describe a map. Here additionalProperties is a schema
  // instead of false: any header name is accepted as long as its value is a string, although the
  // arguments around it are closed.
  Json headers = Json::object();
  headers["type"] = "object";
  headers["additionalProperties"] = Json{{"type", "string"}};
  // A raw string, so the quotes of the JSON example need no escapes and reach the model as typed.
  headers["description"] = R"(For example {"Authorization": "Bearer {{secret:STRIPE_KEY}}"}.)";
  http["headers"] = std::move(headers);
  http["body"] = prop("string", "The request body (JSON as a string, a form); may contain {{secret:NAME}}.");
  // 1 and 120 are inclusive, so 0 does not match. The default of 30 has to stay inside them.
  http["timeout"] = prop("integer", "Seconds. Default 30.", 1, 120);
  tools.push_back(tool("secret_http",
                       "Make an HTTP request that needs a secret, without seeing it: write {{secret:NAME}} where the "
                       "value goes (a header, the URL's query, the body) and Pelorcast fills it in and makes the "
                       "request. Each secret may only go to its allowed domains (secret_list shows them), over https "
                       "(http only to this machine); a redirect elsewhere is refused. The answer comes back with every "
                       "form of the values taken out (raw, base64, hex, URL-encoded). Prefer this to any other way of "
                       "using a secret.",
                       schema(std::move(http), {"url"})));
  // Both command and secrets are required for this tool; cwd and timeout have defaults given in
  // their texts.
  Json run = Json::object();
  run["command"] = prop("string", R"(A shell command, e.g. "npm publish". Refer to the values as $NAME; never print them.)");
  // Built by hand, not with list_prop, so that minItems can stand between items and description.
  Json secrets = Json::object();
  secrets["type"] = "array";
  secrets["items"] = Json{{"type", "string"}};
  // An empty list does not match: a command that needs no secret has no use for this tool.
  secrets["minItems"] = 1;
  secrets["description"] = "The names of the secrets it needs.";
  run["secrets"] = std::move(secrets);
  run["cwd"] = prop("string", "Where to run it: relative to this session's folder. Default: the folder.");
  // Allows up to 600 seconds, against 120 for secret_http.
  run["timeout"] = prop("integer", "Seconds. Default 120.", 1, 600);
  tools.push_back(tool("secret_run",
                       "Run a shell command with secrets as environment variables (each named secret becomes $NAME), "
                       "for a tool that reads its key from the environment (a CLI, a deploy script). It runs without "
                       "asking the person; its output comes back with the values taken out. Use secret_http when an "
                       "HTTP request is enough.",
                       schema(std::move(run), {"command", "secrets"})));
  return tools;
}

// Each tool follows the same steps: fill a properties object, move it into schema, push the entry.
// After the move the local object is spent and must not be read or reused, which is why every tool
// with arguments has its own. The order of the pushes is the order of the list.
Json build_host_tool_catalogue() {
  Json tools = Json::array();

  Json preview = Json::object();
  // The range of TCP ports a server can be reached on; 0 is left out because it names no real
  // port. This is the one argument the tool requires.
  preview["port"] = prop("integer", "The port the server listens on, on this machine.", 1, 65535);
  preview["path"] = prop("string", "The page to open, for example /settings. Default: /");
  preview["label"] = prop("string", R"(A few words saying what it is, for example "Pricing page".)");
  tools.push_back(tool("preview_port",
                       "Open a web page served on this machine on the person's screen: the port is forwarded to them "
                       "and opened in Pelorcast's browser. Use it after you start a dev server or any page they should "
                       "see. The server must already be listening.",
                       schema(std::move(preview), {"port"})));

  // Only title is required. The advice on length is in the texts, with no limit in the schema.
  Json notify = Json::object();
  notify["title"] = prop("string", "A few words.");
  notify["body"] = prop("string", "One or two sentences.");
  tools.push_back(tool("notify",
                       "Send a short notification to the person's own devices (their computer, phone or iPad). Use it "
                       "sparingly: when a long task finishes, fails, or needs them. One short title and one or two "
                       "sentences.",
                       schema(std::move(notify), {"title"})));

  // The 8 MB limit is stated in the tool's description and has no counterpart in the schema, which
  // sees only a path.
  Json show = Json::object();
  show["path"] = prop("string", "The file: an absolute path, or relative to this session's folder.");
  tools.push_back(tool("show_file",
                       "Show a file from this machine to the person in the conversation: images appear inline, other "
                       "files as a download. Up to 8 MB. Use it for screenshots, generated images, reports and other "
                       "results they should see.",
                       schema(std::move(show), {"path"})));

  // The query is optional, so schema is called without required names and the entry has no
  // "required" key.
  Json list = Json::object();
  list["query"] = prop("string", "Words to look for in titles and messages.");
  tools.push_back(tool("list_sessions",
                       "List the person's other Pelorcast sessions in this space: title, machine, folder, status and a "
                       "short summary, newest first. Read-only, for context (what they worked on elsewhere).",
                       schema(std::move(list))));

  Json read = Json::object();
  // Called without a description, so the property is just {"type": "string"}; the tool's own text
  // says that the id comes from list_sessions.
  read["id"] = prop("string");
  // From 1 to 200 messages; the default of 20 is given in words.
  read["last"] = prop("integer", "How many recent messages. Default 20.", 1, 200);
  tools.push_back(tool("read_session",
                       "Read one of the person's sessions in this space (an id from list_sessions): its summary and its "
                       "recent messages. Read-only.",
                       schema(std::move(read), {"id"})));

  // No argument is marked required, because a page can come from either path or html and a plain
  // required list can't say "one of the two". The handler decides instead: a path that isn't blank
  // wins, html is used otherwise, and with neither the call gets an error that names both.
  Json publish = Json::object();
  publish["path"] = prop("string", "A .md or .html file: absolute, or relative to this session's folder.");
  publish["html"] = prop("string", "The page itself (HTML or Markdown), when there is no file.");
  publish["title"] = prop("string", "The page's title. Default: its first heading.");
  // Raw because the example slug is in quotes. The text is one long literal, since a line break
  // inside a raw string would become part of what is sent.
  publish["slug"] = prop("string",
                         R"(A short name for the page, like "billing-api-plan": the same slug publishes its next version. Default for a new page: from the title.)");
  publish["role"] = prop("string", "What kind of page it is.", std::nullopt, std::nullopt,
                         {"plan", "report", "analysis", "other"});
  publish["note"] = prop("string", "What changed in this version, in a few words.");
  // The last argument is the minimum, 0; no maximum is given. page_publish rounds a fraction down
  // and sends no base at all when the value is missing or negative.
  publish["base"] = prop("integer",
                         "The version your edit starts from (from page_get, or your last publish). Leave it out for a "
                         "new page.",
                         0);
  publish["design"] = prop("string",
                           R"(Only when the person asks for another design system than the space's: "pelorcast" (the built-in) or a Vellichord design system's name or id. Default: the space's.)");
  tools.push_back(tool(
      "page_publish",
      R"(Publish a page for the person to review — a plan, an analysis, a report: anything longer than a screen they must read, instead of chat text or a repository file. Call page_guide before you write a new page: Markdown pages get the space's design system automatically; an HTML page declares <meta name="pelorcast-ds" content="auto"> in <head> and uses the guide's classes (Pelorcast inlines the CSS, so the page stays one self-contained file). Give a Markdown (.md) or HTML file on this machine (path), or the page itself (html: HTML or Markdown); images it names by a local path are inlined. The same slug publishes the page's next version (every version is kept; nothing is overwritten). Pass base, the version your edit starts from (page_get tells you): if someone published since, the publish is refused — then page_get the latest, merge your change into it and publish again. Answers the slug, the version and a link.)",
      schema(std::move(publish))));

  // Only slug is required. Versions start at 1, and page_get leaves a smaller number out of its
  // question, which then asks for no particular version.
  Json get = Json::object();
  get["slug"] = prop("string", "The page's slug (or id), from page_publish or page_list.");
  get["version"] = prop("integer", "An older version. Default: the latest.", 1);
  tools.push_back(tool(
      "page_get",
      R"(Read a page — the person's, or one shared with them that they may edit — to change it: writes its source (Markdown or HTML) into this folder under .pelorcast/pages/ (ignored by git) and answers the path and the version. Edit that file, then page_publish it with that version as base. An HTML page keeps its <meta name="pelorcast-ds" content="auto"> (the design system's CSS is inlined again when you publish); page_guide lists its classes.)",
      schema(std::move(get), {"slug"})));

  // An empty properties object together with additionalProperties false describes a tool that
  // takes no arguments.
  tools.push_back(tool("page_list",
                       "List this session's pages and the person's other pages in this space (theirs, and the ones "
                       "shared with them): slug, title, latest version, and whether you may edit it.",
                       schema(Json::object())));

  // The design is optional; page_guide passes it on only when it isn't blank.
  Json guide = Json::object();
  guide["design"] = prop("string",
                         R"(Another design system's name ("pelorcast", or a Vellichord one's name or id). Default: the space's.)");
  tools.push_back(tool("page_guide",
                       "The design system pages in this space use — Pelorcast's built-in one, or the Vellichord design "
                       "system the person chose in Settings → Pages: how to build a page with it (its classes and "
                       "components, the rules for colour and charts) and an example page. Call it once before you write "
                       "a page.",
                       schema(std::move(guide))));

  // Copies the entries one by one, because pushing the returned array itself would nest a list
  // inside the list. The place of this loop puts the secret tools between page_guide and aws_run.
  for (const Json& secret_tool : describe_secret_tools()) tools.push_back(secret_tool);

  // Only command is required. Which connection is used when none is named is told in the
  // property's text.
  Json aws = Json::object();
  aws["command"] = prop("string",
                        R"(A shell command, e.g. "aws s3 cp build/ s3://bucket/ --recursive". The write role's credentials are in its environment (AWS_ACCESS_KEY_ID, …); never print them.)");
  aws["connection"] = prop("string",
                           "The AWS connection's name (its profile; connections_list shows them). Default: the only one "
                           "with a write role.");
  aws["cwd"] = prop("string", "Where to run it: relative to this session's folder. Default: the folder.");
  // The same bounds and default as secret_run's timeout; the two are separate literals, so
  // changing one leaves the other as it is.
  aws["timeout"] = prop("integer", "Seconds. Default 120.", 1, 600);
  tools.push_back(tool("aws_run",
                       "Run a command that changes something in AWS (an `aws …` CLI command, a deploy script) with an "
                       "AWS connection's write role. The AWS CLI and SDKs in this session otherwise use the "
                       "connection's read-only role (its profile, short-lived credentials); the write role is only "
                       "here. The person approves each command before it runs, every time; its output comes back with "
                       "the credentials taken out. Use the plain CLI for reads.",
                       schema(std::move(aws), {"command"})));

  // Takes no arguments.
  tools.push_back(tool("connections_list",
                       "List the services the person connected in this session's space (GitHub, Atlassian (Jira, "
                       "Confluence), GitLab, Asana, monday.com, Linear, Sentry, other MCP servers and APIs): each one's "
                       "name, whether it is on in this session, and how to use it. An MCP connection that is on is one "
                       "of your MCP servers under its name; you never see its token. You can't turn one on yourself: "
                       "when you need one that is off, ask the person to turn it on in this session's Connections… (it "
                       "is on in this session at once).",
                       schema(Json::object())));

  // The last of the fixed tools. Event tools are appended after this entry, so a fixed tool added
  // here moves them down by one.
  tools.push_back(tool("machine_info",
                       "Facts about the machine this session runs on: its name, operating system, this session's "
                       "folder, the Claude Code version, the ports listening and the ones forwarded to the person's "
                       "screen.",
                       schema(Json::object())));
  return tools;
}

// Gives the fixed tools alone when there is no session or its event tools are off, and those
// followed by the event tools otherwise: 15 entries or 22. The pointer is only looked at during
// the call and is not kept.
Json host_tools_for_session(SessionRun* session) {
  Json tools = build_host_tool_catalogue();
  // The null test has to come first, since the right-hand side dereferences the pointer.
  if (session != nullptr && session_events_on(*session)) {
    for (const Json& t : event_tool_definitions()) tools.push_back(t);
  }
  return tools;
}

// Holds what a wait and a subscription have in common: how to pick out an event. Each caller gets
// its own object and adds its keys after these, so the shared ones come first in both tools, and
// an edit here changes both. Nothing is marked required at this level.
Json event_match_properties() {
  Json p = Json::object();
  p["source"] = event_prop("string",
                           "An event source's id or name (event_sources lists them). Default: any source of this "
                           "session's space.");
  p["kinds"] = list_prop(
      "string",
      R"(Platform-neutral kinds — any platform's event of the kind: ["push"], ["ci.finished"] (with a condition on conclusion), ["pr.opened"], ["pr.merged"], ["pr.review"], ["comment"], ["issue.moved"], ["release"], ["deploy"], ["alert"]. Use these unless you need one platform's own event (event_types lists them).)");
  p["types"] = list_prop(
      "string",
      "One platform's own event names — they differ: GitHub push / workflow_run / pull_request, Bitbucket repo:push / "
      "repo:commit_status_updated / pullrequest:fulfilled, GitLab push / pipeline / merge_request, Jira "
      "jira:issue_updated, Linear Issue, Sentry issue. Look them up with event_types (event_sources says what each "
      "source sent); a name the source's platform doesn't have is refused with the right one.");
  // The schema of one condition, the element of the conditions array further down. It is made
  // without schema(), so it has no additionalProperties key.
  Json condition = Json::object();
  condition["type"] = "object";
  Json fields = Json::object();
  fields["field"] = Json{{"type", "string"}};
  // Can be left out, as the required list below shows: {"field": "branch", "value": "main"} is a
  // full condition and compares with eq.
  fields["op"] = event_prop("string", "Default eq.", {"eq", "in", "prefix"});
  // Has no "type" on purpose of shape: the value may be a string, a number, a boolean or, for
  // "in", a list, and naming one type would shut out the others.
  fields["value"] = Json{{"description", R"(A string, number or boolean; a list for "in".)"}};
  condition["properties"] = std::move(fields);
  condition["required"] = Json::array({"field", "value"});
  Json conditions = Json::object();
  conditions["type"] = "array";
  // Must agree with "Up to 5 conditions" in the description below; the number is written in both
  // places.
  conditions["maxItems"] = 5;
  conditions["description"] =
      "Up to 5 conditions on typed fields. Every event has kind, type, source, action, state, result, entity, anchor; "
      "each type's own fields (repo, branch, conclusion, number, headSha, issue, project …) are listed by event_types "
      "— a field those events never carry is refused. Titles, bodies and messages can't be matched.";
  // Moved in once the condition is complete. Later changes to the local object would not reach the
  // array's schema.
  conditions["items"] = std::move(condition);
  p["conditions"] = std::move(conditions);
  // Joins the conditions on an event's fields. It is separate from event_wait's combine, which
  // joins a time with the event conditions.
  p["mode"] = event_prop("string", "All conditions (default) or any of them.", {"all", "any"});
  // The 120 characters are a limit in words; the schema sets no maxLength.
  p["why"] = event_prop("string",
                        "One line (≤ 120 characters) saying why you wait — shown to you when it wakes you, and to the "
                        "person and the team.");
  p["text"] = event_prop("boolean",
                         "Also bring the events' outside text (titles, bodies, comments, commit messages) — marked as "
                         "untrusted data, at most 4 KB. Default false: typed fields only.");
  return p;
}

Json event_tool_definitions() {
  // Used in the texts of event_wait's at and inMinutes. The hours property and the tool
  // descriptions spell out 7 days themselves, so a new limit has to be changed there too.
  constexpr std::string_view kLongest = "7 days";
  Json tools = Json::array();

  // The prefix is optional; without it the schema places no restriction on the entities.
  Json sources = Json::object();
  sources["prefix"] = event_prop("string", "Only entities whose key starts with this (e.g. github:acme/web:workflow:).");
  tools.push_back(tool(
      "event_sources",
      "List the event sources (GitHub, GitLab, Bitbucket, Jira, Sentry, Linear, webhooks) of this session's space — "
      "the only space it can wait on: each one's platform and the event types and kinds it sent in the last 7 days "
      "(the names to wait for) — and the recent things with versions (CI runs, pull requests: their entity key, "
      "version, state, commit) so you can wait on one exactly.",
      schema(std::move(sources))));

  Json types = Json::object();
  // The enum names the same seven platforms as the tool's description, so a new platform belongs
  // in both. Leaving the argument out is allowed and asks for the overview of all of them.
  types["platform"] = event_prop("string", "One platform's types with their fields.",
                                 {"github", "gitlab", "bitbucket", "jira", "sentry", "linear", "generic"});
  tools.push_back(tool(
      "event_types",
      "Look up event names before you wait: every platform's event types (GitHub, GitLab, Bitbucket, Jira, Sentry, "
      "Linear, generic), their platform-neutral kinds, and each type's typed fields with an example — and what this "
      "space's sources sent lately. Without platform: the kinds and every platform's type names; with one: each "
      "type's fields.",
      schema(std::move(types))));

  Json events = Json::object();
  events["source"] = event_prop("string", "Only this source (id or name).");
  // Both the default and the upper limit are in the text, as event_prop gives no bounds.
  events["limit"] = event_prop("integer", "How many (default 20, at most 50).");
  tools.push_back(tool("event_events",
                       "The space's recent events (typed fields only: type, repo, branch, conclusion, number, actor…), "
                       "newest first — to see what a source sends before you wait on it.",
                       schema(std::move(events))));

  // Starts from a fresh copy of the shared properties; the keys added below follow them and belong
  // to waits alone.
  Json wait = event_match_properties();
  wait["entity"] = event_prop("string",
                              "Wait for a thing with versions, by its entity key from event_sources (e.g. "
                              "github:acme/web:workflow:7:main).");
  // A list and not a single number, because a version can have several parts: attempt 2 of run 41
  // is [41, 2].
  wait["version"] = list_prop("integer",
                              "That entity's version to wait for (a run: [run number, attempt]). Without it: the "
                              "version going on now, else the next one.");
  wait["commit"] = event_prop("string",
                              "Wait for the CI run of this commit (7–40 hex characters): after you push, the run of "
                              "your commit — even if it already finished.");
  wait["follow"] = event_prop("boolean",
                              "When the version you wait for is superseded by a newer one: follow the newer one to its "
                              "end and wake once (default true), or false to wake at once.");
  // A "number", not an "integer", so 1.5 hours matches. The maximum is given twice in the text,
  // and 168 is 7 times 24.
  wait["hours"] = event_prop("number",
                             "How long to wait at most (default 24, at most 168 = 7 days). Timing out wakes the "
                             "session once too.");
  // The neighbouring literals are joined first, then kLongest is turned into a string, because a
  // string_view can't be added to a literal with +. The temporary that results lives until the
  // call ends, and prop has copied it by then.
  wait["at"] = event_prop("string", "A time condition: an ISO time with its zone (e.g. 2026-11-20T09:00:00+01:00), at "
                                    "most " + std::string(kLongest) + " ahead.");
  wait["inMinutes"] = event_prop("number", "A time condition: this many minutes from now (at most " +
                                               std::string(kLongest) + ").");
  // Matters only when a time (at or inMinutes) is given together with event conditions.
  wait["combine"] = event_prop("string",
                               R"(With a time and event conditions: any (default) — whichever happens first ("CI finished OR 2 hours passed"); all — both must have happened.)",
                               {"any", "all"});
  // Nothing is marked required, since a wait can rest on kinds, an entity, a commit or a time, and
  // no single argument is common to them all.
  tools.push_back(tool(
      "event_wait",
      R"(Wait for one event and end your turn: Pelorcast puts it into this session when it happens (at most 7 days; timing out wakes it too). For a thing with versions (a CI run) it waits for that version to end; a newer version superseding it is said with both commits. Typical, after pushing: event_wait {kinds: ["ci.finished"], commit: "<sha>", why: "CI of my fix"} (GitHub Actions, GitLab pipelines, Bitbucket builds alike); the next push to main: {kinds: ["push"], conditions: [{field: "branch", value: "main"}]}; a Jira issue moving: {kinds: ["issue.moved"], conditions: [{field: "issue", value: "ACME-88"}]}. Event names differ by platform (GitHub push, Bitbucket repo:push): use kinds, or look types up with event_types.)",
      schema(std::move(wait))));

  // A second call, not a copy of wait: that object has been moved from and also held keys that a
  // subscription doesn't have.
  Json subscribe = event_match_properties();
  subscribe["days"] = event_prop("number", "How long it lasts (default 30, at most 90).");
  subscribe["ignoreActors"] = list_prop("string", "Logins whose events don't wake the session (e.g. the bot account "
                                                  "you push with).");
  // The default of 12 wakes an hour is repeated in the tool's description below; the two texts
  // have to agree.
  subscribe["perHour"] = event_prop("integer",
                                    "Wakes an hour for this subscription before it pauses (default 12, at most 60).");
  tools.push_back(tool(
      "event_subscribe",
      R"(Subscribe this session to events: every matching event is put into this session (at most 90 days; by default at most 12 wakes an hour for the subscription — past that it pauses and the person is told; no daily limit). E.g. CI failing on main, on any platform: {kinds: ["ci.finished"], conditions: [{field: "branch", value: "main"}, {field: "conclusion", value: "failure"}], why: "fix main when CI fails"}; every merged pull request: {kinds: ["pr.merged"]}. Look names and fields up with event_types.)",
      schema(std::move(subscribe))));

  tools.push_back(tool("event_list",
                       "List this session's waits and subscriptions: what each waits for, until when, wakes so far, "
                       "paused or not.",
                       schema(Json::object())));

  // The id is the one argument and is required, so a call without it does not match the schema.
  Json cancel = Json::object();
  cancel["id"] = Json{{"type", "string"}};
  tools.push_back(tool("event_cancel", "Cancel one of this session's waits or subscriptions (its id from event_list).",
                       schema(std::move(cancel), {"id"})));
  return tools;
}

}  // namespace ax
