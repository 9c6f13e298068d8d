#include "main/handover_family.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_file.hpp"
#include "handover/handover.hpp"
#include "server/shared_state.hpp"

namespace ax {

std::shared_ptr<HandoverService> make_host_handover(std::shared_ptr<const ShareDeps> share,
                                                    const std::filesystem::path& data_dir) {
  HandoverDeps deps;
  deps.share = std::move(share);
  deps.access = [data_dir]() -> Task<std::optional<std::string>> {
    auto read = [data_dir] { return read_account_token(data_dir); };
    co_return co_await run_blocking(std::move(read));
  };
  deps.device = screen_identity(data_dir);
  deps.sender = [data_dir]() -> Json {
    auto user = read_signed_in_user(data_dir);
    if (!user || !user->is_object()) return Json();
    Json out = Json::object();
    for (const char* key : {"name", "email"}) {
      const Json& v = json_member_or_null(*user, key);
      out[key] = v.is_string() ? v : Json(nullptr);
    }
    return out;
  };
  return std::make_shared<HostHandover>(std::move(deps));
}

void start_handover_follow(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex) {
  auto handover = std::dynamic_pointer_cast<HostHandover>(state->handover.get());
  auto vq = state->vq.get();
  if (!handover || !vq) return;
  boost::asio::co_spawn(ex, follow_sent_handovers(std::move(handover), vq), boost::asio::detached);
}

}  // namespace ax
