#include "main/speech_family.hpp"

#include <mutex>

#include "common/text.hpp"
#include "speech/speech_learn.hpp"

namespace ax {

namespace {

// The speech state of the host's run, made by the first speech request.
class SpeechState {
 public:
  explicit SpeechState(SpeechRouteDeps deps) : deps_(std::move(deps)) {}

  const SpeechRouteDeps& deps() const { return deps_; }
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
};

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
                                co_return json_error_answer(404, "no_route");
                              });
}

}  // namespace ax
