// The speech library's recognisers as this program configures them. No
// recognition model is at hand, so each is asked for with model files that
// are not there: the library then prints the configuration it read (every
// member where the library looks for it) and refuses, and the backend
// answers nothing.
#include "speech_kit/sherpa_library.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/speech_clips.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::TempDir;

// The folder goes into the environment before the backend is asked for, so the load can find it
// there. An error is thrown, so a library that cannot be loaded fails the test with its own
// message instead of crashing on an empty handle.
BackendHandle library(bool debug) {
  ::setenv("PELORCAST_SHERPA_DIR", ax::test::sherpa_dir().c_str(), 1);
  auto backend = sherpa_backend(debug);
  if (!backend) throw std::runtime_error(backend.error());
  return *backend;
}

// What the work wrote to standard error.
std::string stderr_of(const std::function<void()>& work) {
  // Works on descriptor 2 itself, not on a C++ stream, so text that a shared library prints
  // through C calls is caught too. A file takes output of any length, where a pipe with nobody
  // reading would block once full.
  TempDir dir;
  std::filesystem::path file = dir / "stderr.txt";
  // Text buffered before the switch goes out to the real standard error and cannot turn up in the
  // file.
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  work();
  // Whatever the work left in the buffer must reach the file before descriptor 2 is put back.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return ax::test::read_text(file);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A model whose files are "/none/<prefix>-encoder.onnx" and so on.
template <class Model>
Model missing_files(const std::string& prefix) {
  // Members other than the four paths keep their defaults, which the streaming test relies on when
  // it expects one thread.
  Model model;
  model.encoder = "/none/" + prefix + "-encoder.onnx";
  model.decoder = "/none/" + prefix + "-decoder.onnx";
  model.joiner = "/none/" + prefix + "-joiner.onnx";
  model.tokens = "/none/" + prefix + "-tokens.txt";
  return model;
}

TEST(SpeechLibrary, TheFirstRecognisersConfigurationReachesTheLibrary) {
  BackendHandle backend = library(true);
  auto model = missing_files<OfflineModel>("fire-red");
  model.kind = OfflineModel::Kind::FireRed;
  model.threads = 3;
  std::unique_ptr<OfflineRecogniser> made;
  // The result lands in a variable outside the lambda, so it outlives the capture and can be
  // compared with null afterwards.
  std::string printed = stderr_of([&] { made = backend->create_offline(model); });
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(has(printed, R"(sampling_rate=16000, feature_dim=80)")) << printed;
  EXPECT_TRUE(has(printed, R"(fire_red_asr=OfflineFireRedAsrModelConfig(encoder="/none/fire-red-encoder.onnx", )"
                           R"(decoder="/none/fire-red-decoder.onnx"))"))
      << printed;
  EXPECT_TRUE(has(printed, R"(tokens="/none/fire-red-tokens.txt", num_threads=3, )")) << printed;
  EXPECT_TRUE(has(printed, R"(decoding_method="greedy_search")")) << printed;
}

TEST(SpeechLibrary, TheEnglishRecognisersHotwordSearchReachesTheLibrary) {
  BackendHandle backend = library(true);
  auto model = missing_files<OfflineModel>("p");
  model.kind = OfflineModel::Kind::Parakeet;
  model.threads = 2;
  model.hotwords = true;
  model.max_active_paths = 4;
  // 1.5 has an exact binary form, so it is printed as 1.5 with no rounding digits.
  model.hotword_score = 1.5f;
  std::unique_ptr<OfflineRecogniser> made;
  std::string printed = stderr_of([&] { made = backend->create_offline(model); });
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(has(printed, R"(transducer=OfflineTransducerModelConfig(encoder_filename="/none/p-encoder.onnx", )"
                           R"(decoder_filename="/none/p-decoder.onnx", joiner_filename="/none/p-joiner.onnx"))"))
      << printed;
  EXPECT_TRUE(has(printed, R"(model_type="nemo_transducer")")) << printed;
  // With hotwords on, the search becomes modified_beam_search; the first test, which leaves that
  // member alone, sees greedy_search.
  EXPECT_TRUE(has(printed, R"(decoding_method="modified_beam_search", max_active_paths=4, )")) << printed;
  EXPECT_TRUE(has(printed, R"(hotwords_score=1.5, blank_penalty=0)")) << printed;
}

TEST(SpeechLibrary, TheStreamingRecognisersConfigurationReachesTheLibrary) {
  BackendHandle backend = library(true);
  auto model = missing_files<StreamingModel>("s");
  std::unique_ptr<StreamingRecogniser> made;
  std::string printed = stderr_of([&] { made = backend->create_streaming(model); });
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(has(printed, R"(transducer=OnlineTransducerModelConfig(encoder="/none/s-encoder.onnx", )"
                           R"(decoder="/none/s-decoder.onnx", joiner="/none/s-joiner.onnx"))"))
      << printed;
  EXPECT_TRUE(has(printed, R"(tokens="/none/s-tokens.txt", num_threads=1, )")) << printed;
  // The library's own endpoint detection must stay off.
  EXPECT_TRUE(has(printed, R"(enable_endpoint=False)")) << printed;
  EXPECT_TRUE(has(printed, R"(decoding_method="greedy_search")")) << printed;
}

TEST(SpeechLibrary, WithoutDebuggingNothingIsPrinted) {
  BackendHandle backend = library(false);
  auto model = missing_files<OfflineModel>("x");
  // The threads and the hotwords are left alone here: only the refusal and the silence matter.
  std::string printed = stderr_of([&] { EXPECT_EQ(backend->create_offline(model), nullptr); });
  // Only the opening of the printed configuration is looked for, so an error message about the
  // absent files does not fail the test.
  EXPECT_FALSE(has(printed, "OfflineRecognizerConfig(")) << printed;
}

}  // namespace
}  // namespace ax::speech
