// The print-ticket table: one-use tickets, each naming a published page's
// version, valid for two minutes, that /page-print/<ticket> takes out.
//
// Thread safety: one lock, held for one insert or one take.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ax {

struct PrintTicket {
  std::string page_id;
  std::int64_t version = 0;
  std::int64_t expires_at = 0;  // ms since the epoch
};

inline constexpr std::int64_t kPrintTicketMs = 120000;

class PrintTickets {
 public:
  // A ticket put in again replaces the older record.
  void insert(const std::string& ticket, PrintTicket record);
  // Drops every expired ticket, then takes the requested one out: each
  // ticket serves once, an expired one never.
  std::optional<PrintTicket> take(const std::string& ticket, std::int64_t now);

 private:
  std::mutex mu_;
  std::map<std::string, PrintTicket> tickets_;
};

}  // namespace ax
