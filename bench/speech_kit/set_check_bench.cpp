// The two byte-heavy steps of installing a model set, each beside the
// system's own tool over the same files in the same run:
//   - the full check of a generated 2 GiB set folder (8 files of 256 MiB:
//     sizes and whole-file SHA-256, then verified.json) beside `sha256sum`
//     of the same files;
//   - unpacking one stored 256 MiB part (gzip, proved against its digest
//     and flushed) beside `gzip -dc` of the same part into a file.
// Both read from the page cache: the files were just written. Prints MB/s
// (10^6 bytes per second). BENCH_DIR sets the folder (default the system's
// temporary folder); everything made is removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "speech_kit/download.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ax::speech;

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kFiles = 8;

// Bytes that compress about as much as model weights do: random low bytes,
// every other high byte zero.
void write_model_like(const fs::path& path, std::uint64_t seed) {
  std::vector<std::uint64_t> block((8u << 20) / 8);
  std::ofstream out(path, std::ios::binary);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x & 0x00FF00FF00FF00FFull;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "%s: exit %d\n", command.c_str(), rc);
  return rc;
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main() {
  const char* base = std::getenv("BENCH_DIR");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().c_str()) /
                 ("bench_set_check_" + std::to_string(::getpid()));
  DownloadJob job;
  job.data_folder = dir;
  job.manifest.set = "bench-set";
  fs::path folder = set_folder(job);
  fs::create_directories(folder);

  std::string files_text;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = fmt::format("model-{}.onnx", i);
    write_model_like(folder / name, static_cast<std::uint64_t>(i) + 1);
    auto digest = ax::sha256_file(folder / name);
    if (!digest) return std::fprintf(stderr, "%s\n", digest.error().message.c_str()), 1;
    job.manifest.files.push_back(SetFile{name, kFileSize, *digest, {Part{name + ".gz", 0, kFileSize, *digest, 0, {}, {}}}});
    job.manifest.size += kFileSize;
    files_text += " '" + (folder / name).string() + "'";
  }
  const std::uint64_t total = job.manifest.size;

  bool passed = false;
  double check = seconds_of([&] {
    auto verified = verify_set_folder(job, folder, {});
    passed = verified && *verified;
  });
  if (!passed) return std::fprintf(stderr, "the set did not pass its check\n"), 1;
  double tool = seconds_of([&] { run("sha256sum" + files_text + " > /dev/null"); });

  fs::path part = dir / "part.gz";
  run("gzip -c -6 '" + (folder / "model-0.onnx").string() + "' > '" + part.string() + "'");
  Part stored{"part.gz", 0, kFileSize, job.manifest.files[0].sha256, fs::file_size(part), {}, {}};
  bool unpacked = false;
  double ours = seconds_of([&] {
    auto r = unpack_part(part, dir / "unpacked.onnx", stored);
    unpacked = r && *r;
  });
  if (!unpacked) return std::fprintf(stderr, "the part did not unpack\n"), 1;
  double gzip = seconds_of([&] { run("gzip -dc '" + part.string() + "' > '" + (dir / "by-gzip.onnx").string() + "'"); });

  std::printf("| step | bytes | ours | beside it |\n|---|---|---|---|\n");
  std::printf("| full check of the set folder | %.2f GB | %.2f s, %.0f MB/s | sha256sum: %.2f s, %.0f MB/s |\n",
              static_cast<double>(total) / 1e9, check, mb_per_s(total, check), tool, mb_per_s(total, tool));
  std::printf("| unpacking one part (%.0f MB stored) | %.2f GB | %.2f s, %.0f MB/s | gzip -dc: %.2f s, %.0f MB/s |\n",
              static_cast<double>(stored.packed) / 1e6, static_cast<double>(kFileSize) / 1e9, ours,
              mb_per_s(kFileSize, ours), gzip, mb_per_s(kFileSize, gzip));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
