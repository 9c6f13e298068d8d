/*
 * Carries a tool's secret calls to whoever answers them and turns the answer into grants. Both the
 * fetch of values and the background log go through ask_secret_call, which chooses between the
 * host's own handler and the person's screens. The grants then feed the masker, which hides their
 * values in output, and the destination list, which says where they may be sent.
 */
#include "secret_tools/secret_asks.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runner/run_control.hpp"
#include "runner/session_run.hpp"
#include "tools/host_tool_calls.hpp"

namespace ax {

SecretToolContext secret_tool_context(const HostToolServices& services, std::shared_ptr<SessionRun> run,
                                      std::string computer) {
  SecretToolContext context;
  context.run = std::move(run);
  context.computer = std::move(computer);
  context.secret_calls = services.secret_calls;
  context.ask_limit_cap_ms = services.ask_limit_cap_ms;
  return context;
}

Task<std::expected<Json, std::string>> ask_secret_call(const SecretToolContext& context, std::string op, Json args,
                                                       std::uint64_t limit_ms) {
  // The handler gets no time limit: limit_ms and its cap apply to asking a person.
  if (context.secret_calls) co_return co_await context.secret_calls(std::move(op), std::move(args), context.run);
  // The cap can shorten a wait but not lengthen it: 15000 with a cap of 3000 waits 3000, with a
  // cap of 60000 still 15000.
  if (context.ask_limit_cap_ms) limit_ms = std::min(limit_ms, *context.ask_limit_cap_ms);
  co_return co_await ask_person_and_wait(context.run, std::move(op), std::move(args), limit_ms);
}

Task<std::expected<std::vector<SecretGrant>, std::string>> fetch_secret_values(const SecretToolContext& context,
                                                                              Json args) {
  auto answer = co_await ask_secret_call(context, "secret_use", std::move(args), kSecretAskMs);
  if (!answer) co_return std::unexpected(answer.error());
  std::vector<SecretGrant> grants;
  const Json* secrets = tool_arg(*answer, "secrets");
  // An answer without a list counts as success with no grants, so callers can't take success to
  // mean that a value came.
  if (!secrets || !secrets->is_array()) co_return grants;
  for (const Json& entry : *secrets) {
    SecretGrant grant;
    grant.name = tool_text_arg(entry, "name").value_or("");
    grant.value = tool_text_arg(entry, "value").value_or("");
    // The domains are taken as a whole or not at all: one entry that isn't text leaves the grant's
    // list empty.
    const Json* domains = tool_arg(entry, "domains");
    if (domains && domains->is_array() &&
        std::all_of(domains->begin(), domains->end(), [](const Json& d) { return d.is_string(); })) {
      for (const Json& d : *domains) grant.domains.push_back(d.get<std::string>());
    }
    grants.push_back(std::move(grant));
  }
  co_return grants;
}

void log_secret_use(const SecretToolContext& context, const std::vector<std::string>& names, std::string tool,
                    std::string detail, std::string why) {
  Json args = Json::object();
  args["names"] = strings_to_json_array(names);
  args["tool"] = std::move(tool);
  args["detail"] = std::move(detail);
  args["why"] = std::move(why);
  // The caller's context may be gone before the background task runs, so the task owns a copy.
  SecretToolContext copy = context;
  auto send = [copy = std::move(copy), args = std::move(args)]() -> Task<void> {
    (void)co_await ask_secret_call(copy, "secret_log", args, kSecretLogAskMs);
  };
  // The lambda itself is handed over, not the result of calling it: co_spawn keeps the function
  // object alive while its coroutine runs, and the captures live in that object.
  boost::asio::co_spawn(context.run->executor(), std::move(send), boost::asio::detached);
}

SecretMasker grants_masker(const std::vector<SecretGrant>& grants) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const SecretGrant& g : grants) pairs.emplace_back(g.name, g.value);
  return build_secret_masker(pairs);
}

std::vector<SecretDestination> grants_destinations(const std::vector<SecretGrant>& grants) {
  std::vector<SecretDestination> out;
  for (const SecretGrant& g : grants) out.push_back(SecretDestination{g.name, g.domains});
  return out;
}

Json strings_to_json_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

}  // namespace ax
