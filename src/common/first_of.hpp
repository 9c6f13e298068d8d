// Racing and joining coroutines on the multi-threaded pool.
//
// Asio's `||` (experimental awaitable operators) cancels the losers when
// the first contestant finishes, and its `&&` cancels the others when one
// throws. Run straight on the pool, that cancellation can meet a branch
// completing on another thread, which corrupts the group's state (a crash,
// seldom). The calls here run the work on a strand of its own, so
// completions and cancellation take turns:
//
//   `on_own_strand(task)`: the task (and whatever it races inside) on a new
//   strand of the current executor; its result or exception comes back.
//   `first_of(a, b, ...)`: `a || b || ...` on its own strand; the result is
//   the same variant `||` gives (its index names the winner). As with `||`,
//   the first to succeed wins: one that throws does not, and when every
//   contestant throws, the race throws `boost::asio::multiple_exceptions`.
//   `together(a, b, ...)`: `a && b && ...` on its own strand; the results
//   as `&&` gives them (a tuple of the non-void ones, a single one alone).
//   The first exception cancels the others and reaches the caller.
//
// Only files that race include this: it pulls in the awaitable operators.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.hpp"

namespace ax {

// The caller's cancellation reaches the task through a signal both hold,
// emitted on the task's strand. Left to itself, co_spawn keeps the signal
// in the caller's slot, which the caller clears as the task's result
// reaches it, while a cancellation it posts to the strand meanwhile may
// still be waiting to use it.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected())
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  co_return co_await asio::co_spawn(strand, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

namespace first_of_detail {

using namespace boost::asio::experimental::awaitable_operators;

// What `a || b || ...` yields, folded from the left as `||` flattens.
template <class... Ts>
struct RacedOf;
template <class A, class B>
struct RacedOf<A, B> {
  using type = typename decltype(std::declval<Task<A>>() || std::declval<Task<B>>())::value_type;
};
template <class A, class B, class C, class... More>
struct RacedOf<A, B, C, More...> {
  using type = typename RacedOf<typename RacedOf<A, B>::type, C, More...>::type;
};
template <class... Ts>
using Raced = typename RacedOf<Ts...>::type;

template <class... Ts>
Task<Raced<Ts...>> race_here(Task<Ts>... tasks) {
  co_return co_await (... || std::move(tasks));
}

// What `a && b && ...` yields.
template <class... Ts>
struct JoinedOf;
template <class A, class B>
struct JoinedOf<A, B> {
  using type = typename decltype(std::declval<Task<A>>() && std::declval<Task<B>>())::value_type;
};
template <class A, class B, class C, class... More>
struct JoinedOf<A, B, C, More...> {
  using type = typename JoinedOf<typename JoinedOf<A, B>::type, C, More...>::type;
};
template <class... Ts>
using Joined = typename JoinedOf<Ts...>::type;

template <class... Ts>
Task<Joined<Ts...>> join_here(Task<Ts>... tasks) {
  co_return co_await (... && std::move(tasks));
}

}  // namespace first_of_detail

template <class A, class B, class... More>
Task<first_of_detail::Raced<A, B, More...>> first_of(Task<A> a, Task<B> b, Task<More>... more) {
  auto race = first_of_detail::race_here(std::move(a), std::move(b), std::move(more)...);
  co_return co_await on_own_strand(std::move(race));
}

template <class A, class B, class... More>
Task<first_of_detail::Joined<A, B, More...>> together(Task<A> a, Task<B> b, Task<More>... more) {
  auto joined = first_of_detail::join_here(std::move(a), std::move(b), std::move(more)...);
  co_return co_await on_own_strand(std::move(joined));
}

}  // namespace ax
