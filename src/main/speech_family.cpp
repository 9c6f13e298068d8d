#include "main/speech_family.hpp"

#include <map>
#include <mutex>

#include <re2/re2.h>

#include "account/account_file.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "connectors/connector_products.hpp"
#include "speech/dictation_vocabulary.hpp"
#include "speech/speech_learn.hpp"
#include "speech/speech_licenses.hpp"
#include "speech/speech_recordings.hpp"
#include "speech/speech_service.hpp"
#include "speech/speech_vocabulary.hpp"

namespace ax {

namespace {

// The speech state of the host's run, made by the first speech request.
class SpeechState {
 public:
  explicit SpeechState(SpeechRouteDeps deps) : deps_(std::move(deps)), dictation_(dictation_fresh_for()) {}

  const SpeechRouteDeps& deps() const { return deps_; }
  std::filesystem::path vocabulary_file() const { return deps_.data_dir / kVocabularyFileName; }
  // The dictation words fetched from the team service, per sign-in and space.
  DictationCache& dictation() { return dictation_; }
  // The host's speech service, built by the first request that needs it; a
  // manifest that does not read is its error.
  Result<std::shared_ptr<speech::SpeechService>> service() {
    std::call_once(service_made_, [this] { service_ = build_host_speech_service(); });
    return service_;
  }
  // The pause tidy-up request running for a recording: its owner key and
  // its token, so that tidy/cancel and cancel can stop it.
  struct TidyEntry {
    std::string owner;
    speech::CancelHandle token;
  };
  void put_tidy(const std::string& id, TidyEntry entry) {
    std::lock_guard hold(tidy_lock_);
    tidy_table_[id] = std::move(entry);
  }
  // Removes the entry only while it is still this request's: a newer
  // request's entry stays cancellable.
  void drop_tidy(const std::string& id, const speech::CancelHandle& token) {
    std::lock_guard hold(tidy_lock_);
    auto it = tidy_table_.find(id);
    if (it != tidy_table_.end() && it->second.token == token) tidy_table_.erase(it);
  }
  bool cancel_tidy(const std::string& id, const std::string& owner) {
    std::lock_guard hold(tidy_lock_);
    auto it = tidy_table_.find(id);
    if (it == tidy_table_.end() || it->second.owner != owner) return false;
    it->second.token->cancel();
    return true;
  }
  std::shared_ptr<SpeechWorkers> workers() {
    std::call_once(made_, [this] {
      workers_ = std::make_shared<SpeechWorkers>(deps_.worker_settings ? deps_.worker_settings()
                                                                       : host_speech_worker_settings(deps_.data_dir));
    });
    return workers_;
  }

 private:
  SpeechRouteDeps deps_;
  std::once_flag made_;
  std::shared_ptr<SpeechWorkers> workers_;
  std::once_flag service_made_;
  Result<std::shared_ptr<speech::SpeechService>> service_ = fail("not_built");
  std::mutex tidy_lock_;
  std::map<std::string, TidyEntry> tidy_table_;
  DictationCache dictation_;

