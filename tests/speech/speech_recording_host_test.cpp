// Recordings and whole clips on the running host: the stand-in recognisers
// with the speech library's real detector hear espeak-ng clips, the model
// set comes from the stand-in download site, and the tidy-ups ask the real
// `claude` against the stand-in Messages API.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/json.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "support/speech_host.hpp"
#include "support/speech_clips.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RecordingsOnTheHost, ARecordingIsOpenedFedFinishedAndCancelledByItsOwnScreenOnly) {
  RecordingHost h(Json::array({Json{{"reply", "Heard it."}}}));
  std::vector<std::int16_t> clip = two_sentence_clip();

  std::string id = h.open("one");
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  Json update = h.feed(id, "one", clip);
  EXPECT_EQ(keys_of(update), (std::vector<std::string>{"text", "settled", "partial", "seconds", "quiet", "parts", "live"}));
  EXPECT_EQ(update["live"], "aed");
  EXPECT_NEAR(update["seconds"].get<double>(), static_cast<double>(clip.size()) / 16000, 0.01);
  EXPECT_NE(update["text"].get<std::string>().find("Heard"), std::string::npos) << dump_compact(update);

  // Another screen does not find it.
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/finish", Json{{"screen", "two"}}).second["error"], "no_recording");
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/cancel", Json{{"screen", "two"}}).second["error"], "no_recording");

  auto [finished, transcript] = h.call("POST", "/api/speech/rec/" + id + "/finish", Json{{"screen", "one"}, {"tidy", false}});
  ASSERT_EQ(finished, 200) << dump_compact(transcript);
  EXPECT_EQ(keys_of(transcript), (std::vector<std::string>{"text", "fixed", "tidied", "said", "seconds"}));
  EXPECT_EQ(transcript["tidied"], false);
  EXPECT_TRUE(transcript["said"].is_null());
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/piece", Json{{"screen", "one"}}),
            std::make_pair(404, error_json("no_recording", "That recording is no longer open.")));

  // Cancel closes it; the device header is the owner key before the body's screen.
  std::string device_id = h.call("POST", "/api/speech/open", Json{{"screen", "one"}}, "phone 7").second["id"];
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + device_id + "/cancel", Json{{"screen", "one"}}).first, 404);
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + device_id + "/cancel", Json::object(), "phone7"),
            std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + device_id + "/piece", Json::object(), "phone7").first, 404);
}

// With the streaming model in the set, a recording is written down by the
// streaming recogniser as it is said.
TEST(RecordingsOnTheHost, TheStreamingRecogniserWritesDownWhatIsSaidAsItComes) {
  RecordingHost h(Json::array({Json{{"reply", "Heard it."}}}), {}, {}, true);
  EXPECT_EQ(h.call("GET", "/api/speech/status", Json::object()).second["live"], "stream");
  // Words the stand-in streaming recogniser hears: "alpha", then "bravo".
  std::vector<std::int16_t> clip(16000, speech::fake_word_sample(1));
  clip.insert(clip.end(), 16000, speech::fake_word_sample(2));
  std::string id = h.open("one");
  Json update = h.feed(id, "one", clip);
  EXPECT_EQ(update["live"], "stream") << dump_compact(update);
  std::string seen;
  bool streamed = false;
  for (const Json& answer : h.answers) {
    seen += dump_compact(answer) + "\n";
    for (const Json& part : answer["parts"])
      streamed = streamed || (part["state"] == "live" && part["text"].get<std::string>().find("alpha") != std::string::npos);
  }
  EXPECT_TRUE(streamed) << seen;
  auto [finished, transcript] = h.call("POST", "/api/speech/rec/" + id + "/finish", Json{{"screen", "one"}, {"tidy", false}});
  ASSERT_EQ(finished, 200) << dump_compact(transcript);
  EXPECT_EQ(transcript["seconds"], 2.0) << dump_compact(transcript);
}

