#include "files/touch_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

std::mutex& records_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

fs::path records_file(const fs::path& records_folder, const fs::path& folder) {
  return records_folder / (sha256_hex(path_text(folder)).substr(0, 16) + ".jsonl");
}

fs::path blobs_folder(const fs::path& records_folder) { return records_folder / "blobs"; }

std::string record_line(const Record& r) { return dump_compact(write_json_record(r)); }

Result<Record> parse_record(std::string_view text) {
  auto parsed = parse_strict(text, StrictJsonOptions{JsonRoot::object_or_array});
  if (!parsed) return std::unexpected(parsed.error());
  auto record = read_json_record<Record>(*parsed, true);
  if (!record) return fail("bad_record", "That is not a touched-file record.");
  return std::move(*record);
}

void append_records(const fs::path& records_folder, const fs::path& folder, const std::vector<Record>& records) {
  if (records.empty()) return;
  std::string buffer;
  for (const auto& r : records) buffer += record_line(r), buffer += '\n';
  std::lock_guard lock(records_lock());
  if (!make_private_dirs(records_folder)) return;
  fs::path file = records_file(records_folder, folder);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)write_all_to_fd(fd, buffer);
  ::close(fd);
}

std::vector<Record> read_records(const fs::path& records_folder, const fs::path& folder) {
  std::vector<Record> out;
  auto text = read_file(records_file(records_folder, folder));
  if (!text || !is_valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto r = parse_record(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<ToolRef> tool_list(const Json* value) {
  std::vector<ToolRef> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) {
      out.push_back(ToolRef{item.get<std::string>(), {}, {}});
    } else if (item.is_object()) {
      auto id = json_string(item.value("id", Json()));
      if (!id) continue;
      ToolRef t{*id, {}, {}};
      if (auto n = json_member(item, "name"); n && n->is_string()) t.name = n->get<std::string>();
      if (auto p = json_member(item, "path"); p && p->is_string()) t.path = p->get<std::string>();
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace ax::files
