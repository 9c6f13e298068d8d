// The readers of JSON files: the host's own state and what other programs
// write beside it (the account files, the relay's trust, state and log
// files, and the shared file reader every other JSON file goes through,
// the person's Claude files and a work folder's .mcp.json among them).
// Whatever text a file holds gives the reader's value or its refusal,
// never a crash, and a text nested past the readers' limit is refused as a
// damaged file is.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "account/account_file.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/json_file.hpp"
#include "relay/trust_file.hpp"
#include "remote_kit/state.hpp"

namespace {

namespace fs = std::filesystem;

// One private folder for the whole run, its files rewritten per input,
// removed when the run ends.
class RunFolder {
 public:
  RunFolder() {
    std::string name = (fs::temp_directory_path() / "ax-fuzz-state-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    path_ = name;
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& folder() {
  static const RunFolder dir;
  return dir.path();
}

void put(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The relay files moved aside as damaged by earlier inputs.
void remove_broken(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".broken-") != std::string::npos) fs::remove(it->path(), ec);
}

void refuse_if(bool wrong) {
  if (wrong) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool too_deep = !ax::json_nesting_within(text, ax::kMaxJsonDepth);
  const fs::path& dir = folder();

  put(dir / "file.json", text);
  auto any = ax::read_json_file(dir / "file.json");
  auto object = ax::read_json_object_file(dir / "file.json");
  refuse_if(too_deep && (any || object));
  refuse_if(object && !object->is_object());
  if (any) (void)ax::dump_compact(*any);

  put(ax::account_file_path(dir), text);
  put(ax::teams_file_path(dir), text);
  refuse_if(too_deep && ax::read_account_file(dir).has_value());
  (void)ax::read_signed_in_user(dir);
  (void)ax::read_account_token(dir);
  (void)ax::signed_in_account_id(dir);
  (void)ax::read_teams_file(dir, "");
  (void)ax::read_user_teams_file(dir, "user-1");

  const ax::Trust trust = ax::read_trust_text(text);
  refuse_if(too_deep && !trust.damaged);

  ax::remote_kit::FileStoreOptions options;
  options.state_path = dir / "remote.json";
  options.log_path = dir / "remote-log.json";
  options.report = [](const std::string&) {};
  put(options.state_path, text);
  put(options.log_path, text);
  ax::remote_kit::FileStore store(options);
  auto state = store.load_state();
  auto log = store.load_log();
  refuse_if(too_deep && ((state && state->has_value()) || (log && !log->empty())));
  remove_broken(dir);
  return 0;
}
