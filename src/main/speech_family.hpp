// The speech routes under /api/speech/: POST /api/speech/learn, which
// learns from a person's correction of a dictated text with the space's
// fast-model worker (speech/speech_workers) and keeps the pairs on the team
// service or in the person's vocabulary file (speech/speech_learn);
// GET /api/speech/vocabulary and its four changes (speech/speech_vocabulary);
// GET /api/speech/licenses, the licence notices (speech/speech_licenses);
// GET /api/speech/status, POST
// /api/speech/download and POST /api/speech/download/cancel, which answer
// the model status of the speech service (speech/speech_service) after
// starting or cancelling the model download; POST /api/speech/transcribe,
// POST /api/speech/open and POST /api/speech/rec/<id>/(piece, tidy,
// tidy/cancel, finish, cancel), the recordings of speech/speech_recordings.
// Every other speech path answers 404 "no_route".
//
// The speech state (the worker registry, the speech service, the tidy
// table of running pause tidy-up requests, the cache of dictation words) is
// made on the first speech request and kept for the host's run. Each
// request reads the signed-in person's account token afresh.
//
// Settings: VQ_DICTATION_CACHE_MS, how long dictation words fetched from
// the team service stay fresh (300000).
//
// Thread safety: the handler may run on any number of requests at once.
#pragma once

#include <filesystem>
#include <memory>

#include "server/host_view.hpp"
#include "server/request_space.hpp"
#include "sessions/run_model.hpp"
#include "speech/speech_workers.hpp"

namespace ax {

struct SpeechRouteDeps {
  std::filesystem::path data_dir;
  std::shared_ptr<const RunModelDeps> models;
  TeamLookups teams;
  // Made on first use when empty: the host's settings of the data folder.
  std::function<SpeechWorkerSettings()> worker_settings;
};

// The space a speech request acts for: the body's string "space", else the
// query's; "personal" unless it is 1 to 64 of [A-Za-z0-9_-].
std::string speech_request_space(const Json& body, const QueryMap& query);

void install_speech_routes(HostView& view, SpeechRouteDeps deps);

}  // namespace ax
