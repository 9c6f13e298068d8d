// Costs of the speech library's per-recording and per-check work: building
// the hotwords text for a full vocabulary (each recording that opens a
// stream), hashing a model file (the full check of a set reads every byte),
// one change of a full vocabulary file, and the edits of two 4000-character
// texts for the learning from a person's corrections.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "speech_kit/hotwords.hpp"
#include "speech_kit/learn.hpp"
#include "speech_kit/vocab.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_folder() {
  fs::path dir = fs::temp_directory_path() / ("bench_speech_kit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_BuildHotwords200Words(benchmark::State& state) {
  ax::speech::TokenTable tokens;
  ax::speech::ScoreTable scores;
  std::uint32_t id = 0;
  // Letters, word starts and every two-letter piece, as a subword vocabulary has.
  for (char a = 'a'; a <= 'z'; ++a) {
    scores[std::string(1, a)] = -9;
    scores["\u2581" + std::string(1, a)] = -7;
    for (char b = 'a'; b <= 'z'; ++b) scores[std::string{a, b}] = -6;
  }
  scores["\u2581"] = -10;
  for (const auto& [piece, score] : scores) tokens[piece] = id++;
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) {
    std::string word;
    for (int k = 0; k < 20; ++k) word += static_cast<char>('a' + (i * 7 + k * 3) % 26);
    words.push_back(word + " phrase");
  }
  for (auto _ : state) benchmark::DoNotOptimize(ax::speech::build_hotwords(words, tokens, scores));
}
BENCHMARK(BM_BuildHotwords200Words)->Unit(benchmark::kMillisecond);

void BM_Sha256File64MiB(benchmark::State& state) {
  fs::path dir = bench_folder();
  fs::path file = dir / "model.bin";
  (void)ax::write_file_atomically(file, std::string(64u << 20, '\x5a'));
  for (auto _ : state) benchmark::DoNotOptimize(ax::sha256_file(file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
  fs::remove_all(dir);
}
BENCHMARK(BM_Sha256File64MiB)->Unit(benchmark::kMillisecond);

void BM_ChangeFullVocabulary(benchmark::State& state) {
  fs::path dir = bench_folder();
  fs::path path = dir / "speech-vocabulary.json";
  ax::speech::LocalFile file;
  for (int i = 0; i < 200; ++i) {
    file.words.push_back("word number " + std::to_string(i));
    file.pairs.push_back({ax::speech::new_pair_id(), "heard " + std::to_string(i), "meant " + std::to_string(i), 1,
                          static_cast<std::uint64_t>(1767139200000 + i)});
  }
  (void)ax::speech::save_vocabulary(path, file);
  for (auto _ : state) {
    auto changed = ax::speech::change_vocabulary(path, [](ax::speech::LocalFile& f) {
      f.pairs.front().count += 1;
      return true;
    });
    benchmark::DoNotOptimize(changed);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChangeFullVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace

// The costliest alignment the learning lets through: 4000 characters on
// each side (2000 one-letter words), the middle half of the words changed,
// a table of about 1001 x 1001 cells.
void BM_LearningEditsOfLongTexts(benchmark::State& state) {
  std::string written, sent;
  for (int i = 0; i < 2000; ++i) {
    char w = static_cast<char>('a' + i % 26);
    bool changed = i >= 500 && i < 1500;
    written += w;
    written += ' ';
    sent += changed ? static_cast<char>('a' + (i * 7 + 3) % 26) : w;
    sent += ' ';
  }
  for (auto _ : state) benchmark::DoNotOptimize(ax::speech::find_learning_edits(written, sent));
}
BENCHMARK(BM_LearningEditsOfLongTexts)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
