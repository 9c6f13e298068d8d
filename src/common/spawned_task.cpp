#include "common/spawned_task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ax {

namespace asio = boost::asio;

// The signal is used only on the strand, as Asio's cancellation requires.
struct SpawnedTask::Impl {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

SpawnedTask::SpawnedTask(asio::any_io_executor ex) : impl_(new Impl{asio::make_strand(ex), {}}) {}

SpawnedTask::~SpawnedTask() = default;

void SpawnedTask::abort() {
  // The owners may drop the handle right after: the job holds it.
  auto self = shared_from_this();
  asio::post(impl_->strand, [self] {
    if (!self->ended_.load()) self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<SpawnedTask> spawn_task(asio::any_io_executor ex, Task<void> task) {
  std::shared_ptr<SpawnedTask> handle(new SpawnedTask(std::move(ex)));
  auto done = [handle](std::exception_ptr) { handle->ended_.store(true); };
  asio::co_spawn(handle->impl_->strand, std::move(task),
                 asio::bind_cancellation_slot(handle->impl_->signal.slot(), std::move(done)));
  return handle;
}

}  // namespace ax
