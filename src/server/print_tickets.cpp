/*
 * Holds one-use tickets in a map behind a lock. Expired ones are swept only by take, so they stay
 * until the next take.
 */
#include "server/print_tickets.hpp"

#include <utility>

namespace ax {

void PrintTickets::insert(const std::string& ticket, PrintTicket record) {
  std::lock_guard lock(mu_);
  tickets_[ticket] = std::move(record);
}

std::optional<PrintTicket> PrintTickets::take(const std::string& ticket, std::int64_t now) {
  std::lock_guard lock(mu_);
  // A ticket expiring at 1000 is still good at 999 and void at 1000.
  std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  PrintTicket record = std::move(it->second);
  tickets_.erase(it);
  return record;
}

}  // namespace ax
