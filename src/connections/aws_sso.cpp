#include "connections/aws_sso.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async_signal.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/spawned_task.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "connectors/aws_checks.hpp"

namespace ax {

namespace {

constexpr std::chrono::seconds kAwsRequestLimit{20};
constexpr std::int64_t kClientLifetimeMs = 6'912'000'000;  // 80 days
constexpr std::int64_t kRefreshMarginMs = 300'000;
constexpr std::int64_t kLastMomentMs = 30'000;
constexpr std::int64_t kFlowKeptAfterExpiryMs = 60'000;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr const char* kStartUrlSentence =
    "Your AWS access portal's URL (https://….awsapps.com/start): IAM Identity Center → Settings shows it.";
constexpr const char* kRegionSentence = "The region your IAM Identity Center is in (us-east-1, eu-west-1, …).";

std::unexpected<Error> aws_fail(std::string message) { return fail("aws", std::move(message)); }

std::string fill(std::string_view pattern, std::string_view value) {
  return replace_all(std::string(pattern), "{}", value);
}

// Seconds as whole milliseconds; none for a value that is not finite.
std::optional<std::int64_t> seconds_to_ms(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  const double whole = std::trunc(std::clamp(*seconds, -kMax, kMax));
  return static_cast<std::int64_t>(whole) * 1000;
}

std::int64_t plus_clamped(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

Task<Result<HttpResponse>> send_aws_request(HttpRequest request) {
  request.timeout = kAwsRequestLimit;
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) {
    std::string why = answer.error().message.empty() ? answer.error().code : answer.error().message;
    co_return aws_fail(fill("AWS can't be reached ({}).", cut_chars(why, 120)));
  }
  co_return std::move(*answer);
}

bool same_key(const SsoSession& s, std::string_view owner, std::string_view space, std::string_view start_url) {
  return s.owner == owner && s.space == space && s.startUrl == start_url;
}

void abort_tasks(const std::vector<std::shared_ptr<SpawnedTask>>& tasks) {
  for (const auto& task : tasks) {
    if (task) task->abort();
  }
}

// The error code of a CreateToken refusal: "error", else "__type", after
// its last "#", lower case, without "exception".
std::string token_error_code(const Json& body) {
  std::string code;
  if (body.is_object()) {
    const Json* error = json_member(body, "error");
    const Json* type = json_member(body, "__type");
    if (error && error->is_string()) {
      code = error->get<std::string>();
    } else if (type && type->is_string()) {
      code = type->get<std::string>();
    }
  }
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return replace_all(to_lower_ascii(code), "exception", "");
}

struct PollJob {
  std::weak_ptr<ConnectionVault> vault;
  AwsEndpoints endpoints;
  OidcClient client;
  std::string flow_id;
  std::string device_code;
  std::string owner;
  std::string space;
  std::string start_url;
  std::string region;
  std::int64_t expires_at = 0;
  std::uint64_t interval = 5;
};

// Ends the flow and, for a token, saves the sign-in first: one blocking job,
// so an abort never parts the two. A flow cancelled (or replaced) while its
// last request was out keeps nothing of it.
void end_poll(const std::shared_ptr<ConnectionVault>& vault, const PollJob& job, std::optional<SsoSession> session,
              std::optional<std::string> text) {
  bool present = false;
  vault->read_sso_flows([&](const std::map<std::string, SsoFlow>& flows) { present = flows.contains(job.flow_id); });
  if (!present) return;
  if (session) save_sso_session(*vault, std::move(*session));
  finish_sso_flow(*vault, job.flow_id, std::move(text));
}

Task<void> poll_sso_device_flow(PollJob job) {
  std::uint64_t pace_s = job.interval == 0 ? 1 : job.interval;
  if (auto ms = aws_poll_ms_setting(read_env("VQ_AWS_POLL_MS"))) {
    pace_s = 0;
    co_await sleep_for(std::chrono::milliseconds(*ms));
  }
  for (;;) {
    if (pace_s == 0) {
      const std::uint64_t ms = aws_poll_ms_setting(read_env("VQ_AWS_POLL_MS")).value_or(200);
      co_await sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000)));
    } else {
      co_await sleep_for(std::chrono::seconds(pace_s));
    }
    if (job.vault.expired()) co_return;
    if (now_ms() > job.expires_at) {
      auto vault = job.vault.lock();
      if (!vault) co_return;
      auto end = [vault, &job] { end_poll(vault, job, std::nullopt, "The sign-in code ran out: start again."); };
      co_await run_blocking(std::move(end));
      co_return;
    }
    Json body = Json::object();
    body["clientId"] = job.client.clientId;
    body["clientSecret"] = job.client.clientSecret;
    body["grantType"] = kDeviceGrant;
    body["deviceCode"] = job.device_code;
    TokenOutcome outcome = co_await request_sso_token(job.endpoints, std::move(body));
    if (outcome.kind == TokenOutcome::Kind::pending) continue;
    if (outcome.kind == TokenOutcome::Kind::slow_down) {
      pace_s += 5;
      continue;
    }
    auto vault = job.vault.lock();
    if (!vault) co_return;
    std::optional<SsoSession> session;
    std::optional<std::string> text;
    if (outcome.kind == TokenOutcome::Kind::token) {
      SsoSession s;
      s.owner = job.owner;
      s.space = job.space;
      s.startUrl = job.start_url;
      s.ssoRegion = job.region;
      s.client = job.client;
      s.token = SsoToken{outcome.access_token, outcome.expires_at, outcome.refresh_token};
      s.at = now_ms();
      session = std::move(s);
    } else if (outcome.kind == TokenOutcome::Kind::ended) {
      text = fill("Not signed in: {}.", outcome.text);
    } else {
      text = outcome.text;
    }
    auto end = [vault, &job, &session, &text] { end_poll(vault, job, std::move(session), std::move(text)); };
    co_await run_blocking(std::move(end));
    co_return;
  }
}

}  // namespace