TEST(RecordingsOnTheHost, TheRouteTableAudioAndLimits) {
  RecordingHost h(Json::array({Json{{"reply", "Heard it."}}}));
  struct Case {
    std::string method, path;
    int status;
    Json body;
  };
  std::vector<Case> cases = {
      {"POST", "/api/speech/rec/abcdef1/piece", 404, Json{{"error", "no_route"}}},
      {"POST", "/api/speech/rec/" + std::string(65, 'a') + "/piece", 404, Json{{"error", "no_route"}}},
      {"POST", "/api/speech/rec/ABCDEF12/piece", 404, Json{{"error", "no_route"}}},
      {"POST", "/api/speech/rec/abcdef12/piece/more", 404, Json{{"error", "no_route"}}},
      {"GET", "/api/speech/rec/abcdef12/piece", 404, Json{{"error", "no_route"}}},
      {"GET", "/api/speech/open", 404, Json{{"error", "no_route"}}},
      {"POST", "/api/speech/transcribe/", 404, Json{{"error", "no_route"}}},
      {"POST", "/api/speech/rec/abcdef12/piece", 404, error_json("no_recording", "That recording is no longer open.")},
      {"POST", "/api/speech/rec/abcdef12/tidy/cancel", 200, Json{{"cancelled", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(h.call(c.method, c.path, Json::object()), std::make_pair(c.status, c.body)) << c.path;

  // Audio texts: the URL-safe form and an odd last byte read; others do not.
  std::string id = h.open("one");
  auto piece = [&](const Json& pcm) {
    return h.call("POST", "/api/speech/rec/" + id + "/piece", Json{{"screen", "one"}, {"pcm", pcm}});
  };
  EXPECT_EQ(piece("@@@@"), std::make_pair(400, error_json("bad_audio", "That piece of audio could not be read.")));
  EXPECT_NEAR(piece(" AAAA ").second["seconds"].get<double>(), 1.0 / 16000, 1e-6);  // three bytes: one sample
  EXPECT_EQ(piece("_-8=").first, 200);
  EXPECT_EQ(piece(42).first, 200);  // not a string: no samples
  EXPECT_EQ(h.call("POST", "/api/speech/transcribe", Json{{"pcm", "%%"}}),
            std::make_pair(400, error_json("bad_audio", "That recording could not be read.")));
  EXPECT_EQ(h.call("POST", "/api/speech/transcribe", Json{{"pcm", ""}}),
            std::make_pair(422, error_json("empty", "The recording is empty.")));
  std::vector<std::int16_t> too_long(2'928'001, 0);
  EXPECT_EQ(h.call("POST", "/api/speech/transcribe", Json{{"pcm", pcm_text(too_long)}, {"tidy", false}}),
            std::make_pair(413, error_json("too_long", "Keep a recording under 3 minutes.")));

  // A whole clip at once.
  auto [written, transcript] =
      h.call("POST", "/api/speech/transcribe", Json{{"pcm", pcm_text(two_sentence_clip())}, {"tidy", false}});
  ASSERT_EQ(written, 200) << dump_compact(transcript);
  EXPECT_EQ(keys_of(transcript), (std::vector<std::string>{"text", "fixed", "tidied", "said", "seconds"}));

  // Three screens may record at once; a fourth may not, but a screen that
  // opens again first closes its own.
  std::string two = h.open("two");
  h.open("three");
  EXPECT_EQ(h.call("POST", "/api/speech/open", Json{{"screen", "four"}}),
            std::make_pair(503, error_json("too_many_streams",
                                      "Other recordings are being written down: this one is written down when you stop.")));
  std::string again = h.open("two");
  EXPECT_NE(again, two);
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + two + "/piece", Json{{"screen", "two"}}).first, 404);

  // Past the sample limit the recording closes.
  std::vector<std::int16_t> big(366'000, 0);
  int status = 200;
  for (int i = 0; i < 9 && status == 200; ++i)
    status = h.call("POST", "/api/speech/rec/" + again + "/piece", Json{{"screen", "two"}, {"pcm", pcm_text(big)}}).first;
  EXPECT_EQ(status, 413);
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + again + "/piece", Json{{"screen", "two"}}).first, 404);
}

TEST(RecordingsOnTheHost, AFailingJobAnswersInternalAndTwoPiecesAtOnceGetOneBusy) {
  RecordingHost h(Json::array({Json{{"reply", "Heard it."}}}),
                  {{"PELORCAST_SPEECH_FAKE_THROWS", "1"}, {"PELORCAST_SPEECH_FAKE_DECODE_MS", "1500"}});
  std::vector<std::int16_t> clip = two_sentence_clip();
  EXPECT_EQ(h.call("POST", "/api/speech/transcribe", Json{{"pcm", pcm_text(clip)}, {"tidy", false}}),
            std::make_pair(500, Json{{"error", "internal"}}));
  EXPECT_EQ(h.call("POST", "/api/speech/transcribe", Json{{"pcm", pcm_text(clip)}, {"tidy", false}}).first, 200);

  // A piece that closes a stretch of speech decodes it (slowly); a second
  // piece sent meanwhile is refused.
  std::string id = h.open("one");
  auto send = [&] {
    return h.call("POST", "/api/speech/rec/" + id + "/piece", Json{{"screen", "one"}, {"pcm", pcm_text(clip)}}).first;
  };
  auto first = std::async(std::launch::async, send);
  auto second = std::async(std::launch::async, send);
  std::vector<int> statuses{first.get(), second.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 429}));
}

