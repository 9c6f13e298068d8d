/*
 * Finds or creates the mutex for a path's normalised form and returns it locked, waiting while
 * another holder has that path.
 */
#include "speech_kit/path_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace ax::speech {

std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::mutex* lock;
  {
    std::lock_guard<std::mutex> hold(table_lock);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Locked after table_lock is released, so waiting for one path does not block lookups of others.
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace ax::speech
