#include "server/access_token.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/state_file.hpp"
#include "service/host_log.hpp"

namespace ax {

bool is_usable_access_token(std::string_view token) {
  if (token.size() < 32) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> load_or_make_access_token(const std::filesystem::path& data_dir) {
  auto path = data_dir / "host.json";
  auto text = read_file_limited(path, 1 << 20);
  // A file whose read did not finish keeps the token the person's programs
  // know: the start ends rather than write a new one over it.
  if (!text && text.error().code != "too_large" && read_did_not_finish(path, text.error()))
    return fail("token_not_read",
                "The host's access token could not be read: " + state_file_not_read(path, text.error()).message);
  // Why a file there gives no token; none when no file is there.
  std::optional<std::string> problem;
  if (text) {
    auto j = parse_lenient(*text);
    if (j && j->is_object()) {
      if (const Json* t = json_member(*j, "token")) {
        if (auto token = json_string(*t); token && is_usable_access_token(*token)) {
          keep_out_of_logs(*token);
          return *token;
        }
      }
    }
    problem = j ? "it holds no usable token" : "it is not JSON";
  } else if (text.error().code == "too_large") {
    problem = "it is larger than 1 MiB";
  } else {
    problem = special_file_damage(path);
  }
  // That file is kept aside before a new token is written in its place.
  if (problem) {
    if (auto aside = set_unreadable_aside(path, *problem); !aside)
      return fail("token_not_saved", "The host's access token could not be kept: " + path.string() +
                                         " gives no token and could not be kept aside (" + aside.error().message +
                                         ").");
  }
  std::string token = random_token(32);
  Json record = Json::object();
  record["token"] = token;
  keep_out_of_logs(token);
  // A token the file does not hold would leave the helpers and the
  // person's other programs without a way in: the start ends instead.
  if (auto written = write_file_atomically(path, dump_pretty(record) + "\n"); !written)
    return fail("token_not_saved", "The host's access token could not be kept: " + written.error().message);
  return token;
}

}  // namespace ax
