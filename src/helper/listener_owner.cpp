/*
 * Finds the user id behind a listening local TCP port. listener_uid first asks the kernel over
 * netlink and takes that answer as final, whether it names an owner or says there is none. If the
 * exchange fails, it reads the /proc tables and has listener_uid_in_table parse each. Both ways
 * accept the same four local addresses and stop at the first owner found.
 */
#include "helper/listener_owner.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/event_loop_thread.hpp"

namespace ax {

namespace {

// Every piece between separators, empty ones included.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  // A run of separators yields empty pieces: "a  b" split at spaces gives "a", "" and "b". The
  // caller drops the empty ones, since the table pads its columns with spaces.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<unsigned> listener_uid_in_table(std::string_view table, std::uint16_t port) {
  // The local addresses a host listens on: 127.0.0.1 and 0.0.0.0 in the
  // kernel's byte order, ::1 and ::.
  static constexpr std::string_view kLocal[] = {"0100007F", "00000000", "00000000000000000000000001000000",
                                                "00000000000000000000000000000000"};
  bool header = true;
  for (std::string_view line : pieces(table, '\n')) {
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> cols;
    for (std::string_view piece : pieces(line, ' ')) {
      if (!piece.empty()) cols.push_back(piece);
    }
    // Column 3 is the socket state, where 0A means listening, and column 7 is the uid. The empty
    // piece after the last line break has no columns and is skipped here too.
    if (cols.size() < 8 || cols[3] != "0A") continue;
    const std::size_t colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view address = cols[1].substr(0, colon);
    if (std::find(std::begin(kLocal), std::end(kLocal), address) == std::end(kLocal)) continue;
    const std::string_view port_hex = cols[1].substr(colon + 1);
    unsigned long p = 0;
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), p, 16).ec != std::errc{} || p != port)
      continue;
    unsigned uid = 0;
    if (std::from_chars(cols[7].data(), cols[7].data() + cols[7].size(), uid).ec != std::errc{}) continue;
    return uid;
  }
  return std::nullopt;
}

namespace {

// Whether a listener's own address is one a host listens on: 127.0.0.1,
// 0.0.0.0, ::1 or ::.
bool is_host_listen_address(const inet_diag_msg& m) {
  const auto* words = m.id.idiag_src;  // network byte order
  if (m.idiag_family == AF_INET) return words[0] == htonl(INADDR_LOOPBACK) || words[0] == 0;
  if (m.idiag_family != AF_INET6) return false;
  if (words[0] != 0 || words[1] != 0 || words[2] != 0) return false;
  return words[3] == 0 || words[3] == htonl(1);
}

// The owner of a listener on the port, asked of the kernel's socket
// diagnostics for listening TCP sockets only: cheap however many other
// connections the machine has (reading /proc/net/tcp walks every socket,
// tens of milliseconds with thousands in TIME_WAIT). The outer nullopt
// when the kernel could not be asked.
std::optional<std::optional<unsigned>> listener_uid_from_kernel(std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds each recv to one second; when it runs out, recv fails and the caller turns to the /proc
  // tables.
  timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Left empty after both dumps, this is an answer of its own, that nothing listens there, unlike
  // the plain nullopt of a failed exchange.
  std::optional<unsigned> found;
  for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = family;
    ask.req.sdiag_family = family;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // The states are a bit mask: TCP_LISTEN is 10, so the mask is 1024 and sockets in other states
    // are left out by the kernel.
    ask.req.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
      return std::nullopt;
    alignas(nlmsghdr) char buf[32768];
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE. The IPv4 reply is
    // thus used up before the IPv6 request goes out on the same socket.
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A dump that breaks off makes the whole query fail, as a partial list cannot show that
      // nobody listens.
      if (n <= 0) return std::nullopt;
      auto left = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (!found && ntohs(m->id.idiag_sport) == port && is_host_listen_address(*m)) found = m->idiag_uid;
      }
    }
    if (found) return found;
  }
  return found;
}

}  // namespace

std::optional<unsigned> listener_uid(std::uint16_t port) {
  note_blocking_call();
  // An inner nullopt is returned as well, without a look at /proc.
  if (auto asked = listener_uid_from_kernel(port)) return *asked;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file, std::ios::binary);
    // A table that cannot be opened is passed over, and the other one still counts.
    if (!in) continue;
    const std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto uid = listener_uid_in_table(table, port)) return uid;
  }
  return std::nullopt;
}

}  // namespace ax
