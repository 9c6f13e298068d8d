#include "common/json_budget.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/async_signal.hpp"
#include "common/heap_trim.hpp"

namespace ax {

namespace asio = boost::asio;

struct TreeBudget::Waiter {
  Waiter(asio::any_io_executor ex, std::size_t n) : bell(std::move(ex)), bytes(n) {}
  Doorbell bell;
  const std::size_t bytes;
  bool granted = false;  // under the budget's lock, as the two below
  bool taken = false;
  Room granted_in = Room::large;  // a small reading's may be either
};

TreeBudget::TreeBudget(std::size_t capacity, std::size_t small_room, std::size_t small_text)
    : small_text_(small_room == 0 ? 0 : small_text) {
  large_.capacity = std::max<std::size_t>(capacity, 1);
  small_.capacity = small_room;
}

TreeBudget& TreeBudget::host() {
  // Never destroyed: a lease may go as the process ends.
  static TreeBudget* budget = new TreeBudget(kTreeBudgetBytes);
  return *budget;
}

TreeBudget::Room TreeBudget::room_for(std::size_t text_bytes) const {
  return text_bytes <= small_text_ ? Room::small : Room::large;
}

std::size_t TreeBudget::share_for(std::size_t text_bytes) const {
  return std::min(pool(room_for(text_bytes)).capacity, std::max(kTreeShareFloor, kTreeShareFactor * text_bytes));
}

bool TreeBudget::take_now(Pool& p, std::size_t bytes) {
  if (p.used + bytes > p.capacity) return false;
  p.used += bytes;
  most_used_ = std::max(most_used_, large_.used + small_.used);
  return true;
}

void TreeBudget::grant_in_order(Pool& line, Pool& room, Room named, std::vector<std::shared_ptr<Waiter>>& woken) {
  // In order: a reading waits behind the one before it even when it
  // would fit, so a large one is never passed over for good.
  while (!line.line.empty() && take_now(room, line.line.front()->bytes)) {
    Waiter& w = *line.line.front();
    w.granted = true;
    w.granted_in = named;
    woken.push_back(std::move(line.line.front()));
    line.line.pop_front();
  }
}

void TreeBudget::give_back(Room room, std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    Pool& p = pool(room);
    p.used -= std::min(p.used, bytes);
    grant_in_order(p, p, room, woken);
    // What the large readings that wait leave free goes to the small ones
    // that wait: none waits while there is room it may take.
    if (room == Room::large) grant_in_order(small_, large_, Room::large, woken);
  }
  for (auto& w : woken) w->bell.ring();
}

std::optional<TreeBudget::Lease> TreeBudget::take_first(std::size_t bytes, Room room) {
  Pool& p = pool(room);
  bytes = std::min(bytes, p.capacity);
  if (!p.line.empty()) return std::nullopt;
  if (take_now(p, bytes)) return Lease(this, room, bytes);
  // A small reading whose own room is full takes what the large room has
  // free, ahead of the large readings waiting there: a small tree is read
  // at once and soon gone, and a large reading never waits behind small
  // ones for long.
  if (room == Room::small && take_now(large_, bytes)) return Lease(this, Room::large, bytes);
  return std::nullopt;
}

std::optional<TreeBudget::Lease> TreeBudget::lease_now(std::size_t bytes, Room room) {
  std::lock_guard lock(mu_);
  return take_first(bytes, room);
}

Task<std::optional<TreeBudget::Lease>> TreeBudget::lease(std::size_t bytes, std::chrono::milliseconds limit,
                                                         Room room) {
  if (auto now = lease_now(bytes, room)) co_return std::move(*now);
  if (limit.count() <= 0) co_return std::nullopt;
  bytes = std::min(bytes, pool(room).capacity);
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex, bytes);
  {
    std::lock_guard lock(mu_);
    if (auto now = take_first(bytes, room)) co_return std::move(*now);
    pool(room).line.push_back(waiter);
  }
  // Ends with the coroutine however it ends: room granted and never taken
  // goes back (to the next in line), a wait given up leaves the line.
  struct Leave {
    TreeBudget* budget;
    Room room;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      bool give = false;
      {
        std::lock_guard lock(budget->mu_);
        if (waiter->taken) return;
        if (waiter->granted) give = true;
        else std::erase(budget->pool(room).line, waiter);
      }
      if (give) budget->give_back(waiter->granted_in, waiter->bytes);
    }
  } leave{this, room, waiter};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool rung = now < deadline && co_await waiter->bell.wait(
                                            std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      waiter->taken = true;
      co_return Lease(this, waiter->granted_in, bytes);
    }
    if (!rung && std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  }
}

