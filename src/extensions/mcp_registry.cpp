/*
 * Answers a search by asking the registry for one page of up to 100 latest-version servers,
 * flattening its records into entries, ranking these against the search text and sending back the
 * best. A request goes from the installed route into search, which looks in the cache first and
 * asks the registry only on a miss. The same trimmed and cut text is the cache key, the registry's
 * search parameter and what entries are ranked by. A failure becomes a 502 answer and is not
 * stored. The cache is the state that requests share, so its lock is let go before the wait for
 * the registry.
 */
#include "extensions/mcp_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <vector>

#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace {

constexpr std::string_view kOfficialMeta = "io.modelcontextprotocol.registry/official";
constexpr std::size_t kSearchChars = 80;
// The registry is an outside service: a request that gets no answer in
// this time is reported as not answered.
constexpr std::chrono::seconds kRegistryTimeLimit{30};

// When json_string yields no text, the entry still gets the key, with an explicit null.
Json text_or_null(const Json& object, std::string_view key) {
  auto text = json_string(json_member_or_null(object, key));
  return text ? Json(*text) : Json();
}

// Anything but an array, null included, gives [], so a reader can walk the list without a check.
// The elements pass through as the registry sent them.
Json list_or_empty(const Json& object, std::string_view key) {
  const Json& value = json_member_or_null(object, key);
  return value.is_array() ? value : Json::array();
}

// A null title gives "", which can neither equal, begin with nor contain a non-empty search, so
// registry_rank needs no null check.
std::string lower_text(const Json& value) {
  return value.is_string() ? to_lower_unicode(value.get_ref<const std::string&>()) : std::string();
}

Answer registry_failure(std::string message) { return json_error_message_answer(502, "registry", message); }

// <base without trailing "/">/v0/servers?limit=100&version=latest[&search=]
std::expected<std::string, std::string> registry_url(std::string base, const std::string& search) {
  while (base.ends_with('/')) base.pop_back();
  // The slashes were taken off first, so a base ending in "/x//" gives "/x/v0/servers" and not a
  // path with empty segments.
  base += "/v0/servers";
  // The view reads `base`, which outlives it.
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return std::unexpected("PELORCAST_MCP_REGISTRY is not an address: " + parsed.error().message());
  boost::urls::url url(*parsed);
  // set replaces a parameter of the same name instead of adding a second one, and escapes the
  // value, so a search for "a&b" stays one value.
  auto params = url.params();
  params.set("limit", "100");
  params.set("version", "latest");
  if (!search.empty()) params.set("search", search);
  return std::string(url.buffer());
}

}  // namespace

std::optional<Json> read_mcp_registry_metadata(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json& inner = json_member_or_null(record, "server");
  // A record may wrap the server as {"server": {...}, "_meta": {...}} or be the server itself; the
  // fields below are read from whichever it is.
  const Json& server = inner.is_object() ? inner : record;
  auto name = json_string(json_member_or_null(server, "name"));
  if (!name || name->empty()) return std::nullopt;
  // The registry's own word on the record, at the record's "_meta" (older
  // answers kept it inside the server).
  const Json* meta = json_member(record, "_meta");
  if (!meta || !meta->is_object()) meta = json_member(server, "_meta");
  if (meta && meta->is_object()) {
    const Json& official = json_member_or_null(*meta, kOfficialMeta);
    const Json& status = json_member_or_null(official, "status");
    // Only a status that is a string other than "active" drops the record; one without such a
    // string stays in.
    if (status.is_string() && status.get_ref<const std::string&>() != "active") return std::nullopt;
  }
  Json entry = Json::object();
  entry["id"] = *name;
  entry["title"] = text_or_null(server, "title");
  entry["description"] = text_or_null(server, "description");
  entry["version"] = text_or_null(server, "version");
  entry["repository"] = text_or_null(json_member_or_null(server, "repository"), "url");
  entry["website"] = text_or_null(server, "websiteUrl");
  entry["remotes"] = list_or_empty(server, "remotes");
  entry["packages"] = list_or_empty(server, "packages");
  return entry;
}

// For the id "org.acme/files" with a null title, "Files" ranks 0, "fil" 1, "acme" 2 and "disk" 3.
int registry_rank(const Json& entry, std::string_view search) {
  if (search.empty()) return 3;
  const std::string q = to_lower_unicode(search);
  const std::string id = lower_text(json_member_or_null(entry, "id"));
  const std::string title = lower_text(json_member_or_null(entry, "title"));
  // Without a "/" the whole identifier serves as the short name.
  auto slash = id.rfind('/');
  const std::string_view short_name =
      slash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(slash + 1);
  if (short_name == q || title == q) return 0;
  if (short_name.starts_with(q) || title.starts_with(q)) return 1;
  if (id.find(q) != std::string::npos || title.find(q) != std::string::npos) return 2;
  // Rank 3 does not drop an entry: the registry returned it for this search, so it is listed after
  // the closer matches.
  return 3;
}

