// Where the remote host keeps its state on this computer: `remote.json` and
// `remote-log.json` in the data folder's `remote` folder, written through
// the library's private writer.
//
// The host key is this computer's device identity (device.json): the state
// file names it as {"pub", "in": "device.json"} and loading puts the
// identity's key in its place. When `remote.json` is missing, the state is
// built once from the older files and saved: `relay.json` (`enabled` false
// switches remote access off, `owner`) and `trust.json` (its readable
// clients become the paired screens, its `owner` when relay.json has none);
// they are left as they are. One whose read did not finish (a disk error,
// no descriptor left) fails the load and nothing is saved: the next start
// builds the state again. So does a device.json whose read did not finish:
// the key of this start's identity is no host key.
//
// While `remote-log.json` does not load, the screens' log is kept whole in
// `remote-log.kept.json` beside it (common/state_file.hpp KeptFile) and
// never written over it: the next start takes the kept entries as its own
// and joins the stored log before them once it loads; the kept file goes
// once remote-log.json holds them.
//
// Thread safety: the underlying file store serialises every operation; the
// calls block (the library runs them where that is allowed).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/state_file.hpp"
#include "remote_kit/state.hpp"

namespace ax {

class RemoteHostStore final : public remote_kit::StateStore {
 public:
  explicit RemoteHostStore(std::filesystem::path data_dir);

  remote_kit::KitResult<std::optional<remote_kit::HostState>> load_state() override;
  remote_kit::KitStatus save_state(const remote_kit::HostState& state) override;
  remote_kit::KitResult<std::vector<remote_kit::LogEntry>> load_log() override;
  remote_kit::KitStatus save_log(const std::vector<remote_kit::LogEntry>& entries) override;
  remote_kit::KitStatus keep_log(const std::vector<remote_kit::LogEntry>& entries) override;
  std::optional<std::vector<remote_kit::LogEntry>> take_kept_log() override;

 private:
  remote_kit::KitResult<remote_kit::HostState> state_from_older_files() const;

  std::filesystem::path data_dir_;
  remote_kit::FileStore files_;
  std::mutex kept_mu_;  // the kept log's, taken inside no other
  KeptFile kept_;       // under kept_mu_
  std::string unread_;  // under kept_mu_: why the log did not load last
};

}  // namespace ax