std::size_t TreeBudget::used() const {
  std::lock_guard lock(mu_);
  return large_.used + small_.used;
}

std::size_t TreeBudget::most_used() const {
  std::lock_guard lock(mu_);
  return most_used_;
}

std::size_t TreeBudget::waiting() const {
  std::lock_guard lock(mu_);
  return large_.line.size() + small_.line.size();
}

std::size_t TreeBudget::waiting(Room room) const {
  std::lock_guard lock(mu_);
  return pool(room).line.size();
}

TreeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      room_(other.room_),
      held_(std::exchange(other.held_, 0)),
      most_(std::exchange(other.most_, 0)),
      top_(std::move(other.top_)) {}

TreeBudget::Lease& TreeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    room_ = other.room_;
    held_ = std::exchange(other.held_, 0);
    most_ = std::exchange(other.most_, 0);
    top_ = std::move(other.top_);
  }
  return *this;
}

TreeBudget::Lease::~Lease() { release(); }

bool TreeBudget::Lease::hold(std::size_t bytes) {
  if (budget_ == nullptr) return false;
  if (bytes <= held_) return true;
  {
    std::lock_guard lock(budget_->mu_);
    // A reading under way grows past those that wait for their first room:
    // it ends soon, and within its share.
    if (!budget_->take_now(budget_->pool(room_), bytes - held_)) return false;
  }
  held_ = bytes;
  most_ = std::max(most_, held_);
  return true;
}

void TreeBudget::Lease::keep(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= held_) return;
  const std::size_t back = held_ - bytes;
  held_ = bytes;
  budget_->give_back(room_, back);
}

void TreeBudget::Lease::release() {
  if (budget_ == nullptr) return;
  TreeBudget* budget = std::exchange(budget_, nullptr);
  if (held_ > 0) budget->give_back(room_, std::exchange(held_, 0));
  top_ = HeapTopReturn();
  if (std::exchange(most_, 0) >= kTrimAfterDropBytes) trim_heap_soon();
}

void let_tree_go(Json& tree, TreeBudget::Lease& room) {
  drop_json_tree(tree);
  room.release();
}