// Trimming before the cache lookup lets " git " and "git" share one kept answer; "Git" and "git"
// are kept apart, since case is not folded here.
std::string registry_search_text(const QueryMap& query) {
  auto it = query.find("q");
  if (it == query.end()) return {};
  return std::string(cut_chars(trim_unicode(it->second), kSearchChars));
}

McpRegistryDeps host_mcp_registry_deps() {
  McpRegistryDeps deps;
  deps.base_url = [] { return read_env_nonempty("PELORCAST_MCP_REGISTRY").value_or(std::string(kPublicMcpRegistry)); };
  deps.now_ms = [] { return now_ms(); };
  return deps;
}

Task<Answer> McpRegistrySearch::search(const QueryMap& query) {
  const std::string search = registry_search_text(query);
  {
    // The lock ends with this block. It must not reach the co_await below, where the coroutine may
    // suspend and go on in another thread.
    std::lock_guard lock(mu_);
    auto it = cache_.find(search);
    // An answer exactly 600000 ms old is already past its time, the same bound the clean-up uses.
    if (it != cache_.end() && deps_.now_ms() - it->second.at < kRegistryCacheMs)
      co_return json_answer(200, it->second.answer);
  }
  auto url = registry_url(deps_.base_url(), search);
  if (!url) co_return registry_failure(url.error());
  HttpRequest request;
  request.url = std::move(*url);
  request.headers = {{"accept", "application/json"}};
  request.timeout = kRegistryTimeLimit;
  request.max_body = kRegistryBodyLimit;
  // No lock is held here, so two searches for the same text may both ask the registry; the later
  // one to finish replaces the kept answer.
  auto response = co_await shared_http_client().fetch(std::move(request));
  if (!response) {
    // The limit is 8 << 20 bytes, so shifting it back by 20 prints "8 MiB".
    if (response.error().code == "too_large")
      co_return registry_failure(fmt::format(
          "The MCP Registry sent something unreadable: its answer is larger than {} MiB.", kRegistryBodyLimit >> 20));
    co_return registry_failure("The MCP Registry did not answer: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    std::string_view reason = http_status_reason(response->status);
    co_return registry_failure(fmt::format("The MCP Registry said {} {}.", response->status,
                                           reason.empty() ? std::string_view("<unknown status code>") : reason));
  }
  auto body = parse_strict(response->body);
  if (!body) co_return registry_failure("The MCP Registry sent something unreadable: " + body.error().message);

  struct Ranked {
    int rank;
    Json entry;
  };
  std::vector<Ranked> ranked;
  const Json& servers = json_member_or_null(*body, "servers");
  if (servers.is_array()) {
    for (const Json& record : servers) {
      auto entry = read_mcp_registry_metadata(record);
      if (!entry) continue;
      // The rank is taken before the entry is moved into the list.
      int rank = registry_rank(*entry, search);
      ranked.push_back({rank, std::move(*entry)});
    }
  }
  // Stable, so entries of equal rank keep the registry's order; with an empty search all rank 3
  // and that order stands unchanged.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  Json list = Json::array();
  // The cut comes after the sort, so an exact match in the registry's 90th place still makes the
  // 40.
  for (std::size_t i = 0; i < ranked.size() && i < kRegistryAnswerEntries; ++i)
    list.push_back(std::move(ranked[i].entry));
  Json answer = Json::object();
  answer["servers"] = std::move(list);
  {
    std::lock_guard lock(mu_);
    const std::int64_t now = deps_.now_ms();
    // Each search text keeps one answer; those past their time go, so the
    // map holds only the last ten minutes' searches.
    std::erase_if(cache_, [&](const auto& kept) { return now - kept.second.at >= kRegistryCacheMs; });
    // A copy is kept, because the answer itself is moved into the reply below.
    cache_[search] = Kept{answer, now};
  }
  co_return json_answer(200, std::move(answer));
}

void install_mcp_registry_route(HostView& host, std::shared_ptr<McpRegistrySearch> search) {
  // The handler holds its own shared_ptr, which keeps the search and its cache alive as long as
  // the handler is installed.
  host.api_handlers().install(
      ApiFamily::mcp_registry,
      [search](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<Answer>> {
        // The search reads none of the body: it goes before the registry
        // is asked.
        request.let_body_go();
        co_return co_await search->search(request.query);
      });
}

}  // namespace ax