std::string space_or_personal(const std::optional<std::string>& text) {
  std::string space(trim_unicode(text.value_or("")));
  return space.empty() ? std::string("personal") : space;
}

std::optional<double> aws_answer_number(const Json& answer, std::string_view key) {
  const Json* v = answer.is_object() ? json_member(answer, key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v->is_string()) return std::nullopt;
  const std::string& raw = v->get_ref<const std::string&>();
  std::string_view text = trim_unicode(raw);
  if (text.empty()) return 0.0;
  if (text.front() == '+') text.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

Task<Result<AwsJsonAnswer>> post_aws_json(std::string url, Json body) {
  if (auto refused = check_aws_endpoint_url(url)) co_return aws_fail(std::move(*refused));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.body = dump_compact(body);
  auto answer = co_await send_aws_request(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return AwsJsonAnswer{answer->status, json_from_body(answer->body)};
}

Task<TokenOutcome> request_sso_token(AwsEndpoints endpoints, Json body) {
  TokenOutcome out;
  auto answer = co_await post_aws_json(endpoints.oidc + "/token", std::move(body));
  if (!answer) {
    out.text = answer.error().message;
    co_return out;
  }
  if (answer->status == 200) {
    out.access_token = json_string_field(answer->body, "accessToken");
    if (out.access_token.empty()) {
      out.text = "IAM Identity Center's answer had no token.";
      co_return out;
    }
    out.kind = TokenOutcome::Kind::token;
    std::string refresh = json_string_field(answer->body, "refreshToken");
    if (!refresh.empty()) out.refresh_token = std::move(refresh);
    out.expires_at =
        plus_clamped(now_ms(), seconds_to_ms(aws_answer_number(answer->body, "expiresIn")).value_or(3'600'000));
    co_return out;
  }
  const std::string code = token_error_code(answer->body);
  if (code == "authorizationpending" || code == "authorization_pending") {
    out.kind = TokenOutcome::Kind::pending;
  } else if (code == "slowdown" || code == "slow_down") {
    out.kind = TokenOutcome::Kind::slow_down;
  } else if (code == "expiredtoken" || code == "expired_token") {
    out.kind = TokenOutcome::Kind::ended;
    out.text = "the sign-in code ran out";
  } else if (code == "accessdenied" || code == "access_denied") {
    out.kind = TokenOutcome::Kind::ended;
    out.text = "the sign-in was declined";
  } else if (code == "invalidgrant" || code == "invalid_grant") {
    out.kind = TokenOutcome::Kind::ended;
    out.text = "IAM Identity Center ended the sign-in";
  } else if (code == "invalidclient" || code == "invalid_client" || code == "unauthorizedclient" ||
             code == "unauthorized_client") {
    out.kind = TokenOutcome::Kind::ended;
    out.text = "Pelorcast's registration ran out";
  } else {
    out.text = fill("IAM Identity Center refused the token ({}).", aws_error_summary(answer->body));
  }
  co_return out;
}

std::optional<SsoSession> find_sso_session(const ConnectionVault& vault, std::string_view owner,
                                           std::string_view space, std::string_view start_url) {
  std::optional<SsoSession> out;
  vault.read([&](const Vault& v) {
    for (const SsoSession& s : v.sso) {
      if (same_key(s, owner, space, start_url)) {
        out = s;
        return;
      }
    }
  });
  return out;
}

void save_sso_session(ConnectionVault& vault, SsoSession session) {
  vault.change([&](Vault& v) {
    std::erase_if(v.sso, [&](const SsoSession& s) { return same_key(s, session.owner, session.space, session.startUrl); });
    v.sso.push_back(std::move(session));
    return true;
  });
}

std::string note_identity_center_sign_in_ended(std::vector<SsoSession>& list, const SsoSession& session,
                                               std::string_view reason) {
  std::string message =
      fill("IAM Identity Center ended the sign-in ({}): sign in again in Settings → Connections.", reason);
  SsoSession ended = session;
  ended.error = message;
  std::erase_if(list, [&](const SsoSession& s) { return same_key(s, session.owner, session.space, session.startUrl); });
  list.push_back(std::move(ended));
  return message;
}

std::string end_sso_session(ConnectionVault& vault, const SsoSession& session, std::string_view reason) {
  std::string message;
  vault.change([&](Vault& v) {
    message = note_identity_center_sign_in_ended(v.sso, session, reason);
    return true;
  });
  return message;
}

Task<Result<std::string>> get_sso_access_token(std::shared_ptr<ConnectionVault> vault, std::string owner,
                                               std::string space, std::string start_url) {
  auto first = find_sso_session(*vault, owner, space, start_url);
  if (!first) co_return aws_fail("Not signed in to IAM Identity Center on this computer for this space.");
  if (first->error) co_return aws_fail(*first->error);
  if (first->token.expiresAt - now_ms() > kRefreshMarginMs) co_return first->token.accessToken;

  AsyncLock::Guard guard = co_await vault->sso_refresh_lock().lock();
  auto record = find_sso_session(*vault, owner, space, start_url);
  if (!record) co_return aws_fail("Not signed in to IAM Identity Center.");
  if (record->error) co_return aws_fail(*record->error);
  const std::int64_t now = now_ms();
  if (record->token.expiresAt - now > kRefreshMarginMs) co_return record->token.accessToken;

  if (record->token.refreshToken && now < record->client.expiresAt) {
    Json body = Json::object();
    body["clientId"] = record->client.clientId;
    body["clientSecret"] = record->client.clientSecret;
    body["grantType"] = "refresh_token";
    body["refreshToken"] = *record->token.refreshToken;
    TokenOutcome outcome = co_await request_sso_token(aws_endpoints(record->ssoRegion), std::move(body));
    switch (outcome.kind) {
      case TokenOutcome::Kind::token: {
        SsoSession fresh = *record;
        fresh.token.accessToken = outcome.access_token;
        if (outcome.refresh_token) fresh.token.refreshToken = outcome.refresh_token;
        fresh.token.expiresAt = outcome.expires_at;
        fresh.at = now_ms();
        auto save = [vault, &fresh] { save_sso_session(*vault, fresh); };
        co_await run_blocking(std::move(save));
        co_return outcome.access_token;
      }
      case TokenOutcome::Kind::ended: {
        auto end = [vault, &record, &outcome] { return end_sso_session(*vault, *record, outcome.text); };
        std::string message = co_await run_blocking(std::move(end));
        co_return aws_fail(std::move(message));
      }
      case TokenOutcome::Kind::failed:
        co_return aws_fail(outcome.text);
      default:
        co_return aws_fail("IAM Identity Center didn't refresh the sign-in.");
    }
  }
  if (record->token.expiresAt - now > kLastMomentMs) co_return record->token.accessToken;
  auto end = [vault, &record] {
    return end_sso_session(*vault, *record, "it lasts as long as your Identity Center session");
  };
  std::string message = co_await run_blocking(std::move(end));
  co_return aws_fail(std::move(message));
}

Task<Result<Json>> sign_in_aws_identity_center(std::shared_ptr<ConnectionVault> vault, std::string space,
                                               std::string owner, Json body) {
  const std::string start_url = normalize_start_url(json_string_field(body, "startUrl"));
  const std::string region(trim_unicode(json_string_field(body, "ssoRegion")));
  if (start_url.size() > 300 || !is_https_or_loopback_url(start_url)) co_return aws_fail(kStartUrlSentence);
  if (!is_aws_region(region)) co_return aws_fail(kRegionSentence);

  const Json* fresh = body.is_object() ? json_member(body, "fresh") : nullptr;
  if (!(fresh && fresh->is_string() && fresh->get<std::string>() == "1")) {
    auto live = co_await get_sso_access_token(vault, owner, space, start_url);
    if (live) {
      Json out = Json::object();
      out["signedIn"] = true;
      out["startUrl"] = start_url;
      out["ssoRegion"] = region;
      co_return out;
    }
  }

  const AwsEndpoints endpoints = aws_endpoints(region);
  Json registration = Json::object();
  registration["clientName"] = "Pelorcast";
  registration["clientType"] = "public";
  registration["scopes"] = Json::array({"sso:account:access"});
  registration["grantTypes"] = Json::array({kDeviceGrant, "refresh_token"});
  registration["issuerUrl"] = start_url;
  auto registered = co_await post_aws_json(endpoints.oidc + "/client/register", std::move(registration));
  if (!registered) co_return std::unexpected(registered.error());
  if (registered->status != 200)
    co_return aws_fail(fill("IAM Identity Center didn't register Pelorcast ({}).", aws_error_summary(registered->body)));
  OidcClient client;
  client.clientId = json_string_field(registered->body, "clientId");
  client.clientSecret = json_string_field(registered->body, "clientSecret");
  if (client.clientId.empty() || client.clientSecret.empty())
    co_return aws_fail("IAM Identity Center's registration had no client.");
  client.expiresAt = seconds_to_ms(aws_answer_number(registered->body, "clientSecretExpiresAt"))
                         .value_or(plus_clamped(now_ms(), kClientLifetimeMs));

  Json device_request = Json::object();
  device_request["clientId"] = client.clientId;
  device_request["clientSecret"] = client.clientSecret;
  device_request["startUrl"] = start_url;
  auto device = co_await post_aws_json(endpoints.oidc + "/device_authorization", std::move(device_request));
  if (!device) co_return std::unexpected(device.error());
  if (device->status != 200)
    co_return aws_fail(fill("IAM Identity Center didn't start the sign-in ({}). Check the start URL and its region.",
                            aws_error_summary(device->body)));
  SsoFlow flow;
  flow.id = random_hex(8);
  flow.space = space;
  flow.owner = owner;
  flow.start_url = start_url;
  flow.region = region;
  flow.device_code = json_string_field(device->body, "deviceCode");
  flow.user_code = json_string_field(device->body, "userCode");
  flow.verification_uri = json_string_field(device->body, "verificationUri");
  flow.verification_uri_complete = json_string_field(device->body, "verificationUriComplete");
  const std::int64_t expires_in = seconds_to_ms(aws_answer_number(device->body, "expiresIn")).value_or(600'000);
  flow.expires_at = plus_clamped(now_ms(), expires_in);
  double interval = aws_answer_number(device->body, "interval").value_or(5.0);
  if (!std::isfinite(interval)) interval = 60;
  flow.interval = static_cast<std::uint64_t>(std::trunc(std::clamp(interval, 1.0, 60.0)));
  if (flow.device_code.empty() || !is_https_or_loopback_url(flow.verification_uri))
    co_return aws_fail("IAM Identity Center's answer had no code.");

  Json view = sso_flow_json(flow);
  PollJob job;
  job.vault = vault;
  job.endpoints = endpoints;
  job.client = client;
  job.flow_id = flow.id;
  job.device_code = flow.device_code;
  job.owner = owner;
  job.space = space;
  job.start_url = start_url;
  job.region = region;
  job.expires_at = flow.expires_at;
  job.interval = flow.interval;
  std::vector<std::shared_ptr<SpawnedTask>> dropped;
  const std::int64_t now = now_ms();
  vault->with_sso_flows([&](std::map<std::string, SsoFlow>& flows) {
    for (auto it = flows.begin(); it != flows.end();) {
      const bool mine = it->second.space == space && it->second.owner == owner;
      if (mine || now - it->second.expires_at > kFlowKeptAfterExpiryMs) {
        dropped.push_back(std::move(it->second.task));
        it = flows.erase(it);
      } else {
        ++it;
      }
    }
    flows[flow.id] = std::move(flow);
  });
  abort_tasks(dropped);

  auto ex = vault->executor();
  boost::asio::any_io_executor run_on = ex ? *ex : co_await boost::asio::this_coro::executor;
  const std::string id = job.flow_id;
  auto task = spawn_task(run_on, poll_sso_device_flow(std::move(job)));
  vault->with_sso_flows([&](std::map<std::string, SsoFlow>& flows) {
    auto it = flows.find(id);
    if (it != flows.end() && it->second.state == "waiting") it->second.task = task;
  });
  co_return view;
}

Json sso_flow_json(const SsoFlow& flow) {
  Json out = Json::object();
  out["flow"] = flow.id;
  out["startUrl"] = flow.start_url;
  out["ssoRegion"] = flow.region;
  out["state"] = flow.state;
  out["error"] = flow.error ? Json(*flow.error) : Json(nullptr);
  out["userCode"] = flow.user_code;
  out["verificationUri"] = flow.verification_uri;
  out["verificationUriComplete"] = flow.verification_uri_complete;
  out["expiresAt"] = flow.expires_at;
  return out;
}

std::optional<Json> sso_flow_status(const ConnectionVault& vault, std::string_view space, std::string_view owner,
                                    std::string_view flow_id) {
  std::optional<Json> out;
  vault.read_sso_flows([&](const std::map<std::string, SsoFlow>& flows) {
    auto it = flows.find(std::string(flow_id));
    if (it != flows.end() && it->second.space == space && it->second.owner == owner) out = sso_flow_json(it->second);
  });
  return out;
}

Json sso_flows_json(const ConnectionVault& vault, std::string_view space, std::string_view owner) {
  Json out = Json::array();
  vault.read_sso_flows([&](const std::map<std::string, SsoFlow>& flows) {
    for (const auto& [id, flow] : flows) {
      if (flow.space == space && flow.owner == owner) out.push_back(sso_flow_json(flow));
    }
  });
  return out;
}

void cancel_sso_flow(ConnectionVault& vault, std::string_view space, std::string_view owner,
                     std::string_view flow_id) {
  std::shared_ptr<SpawnedTask> task;
  vault.with_sso_flows([&](std::map<std::string, SsoFlow>& flows) {
    auto it = flows.find(std::string(flow_id));
    if (it == flows.end() || it->second.space != space || it->second.owner != owner) return;
    task = std::move(it->second.task);
    flows.erase(it);
  });
  if (task) task->abort();
}

void finish_sso_flow(ConnectionVault& vault, std::string_view flow_id, std::optional<std::string> text) {
  vault.with_sso_flows([&](std::map<std::string, SsoFlow>& flows) {
    auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return;
    it->second.state = text ? "ended" : "signed-in";
    it->second.error = std::move(text);
    it->second.task.reset();
  });
}

std::optional<std::uint64_t> aws_poll_ms_setting(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

Task<Result<Json>> call_sso_portal(AwsEndpoints endpoints, std::string access_token, std::string path) {
  std::string url = endpoints.portal + path;
  if (auto refused = check_aws_endpoint_url(url)) co_return aws_fail(std::move(*refused));
  HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("x-amz-sso_bearer_token", std::move(access_token));
  request.headers.emplace_back("Accept", "application/json");
  auto answer = co_await send_aws_request(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  Json body = json_from_body(answer->body);
  if (answer->status == 200) co_return body;
  if (answer->status == 401) co_return aws_fail("IAM Identity Center ended the sign-in: sign in again.");
  if (answer->status == 403)
    co_return aws_fail(fill("IAM Identity Center refused it ({}): that account or role isn't assigned to you.",
                            aws_error_summary(body)));
  co_return aws_fail("IAM Identity Center answered " + std::to_string(answer->status) + " (" +
                     aws_error_summary(body) + ").");
}

Task<Result<AwsCredentials>> get_sso_role_credentials(AwsEndpoints endpoints, std::string access_token,
                                                      std::string account_id, std::string role_name) {
  if (!is_aws_account_id(account_id) || !is_aws_role_name(role_name))
    co_return aws_fail("That isn't an account and role.");
  std::string path = "/federation/credentials?account_id=" + account_id +
                     "&role_name=" + percent_encode_component(role_name);
  auto answer = co_await call_sso_portal(std::move(endpoints), std::move(access_token), std::move(path));
  if (!answer) co_return std::unexpected(answer.error());
  const Json* found = answer->is_object() ? json_member(*answer, "roleCredentials") : nullptr;
  const Json role = found && found->is_object() ? *found : Json::object();
  AwsCredentials out;
  out.access_key_id = json_string_field(role, "accessKeyId");
  out.secret_access_key = json_string_field(role, "secretAccessKey");
  if (const Json* token = json_member(role, "sessionToken"); token && token->is_string())
    out.session_token = token->get<std::string>();
  if (auto expiration = aws_answer_number(role, "expiration"); expiration && std::isfinite(*expiration)) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    out.expires_at_ms = static_cast<std::int64_t>(std::trunc(std::clamp(*expiration, -kMax, kMax)));
  }
  if (out.access_key_id.empty() || out.secret_access_key.empty())
    co_return aws_fail("IAM Identity Center's answer had no credentials.");
  co_return out;
}

Task<void> sign_out_aws_sign_in(std::shared_ptr<ConnectionVault> vault, std::string owner, std::string space,
                                std::string start_url) {
  auto session = find_sso_session(*vault, owner, space, start_url);
  if (!session) co_return;
  const std::string url = aws_endpoints(session->ssoRegion).portal + "/logout";
  if (!check_aws_endpoint_url(url)) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("x-amz-sso_bearer_token", session->token.accessToken);
    (void)co_await send_aws_request(std::move(request));
  }
  auto remove = [vault, &owner, &space, &start_url] {
    vault->change([&](Vault& v) {
      return std::erase_if(v.sso, [&](const SsoSession& s) { return same_key(s, owner, space, start_url); }) > 0;
    });
  };
  co_await run_blocking(std::move(remove));
  vault->forget_all_role_credentials();
}

}  // namespace ax