namespace {

// The heap a tree's values take beyond the value at its root: each
// container's own block and its slots, each string's block past the
// short ones kept in place, each name's. Deep as the tree, which a reading
// bounds (kMaxJsonDepth).
std::size_t tree_heap_bytes(const Json& value) {
  constexpr std::size_t kInPlace = sizeof(std::string) - 1;
  auto text_bytes = [](const std::string& s) { return s.capacity() > kInPlace ? s.capacity() + 1 : 0; };
  switch (value.type()) {
    case Json::value_t::string:
      return sizeof(std::string) + text_bytes(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      return sizeof(Json::binary_t) + value.get_binary().capacity();
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      std::size_t n = sizeof(Json::array_t) + items.capacity() * sizeof(Json);
      for (const Json& item : items) n += tree_heap_bytes(item);
      return n;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      std::size_t n = sizeof(Json::object_t) + members.capacity() * sizeof(Json::object_t::value_type);
      for (const auto& [name, member] : members) n += text_bytes(name) + tree_heap_bytes(member);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

void keep_tree_members(Json& tree, TreeBudget::Lease& room, std::span<const std::string_view> keys) {
  Json kept = tree.is_object() ? Json::object() : tree.is_array() ? Json::array() : tree.is_string() ? Json("") : tree;
  if (tree.is_object())
    for (std::string_view key : keys)
      if (auto it = tree.find(key); it != tree.end()) kept[std::string(key)] = std::move(*it);
  drop_json_tree(tree);
  tree = std::move(kept);
  // What is kept keeps its room; the rest goes, and the heap with it once
  // it was large.
  const std::size_t had = room.held();
  const std::size_t needs = tree_heap_bytes(tree);
  if (needs >= had) return;
  room.keep(needs);
  if (had - needs >= kTrimAfterDropBytes) trim_heap_soon();
}

BudgetedJson& BudgetedJson::operator=(BudgetedJson&& other) noexcept {
  if (this != &other) {
    drop_json_tree(value);
    value = std::move(other.value);
    lease = std::move(other.lease);
  }
  return *this;
}

namespace {

// The room a reading asks for first: about what an ordinary text's tree
// takes; a reading that needs more asks as it grows.
std::size_t first_room(std::size_t text_bytes) { return 2 * text_bytes + (64u << 10); }

// One reading within `lease`: its value or its refusal, or (no room) the
// room to ask for next, once what it built and held is gone.
std::variant<Result<BudgetedJson>, std::size_t> read_within(std::string_view text, std::size_t share,
                                                           std::size_t want, TreeBudget::Lease lease,
                                                           int max_depth) {
  std::size_t took = 0;
  auto read = parse_lenient_within(text, share, &took, max_depth, &lease);
  // What a large reading built was allocated on this thread, from its heap.
  if (took >= kTrimAfterDropBytes) lease.return_heap_top();
  if (read) {
    lease.keep(took);
    return Result<BudgetedJson>(BudgetedJson(std::move(*read), std::move(lease)));
  }
  if (read.error().code != "no_room" || want >= share) return Result<BudgetedJson>(std::unexpected(read.error()));
  return std::min(share, 2 * std::max(want, took));
}

}  // namespace

RefusalClose close_for_refusal(const Error& refusal) {
  if (refusal.code == "too_large") return {1009, std::string(kMessageTooLargeText)};
  return {1013, refusal.message};
}

namespace {

// Readings in turn, each once its room came, here or (`on_pool`) on the
// blocking pool, until one ends or no room comes in time.
Task<Result<BudgetedJson>> read_waiting_for_room(std::string_view text, std::chrono::milliseconds wait,
                                                 TreeBudget& budget, int max_depth, bool on_pool) {
  const TreeBudget::Room room = budget.room_for(text.size());
  const std::size_t share = budget.share_for(text.size());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t want = std::min(share, first_room(text.size()));
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    std::optional<TreeBudget::Lease> lease = co_await budget.lease(want, left, room);
    if (!lease) co_return fail("busy", std::string(kTreeBusyText));
    auto job = [&] { return read_within(text, share, want, std::move(*lease), max_depth); };
    std::variant<Result<BudgetedJson>, std::size_t> read = std::size_t{0};
    if (on_pool) read = co_await run_blocking(std::move(job));
    else read = job();
    if (auto* done = std::get_if<Result<BudgetedJson>>(&read)) co_return std::move(*done);
    want = std::get<std::size_t>(read);
  }
}

}  // namespace

Result<BudgetedJson> read_json_in_budget_now(std::string_view text, TreeBudget& budget, int max_depth) {
  const TreeBudget::Room room = budget.room_for(text.size());
  const std::size_t share = budget.share_for(text.size());
  for (std::size_t want = std::min(share, first_room(text.size()));;) {
    std::optional<TreeBudget::Lease> lease = budget.lease_now(want, room);
    if (!lease) return fail("busy", std::string(kTreeBusyText));
    auto read = read_within(text, share, want, std::move(*lease), max_depth);
    if (auto* done = std::get_if<Result<BudgetedJson>>(&read)) return std::move(*done);
    want = std::get<std::size_t>(read);
  }
}

Task<Result<BudgetedJson>> read_json_in_budget(std::string_view text, std::chrono::milliseconds wait,
                                               TreeBudget& budget, int max_depth) {
  co_return co_await read_waiting_for_room(text, wait, budget, max_depth, false);
}

Task<Result<BudgetedJson>> read_json_in_budget_on_pool(std::string_view text, std::chrono::milliseconds wait,
                                                       TreeBudget& budget, int max_depth) {
  const bool large = budget.room_for(text.size()) == TreeBudget::Room::large;
  co_return co_await read_waiting_for_room(text, wait, budget, max_depth, large);
}

}  // namespace ax