// Speech, then silence: once the detector cuts the speech and it is
// written down, the live part is the speech after that cut, and there is
// none: no piece shows the written words a second time as live text.
TEST(RecordingsOnTheHost, TheLivePartEndsWhereTheCutSpeechIsWrittenDown) {
  RecordingHost h(Json::array({Json{{"reply", "Heard it."}}}));
  std::vector<std::int16_t> clip = spoken("The weather is lovely today, and we are going for a walk.");
  append_silence(clip, 3.0);
  std::string id = h.open("one");
  h.feed(id, "one", clip);
  bool live_before = false, cut = false;
  std::string seen;
  for (const Json& answer : h.answers) {
    seen += dump_compact(answer) + "\n";
    const bool written = !answer["settled"].get<std::string>().empty();
    live_before = live_before || (!written && !answer["partial"].get<std::string>().empty());
    if (!written) continue;
    cut = true;
    EXPECT_EQ(answer["partial"], "") << seen;
    EXPECT_EQ(answer["text"], answer["settled"]) << seen;
    for (const Json& part : answer["parts"]) EXPECT_EQ(part["state"], "final") << seen;
  }
  EXPECT_TRUE(live_before) << seen;  // the speech was shown live while it was said
  EXPECT_TRUE(cut) << seen;
}

TEST(RecordingsOnTheHost, APauseTidyUpIsKeptForItsTextOnly) {
  const std::string reply = "Heard 2 seconds, then heard two more seconds.";
  RecordingHost h(Json::array({Json{{"when", "<dictation>"}, {"reply", reply}}}));
  std::string id = h.open("one");
  Json update = h.feed(id, "one", two_sentence_clip());
  std::string heard = update["text"];
  auto [status, tidied] = h.call("POST", "/api/speech/rec/" + id + "/tidy", Json{{"screen", "one"}});
  ASSERT_EQ(status, 200) << dump_compact(tidied);
  EXPECT_EQ(tidied, (Json{{"text", reply}, {"heard", heard}, {"tidied", true}}));
  EXPECT_EQ(h.rewrites(), 1);
  // The same text again: the kept result, no second question.
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/tidy", Json{{"screen", "one"}}), std::make_pair(200, tidied));
  EXPECT_EQ(h.rewrites(), 1);

  // Speech after the pause: the finished text is not the one the pause
  // tidied, and it is tidied anew.
  std::vector<std::int16_t> more = spoken("And a coat.");
  append_silence(more, 1.0);
  h.feed(id, "one", more);
  auto [finished, transcript] = h.call("POST", "/api/speech/rec/" + id + "/finish", Json{{"screen", "one"}});
  ASSERT_EQ(finished, 200) << dump_compact(transcript);
  ASSERT_NE(transcript["said"], heard);
  EXPECT_EQ(transcript["text"], reply);
  EXPECT_EQ(transcript["tidied"], true);
  EXPECT_EQ(h.rewrites(), 2);
}

