#include "main/speech_family.hpp"

#include <mutex>

#include "common/text.hpp"
#include "speech/speech_learn.hpp"
#include "speech/speech_service.hpp"

namespace ax {

namespace {

// The speech state of the host's run, made by the first speech request.
class SpeechState {
 public:
  explicit SpeechState(SpeechRouteDeps deps) : deps_(std::move(deps)) {}

  const SpeechRouteDeps& deps() const { return deps_; }
  // The host's speech service, built by the first request that needs it; a
  // manifest that does not read is its error.
  Result<std::shared_ptr<speech::SpeechService>> service() {
    std::call_once(service_made_, [this] { service_ = build_host_speech_service(); });
    return service_;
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
};

// GET /api/speech/status, POST /api/speech/download and
// POST /api/speech/download/cancel: the download is started or cancelled
// first, then each answers the status (computed on a blocking thread: it
// reads the set folders).
Task<ApiAnswer> status_route(std::string_view action, SpeechState& state) {
  auto job = [&state, action = std::string(action)]() -> ApiAnswer {
    auto service = state.service();
    if (!service) return json_error_message_answer(500, service.error().code, service.error().message);
    if (action == "download") (*service)->start_download();
    if (action == "cancel") (*service)->cancel_download();
    return json_answer(200, (*service)->speech_status());
  };
  co_return co_await run_blocking(std::move(job));
}

Task<ApiAnswer> learn_route(const ApiRequest& request, SpeechState& state) {
  std::string before = json_field_to_text(json_member(request.body, "before"));
  std::string after = json_field_to_text(json_member(request.body, "after"));
  if (trim_unicode(before).empty() || trim_unicode(after).empty()) co_return json_error_answer(400, "bad_request");
  std::optional<SpaceTeam> space;
  std::string id = speech_request_space(request.body, request.query);
  if (auto resolved = co_await space_of_account_request(id, std::nullopt, std::nullopt, request.query, state.deps().teams);
      resolved && *resolved)
    space = SpaceTeam{(*resolved)->id, (*resolved)->name, (*resolved)->slug};
  auto worker = co_await speech_claude_for_space(state.workers(), *state.deps().models, std::move(space));
  if (!worker) co_return json_error_message_answer(worker.error().status, worker.error().code, worker.error().message);
  auto job = [runner = *worker, before = std::move(before), after = std::move(after),
              vocabulary = state.deps().data_dir / kVocabularyFileName] {
    return learn_from_correction(*runner, before, after, vocabulary);
  };
  co_return co_await run_blocking(std::move(job));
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
                                if (request.method == "POST" && request.path == "/api/speech/learn" && state->deps().models)
                                  co_return co_await learn_route(request, *state);
                                if (request.method == "GET" && request.path == "/api/speech/status")
                                  co_return co_await status_route("status", *state);
                                if (request.method == "POST" && request.path == "/api/speech/download")
                                  co_return co_await status_route("download", *state);
                                if (request.method == "POST" && request.path == "/api/speech/download/cancel")
                                  co_return co_await status_route("cancel", *state);
                                co_return json_error_answer(404, "no_route");
                              });
}

}  // namespace ax
