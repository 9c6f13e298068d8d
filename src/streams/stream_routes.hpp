// The three streams as the host serves them: installs the socket handlers
// of /ws/sessions/<id>, /ws/vq/sessions/<id> and /ws/vq/events into the
// front door, and puts the needs table and the session hubs into their
// slots of the shared state when nothing filled them yet.
//
// The handlers hold the shared state weakly; each stream holds it for its
// own life only.
//
// Thread safety: install once at start-up; the returned routes' members
// may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "models/model_profiles.hpp"
#include "streams/host_event_stream.hpp"
#include "streams/session_run_stream.hpp"

namespace ax {

class SharedState;

struct StreamRoutes {
  std::shared_ptr<HostEventHub> host_events;
  std::shared_ptr<RunStreamWatchers> run_watchers;
  // Every screen following one transcript file shares its feed.
  std::shared_ptr<TranscriptFeeds> transcript_feeds;
  // models.json of the data folder: its profiles' configuration folders
  // are searched for transcripts too.
  ModelsStore models;
  // The live run of a session, once the table of running sessions is
  // there; set before screens connect.
  std::function<std::optional<RunLink>(const std::string& session_id)> find_live_run;
  // Whether a process is one of this host's runs (or runs below one), set
  // with find_live_run. Blocks (it reads the process table).
  std::function<bool(std::int32_t pid)> runs_process;
};

// Needs the sessions store in its slot.
std::shared_ptr<StreamRoutes> install_stream_routes(const std::shared_ptr<SharedState>& state,
                                                    boost::asio::any_io_executor ex);

}  // namespace ax
