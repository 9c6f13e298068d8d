// One mutex per file or folder path within this process, for the
// read-change-write cycles that must not overlap: the vocabulary file's
// load, change and save, and a model-set folder's check, removal and
// install. Paths are compared in absolute, lexically normal form.
//
// Thread safety: safe from any thread; the mutexes live for the process.
#pragma once

#include <filesystem>
#include <mutex>

namespace ax::speech {

std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path);

}  // namespace ax::speech