  // VQ_DICTATION_CACHE_MS: how long fetched dictation words stay fresh
  // (300000 ms).
  static std::chrono::milliseconds dictation_fresh_for() {
    if (auto ms = read_env_nonempty("VQ_DICTATION_CACHE_MS"))
      if (auto n = parse_decimal<std::uint32_t>(*ms)) return std::chrono::milliseconds(*n);
    return DictationCache::kFreshFor;
  }
};

// Runs a job on the blocking pool; nothing when it throws (logged), and the
// host goes on serving.
template <class Job>
Task<std::optional<std::invoke_result_t<Job&>>> run_guarded_job(Job job) {
  std::optional<std::invoke_result_t<Job&>> out;
  try {
    out = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    log_error("a speech job failed: {}", e.what());
  } catch (...) {
    log_error("a speech job failed");
  }
  co_return out;
}

// A speech job's answer; a job that throws answers 500 "internal".
template <class Job>
Task<ApiAnswer> run_speech_job(Job job) {
  std::optional<ApiAnswer> answer = co_await run_guarded_job(std::move(job));
  if (!answer) co_return json_error_answer(500, "internal");
  co_return std::move(*answer);
}

// The request's way to the team service: the maker's site and the signed-in
// person's account token (read from account.json), absent when signed out.
Task<TeamServiceAccess> team_service_access(const SpeechState& state) {
  auto read = [data_dir = state.deps().data_dir] { return read_account_token(data_dir); };
  TeamServiceAccess access;
  access.base_url = maker_site_url();
  while (access.base_url.ends_with('/')) access.base_url.pop_back();
  access.token = co_await run_blocking(std::move(read));
  co_return access;
}

// The space's fast-model worker for a request, or the profile step's error
// answer.
Task<std::expected<speech::FastModelHandle, ApiAnswer>> fast_model_for(const ApiRequest& request, SpeechState& state) {
  if (!state.deps().models) co_return std::unexpected(json_error_answer(404, "no_route"));
  std::optional<SpaceTeam> space;
  std::string id = speech_request_space(request.body, request.query);
  if (auto resolved = co_await space_of_account_request(id, std::nullopt, std::nullopt, request.query, state.deps().teams);
      resolved && *resolved)
    space = SpaceTeam{(*resolved)->id, (*resolved)->name, (*resolved)->slug};
  auto worker = co_await speech_claude_for_space(state.workers(), *state.deps().models, std::move(space));
  if (!worker)
    co_return std::unexpected(json_error_message_answer(worker.error().status, worker.error().code, worker.error().message));
  co_return *worker;
}

// The terms and fast model of a dictation in the request's space.
Task<std::expected<speech::TidyContext, ApiAnswer>> dictation_context(const ApiRequest& request, SpeechState& state) {
  auto runner = co_await fast_model_for(request, state);
  if (!runner) co_return std::unexpected(std::move(runner.error()));
  TeamServiceAccess access = co_await team_service_access(state);
  speech::TidyContext context;
  context.terms = co_await load_dictation_vocabulary(std::move(access), speech_request_space(request.body, request.query),
                                                     state.vocabulary_file(), state.dictation());
  context.runner = *runner;
  co_return context;
}

// The answer of a speech request while the service could not be built: a
// host without its speech sets refuses with that sentence; a manifest that
// does not read is the host's fault.
ApiAnswer service_failure_answer(const Error& error) {
  if (error.code == "no_speech_sets") return json_error_message_answer(409, error.code, error.message);
  return json_error_message_answer(500, error.code, error.message);
}

// GET /api/speech/status, POST /api/speech/download and
// POST /api/speech/download/cancel: the download is started or cancelled
// first, then each answers the status (computed on a blocking thread: it
// reads the set folders).
Task<ApiAnswer> status_route(std::string_view action, SpeechState& state) {
  auto job = [&state, action = std::string(action)]() -> ApiAnswer {
    auto service = state.service();
    // Without its speech sets the host says so in its status.
    if (!service && service.error().code == "no_speech_sets" && action != "download")
      return json_answer(200, Json{{"state", "error"}, {"code", service.error().code}, {"message", service.error().message}});
    if (!service) return service_failure_answer(service.error());
    if (action == "download") (*service)->start_download();
    if (action == "cancel") (*service)->cancel_download();
    return json_answer(200, (*service)->speech_status());
  };
  co_return co_await run_speech_job(std::move(job));
}

Task<ApiAnswer> learn_route(const ApiRequest& request, SpeechState& state) {
  std::string before = json_field_to_text(json_member(request.body, "before"));
  std::string after = json_field_to_text(json_member(request.body, "after"));
  if (trim_unicode(before).empty() || trim_unicode(after).empty()) co_return json_error_answer(400, "bad_request");
  auto worker = co_await fast_model_for(request, state);
  if (!worker) co_return std::move(worker.error());
  auto job = [runner = *worker, before = std::move(before), after = std::move(after)] {
    return learn_from_correction(*runner, before, after);
  };
  std::optional<speech::Learnt> learnt = co_await run_guarded_job(std::move(job));
  if (!learnt) co_return json_error_answer(500, "internal");
  if (learnt->pairs.empty()) co_return json_answer(200, learning_answer(*learnt, std::nullopt));
  std::string space = speech_request_space(request.body, request.query);
  TeamServiceAccess access = co_await team_service_access(state);
  std::string stored = co_await keep_learnt_pairs(std::move(access), space, state.vocabulary_file(), learnt->pairs);
  // The next dictation in the space sees the new pairs.
  state.dictation().forget_space(space);
  co_return json_answer(200, learning_answer(*learnt, std::move(stored)));
}

// The tidy flag of a finish or transcribe: false only for the JSON false.
bool tidy_flag(const Json& body) {
  const Json* value = json_member(body, "tidy");
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

Task<ApiAnswer> transcribe_route(ApiRequest& request, SpeechState& state) {
  bool tidy = tidy_flag(request.body);
  // The audio is decoded first: its text goes before the fast model and
  // the words are waited on.
  auto samples = request_samples(request.body);
  request.keep_body_members({"space"});
  auto context = co_await dictation_context(request, state);
  if (!context) co_return std::move(context.error());
  if (!samples) co_return speech_error_answer(400, "bad_audio", "That recording could not be read.");
  auto job = [&state, context = std::move(*context), samples = std::move(*samples), tidy]() -> ApiAnswer {
    auto service = state.service();
    if (!service) return service_failure_answer(service.error());
    return transcribe_job(**service, samples, context, tidy);
  };
  co_return co_await run_speech_job(std::move(job));
}

Task<ApiAnswer> open_route(const ApiRequest& request, SpeechState& state, std::string owner) {
  auto context = co_await dictation_context(request, state);
  if (!context) co_return std::move(context.error());
  auto job = [&state, context = std::move(*context), owner = std::move(owner)]() mutable -> ApiAnswer {
    auto service = state.service();
    if (!service) return service_failure_answer(service.error());
    return open_recording_job(**service, owner, std::move(context));
  };
  co_return co_await run_speech_job(std::move(job));
}

// The change a vocabulary route names, when the method and path are one.
std::optional<std::string> vocabulary_change(std::string_view method, std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kChanges[] = {
      {"PUT", "my-words"}, {"PUT", "team-words"}, {"POST", "forget"}, {"POST", "promote"}};
  constexpr std::string_view prefix = "/api/speech/vocabulary/";
  if (!path.starts_with(prefix)) return std::nullopt;
  for (const auto& [m, change] : kChanges)
    if (method == m && path.substr(prefix.size()) == change) return std::string(change);
  return std::nullopt;
}

// GET /api/speech/vocabulary and its four changes, on the team service when
// somebody is signed in, else on this computer's file.
Task<ApiAnswer> vocabulary_route(const ApiRequest& request, SpeechState& state, std::string change) {
  std::string space = speech_request_space(request.body, request.query);
  TeamServiceAccess access = co_await team_service_access(state);
  if (change.empty()) co_return co_await vocabulary_view(std::move(space), std::move(access), state.vocabulary_file());
  co_return co_await change_vocabulary(std::move(change), std::move(space), std::move(access), state.vocabulary_file(),
                                       request.body, state.dictation());
}

// POST /api/speech/rec/<id>/<action>.
Task<ApiAnswer> recording_route(const ApiRequest& request, SpeechState& state, std::string id, std::string action,
                                std::string owner) {
  if (action == "tidy/cancel") co_return json_answer(200, Json{{"cancelled", state.cancel_tidy(id, owner)}});
  auto service = state.service();
  if (!service) co_return service_failure_answer(service.error());
  std::shared_ptr<speech::SpeechService> speech = *service;
  if (action == "piece") {
    auto samples = request_samples(request.body);
    if (!samples) co_return speech_error_answer(400, "bad_audio", "That piece of audio could not be read.");
    auto job = [speech, id, owner, samples = std::move(*samples)] { return piece_job(*speech, id, owner, samples); };
    co_return co_await run_speech_job(std::move(job));
  }
  if (action == "tidy") {
    auto token = speech::make_cancel_token();
    state.put_tidy(id, {owner, token});
    auto job = [speech, id, owner, token] { return pause_tidy_route_job(*speech, id, owner, token); };
    ApiAnswer answer = co_await run_speech_job(std::move(job));
    state.drop_tidy(id, token);
    co_return answer;
  }
  if (action == "finish") {
    auto job = [speech, id, owner, tidy = tidy_flag(request.body)] { return finish_recording_job(*speech, id, owner, tidy); };
    co_return co_await run_speech_job(std::move(job));
  }
  state.cancel_tidy(id, owner);
  auto job = [speech, id, owner] { return cancel_recording_job(*speech, id, owner); };
  co_return co_await run_speech_job(std::move(job));
}

}  // namespace

std::string speech_request_space(const Json& body, const QueryMap& query) {
  std::string space;
  if (const Json* value = json_member(body, "space"); value != nullptr && value->is_string()) {
    space = value->get<std::string>();
  } else if (auto it = query.find("space"); it != query.end()) {
    space = it->second;
  }
  return is_space_id(space) ? space : std::string("personal");
}

void install_speech_routes(HostView& view, SpeechRouteDeps deps) {
  auto state = std::make_shared<SpeechState>(std::move(deps));
  view.api_handlers().install(ApiFamily::speech,
                              [state](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                // What the routes read of the body (the space, the screen, a correction,
                                // the audio, a change of the words); the rest goes before anything waits
                                // on the team service or on the fast model.
                                request.keep_body_members({"space", "screen", "before", "after", "tidy", "pcm",
                                                           "pair", "pairId", "word", "words", "version"});
                                if (request.method == "POST" && request.path == "/api/speech/learn" && state->deps().models)
                                  co_return co_await learn_route(request, *state);
                                if (request.method == "GET" && request.path == "/api/speech/status")
                                  co_return co_await status_route("status", *state);
                                if (request.method == "POST" && request.path == "/api/speech/download")
                                  co_return co_await status_route("download", *state);
                                if (request.method == "POST" && request.path == "/api/speech/download/cancel")
                                  co_return co_await status_route("cancel", *state);
                                if (request.method == "GET" && request.path == "/api/speech/licenses")
                                  co_return json_answer(200, speech_license_notices());
                                if (request.method == "GET" && request.path == "/api/speech/vocabulary")
                                  co_return co_await vocabulary_route(request, *state, "");
                                if (auto change = vocabulary_change(request.method, request.path))
                                  co_return co_await vocabulary_route(request, *state, std::move(*change));
                                std::string owner = speech_owner_key(request.headers, request.body);
                                if (request.method == "POST" && request.path == "/api/speech/transcribe")
                                  co_return co_await transcribe_route(request, *state);
                                if (request.method == "POST" && request.path == "/api/speech/open")
                                  co_return co_await open_route(request, *state, std::move(owner));
                                static const RE2 recording_path(
                                    R"(/api/speech/rec/([0-9a-f]{8,64})/(piece|tidy|tidy/cancel|finish|cancel))");
                                std::string id, action;
                                if (request.method == "POST" && RE2::FullMatch(request.path, recording_path, &id, &action))
                                  co_return co_await recording_route(request, *state, std::move(id), std::move(action),
                                                                     std::move(owner));
                                co_return json_error_answer(404, "no_route");
                              });
}

}  // namespace ax