// Each pause with new speech starts a tidy-up (here one whose fast model
// cannot run, so each answers the heard text at once); the thirty-first is
// refused, and the rest is tidied at the finish.
TEST(RecordingsOnTheHost, TheThirtyFirstPauseTidyUpIsRefused) {
  RecordingHost h(Json::array(), {{"PELORCAST_SPEECH_CLAUDE", "/nonexistent/claude"}});
  std::string id = h.open("one");
  std::vector<std::int16_t> phrase = spoken("Next one.");
  append_silence(phrase, 0.6);
  std::string last_heard;
  for (int pause = 1; pause <= 31; ++pause) {
    Json update = h.feed(id, "one", phrase);
    ASSERT_NE(update["text"], last_heard) << "pause " << pause << ": no new speech";
    auto [status, answer] = h.call("POST", "/api/speech/rec/" + id + "/tidy", Json{{"screen", "one"}});
    if (pause <= 30) {
      ASSERT_EQ(status, 200) << "pause " << pause << ": " << dump_compact(answer);
      EXPECT_EQ(answer["tidied"], false);
      last_heard = answer["heard"];
      continue;
    }
    EXPECT_EQ(status, 429);
    EXPECT_EQ(answer, error_json("too_many", "That is a lot of pauses: the rest is tidied up when you stop."));
  }
  auto [finished, transcript] = h.call("POST", "/api/speech/rec/" + id + "/finish", Json{{"screen", "one"}});
  EXPECT_EQ(finished, 200) << dump_compact(transcript);
  EXPECT_FALSE(transcript["text"].get<std::string>().empty());
}

TEST(RecordingsOnTheHost, AWaitingTidyUpIsCancelledByItsOwnScreenAndANewerOneStaysCancellable) {
  RecordingHost h(Json::array({Json{{"when", "<dictation>"}, {"reply", "Never."}, {"until_file", "/nonexistent/x"}}}));
  std::string id = h.open("one");
  std::vector<std::int16_t> clip = two_sentence_clip();
  h.feed(id, "one", clip);
  auto tidy = [&] { return h.call("POST", "/api/speech/rec/" + id + "/tidy", Json{{"screen", "one"}}); };
  auto older = std::async(std::launch::async, tidy);
  auto end = std::chrono::steady_clock::now() + 60s;
  while (h.rewrites() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);

  // New speech: a newer tidy-up for the new text ends the older one.
  h.feed(id, "one", clip);
  auto newer = std::async(std::launch::async, tidy);
  // The older request ended after the newer one took the tidy table's
  // entry: the entry is still the newer one's.
  EXPECT_EQ(older.get(), std::make_pair(409, error_json("cancelled", "New speech came in.")));

  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/tidy/cancel", Json{{"screen", "two"}}),
            std::make_pair(200, Json{{"cancelled", false}}));
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/tidy/cancel", Json{{"screen", "one"}}),
            std::make_pair(200, Json{{"cancelled", true}}));
  EXPECT_EQ(newer.get(), std::make_pair(409, error_json("cancelled", "New speech came in.")));
}

TEST(RecordingsOnTheHost, CancellingARecordingEndsItsWaitingTidyUp) {
  RecordingHost h(Json::array({Json{{"when", "<dictation>"}, {"reply", "Never."}, {"until_file", "/nonexistent/x"}}}));
  std::string id = h.open("one");
  h.feed(id, "one", two_sentence_clip());
  auto tidy = std::async(std::launch::async,
                         [&] { return h.call("POST", "/api/speech/rec/" + id + "/tidy", Json{{"screen", "one"}}); });
  auto end = std::chrono::steady_clock::now() + 60s;
  while (h.rewrites() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  // Another screen's cancel touches neither.
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/cancel", Json{{"screen", "two"}}).first, 404);
  EXPECT_EQ(tidy.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/cancel", Json{{"screen", "one"}}),
            std::make_pair(200, Json{{"ok", true}}));
  EXPECT_EQ(tidy.get(), std::make_pair(409, error_json("cancelled", "New speech came in.")));
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/piece", Json{{"screen", "one"}}).first, 404);
  EXPECT_EQ(h.call("POST", "/api/speech/rec/" + id + "/tidy/cancel", Json{{"screen", "one"}}),
            std::make_pair(200, Json{{"cancelled", false}}));
}

}  // namespace
}  // namespace ax
