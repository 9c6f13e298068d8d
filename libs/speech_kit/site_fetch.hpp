// The part fetcher of the model download over HTTP(S): streams a response
// body from a start offset without holding it in memory.
//
// Thread safety: one fetcher may serve any number of fetches at once; each
// body belongs to one reader.
#pragma once

#include <memory>

#include "speech_kit/download.hpp"

namespace ax::speech {

// Sends the user agent "ambrodyn-speech/0.3.1"; connecting may take 20 s,
// and a body that delivers nothing for 60 s fails.
std::shared_ptr<PartFetcher> make_site_fetcher();

}  // namespace ax::speech
