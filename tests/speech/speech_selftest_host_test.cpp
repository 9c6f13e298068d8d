// `ax-host speech-selftest` run as the built program: its usage, the texts
// of a bad clip or models folder, a missing speech library, and a clip of
// two sentences written down by the stand-in recognisers with the speech
// library's real detector.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "speech/speech_selftest.hpp"
#include "speech_kit/speech_models.hpp"
#include "support/host_process.hpp"
#include "support/speech_clips.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The result of one run. The starting -1 and the -2 that selftest stores when the program has not
// exited in time both differ from the 0, 1 and 2 the tests expect, so neither can pass for a real
// exit.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built program with the subcommand put in front of args. The speech library's folder is
// added with emplace, which keeps a value the caller already gave; the tests that point the
// library elsewhere rely on that.
Outcome selftest(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "speech-selftest");
  env.emplace("PELORCAST_SHERPA_DIR", sherpa_dir().string());
  HostProcess host(env, args,
                   {"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "PELORCAST_SPEECH_RECOGNISERS",
                    "PELORCAST_SHERPA_DIR"});
  // Output is read until no further line comes, and only then is the exit awaited. Every line gets
  // a newline back, so expected texts end in one.
  Outcome run;
  while (auto line = host.read_line(120s)) run.out += *line + "\n";
  run.status = host.wait_exit(120s).value_or(-2);
  run.err = host.err();
  return run;
}

const std::map<std::string, std::string> kFake = {{"PELORCAST_SPEECH_RECOGNISERS", "fake"}};

struct Folder {
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path models = dir / "models";
  explicit Folder(bool real_detector = true) {
    speech::lay_out_models(models, false, real_detector ? silero_model() : fs::path());
  }
};

TEST(SpeechSelftest, FewerThanTwoArgumentsIsBadUsage) {
  Outcome run = selftest({"only-one"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "usage: ax-host speech-selftest <models-dir> <clip.wav> [threads]\n");
  EXPECT_EQ(run.out, "");
}

TEST(SpeechSelftest, ClipsThatCannotBeUsedAreNamed) {
  Folder f;
  put_text(f.dir / "three.wav", "RIF");
  put_text(f.dir / "nodata.wav", std::string(200, 'x'));
  // Here "data" is found but only three bytes follow it, one short of the four-byte chunk size, so
  // it counts as having no data chunk.
  put_text(f.dir / "short.wav", "RIFFdata123");
  struct Case {
    fs::path clip;
    std::string err;
  };
  std::vector<Case> cases = {
      {f.dir / "missing.wav", (f.dir / "missing.wav").string() + ": No such file or directory\n"},
      {f.dir.path(), f.dir.path().string() + ": Is a directory\n"},
      {f.dir / "three.wav", "no data chunk\n"},
      {f.dir / "nodata.wav", "no data chunk\n"},
      {f.dir / "short.wav", "no data chunk\n"},
  };
  for (const Case& c : cases) {
    // The models folder is a complete one because a models error would be reported in place of the
    // clip's.
    Outcome run = selftest({f.models.string(), c.clip.string()}, kFake);
    EXPECT_EQ(run.status, 1) << c.clip;
    EXPECT_EQ(run.err, c.err) << c.clip;
    EXPECT_EQ(run.out, "");
  }
}

TEST(SpeechSelftest, AModelsFolderThatDoesNotLoadGivesTheEnginesText) {
  TempDir empty;
  // No clip.wav is made for this run, yet the text is about the models: they are loaded before the
  // clip is looked at.
  Outcome run = selftest({empty.path().string(), "clip.wav"}, kFake);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "the speech models could not be loaded: " + std::string(speech::kFireRedFolder) +
                         "/encoder.int8.onnx is missing\n");

  // Without the speech library nothing loads, and the text says why.
  Folder f;
  // A readable clip of 1600 silent samples, so that the library is the one thing wanting.
  put_text(f.dir / "clip.wav", wav_bytes(std::vector<std::int16_t>(1600, 0)));
  Outcome without = selftest({f.models.string(), (f.dir / "clip.wav").string()},
                         {{"PELORCAST_SHERPA_DIR", (f.dir / "nowhere").string()}});
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err,
            "the speech models could not be loaded: the speech library (libsherpa-onnx-c-api.so) is not installed\n");
}

TEST(SpeechSelftest, AClipOfTwoSentencesIsWrittenDownInTwoParts) {
  Folder f;
  put_text(f.dir / "clip.wav", wav_bytes(two_sentence_clip()));
  Outcome run = selftest({f.models.string(), (f.dir / "clip.wav").string(), "2"}, kFake);
  ASSERT_EQ(run.status, 0) << run.err;
  // FullMatch covers the whole output, so an extra line or a third part fails. Times are matched
  // by their digits and decimals alone, since they differ from run to run.
  EXPECT_TRUE(RE2::FullMatch(run.out,
                             R"(load \d+\.\d\ds, \d+\.\ds of audio in \d+\.\d\ds, 2 parts: Heard \d\.\d seconds\. )"
                             R"(Heard \d\.\d seconds\.\n)"))
      << run.out;

  // Without the setting the built host finds the library beside itself.
  std::map<std::string, std::string> beside = kFake;
  // The key has to be present in the map, or selftest's emplace would fill in sherpa_dir().
  beside["PELORCAST_SHERPA_DIR"] = "";
  Outcome found = selftest({f.models.string(), (f.dir / "clip.wav").string()}, beside);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find(", 2 parts: "), std::string::npos) << found.out;
}

TEST(SpeechSelftest, TheThreadsArgumentAndTheClipsSamples) {
  EXPECT_EQ(selftest_threads("4"), 4);
  EXPECT_EQ(selftest_threads("+3"), 3);
  EXPECT_EQ(selftest_threads("-2"), -2);
  // The number has to take up the whole text and fit an int: "4x" has a letter left over and
  // 99999999999 is too large, and both give nullopt.
  for (std::string_view bad : {"", "+", "-", "x", "4x", "99999999999"}) EXPECT_EQ(selftest_threads(bad), std::nullopt) << bad;

  // The first "data" wins, wherever it is; an odd last byte is dropped.
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; a plain literal would end at the first one, just after
  // \x04. The size reads 4, low byte first, then 01 00 is 1 and ff ff is -1, with 07 left over.
  std::string bytes = "RIFFxxxxdata\x04\x00\x00\x00\x01\x00\xff\xff\x07"s;
  auto samples = clip_samples(bytes);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<std::int16_t>{1, -1}));
  // Four bytes after "data" are enough for a size, and with nothing behind them the clip is empty
  // but valid. One byte fewer gives nullopt.
  EXPECT_EQ(clip_samples("datasize"), std::vector<std::int16_t>{});
  EXPECT_EQ(clip_samples("datasiz"), std::nullopt);
}

}  // namespace
}  // namespace ax
