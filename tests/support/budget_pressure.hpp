// Load on the running host's budget for trees, for the tests of what else
// the host reads meanwhile: screens that keep sending texts whose trees
// pass their share (BudgetFillers), and clients whose large bodies are
// held on a route that waits on a party that never answers (HeldRequests;
// HeldModelTests for an address that takes the connection and no more),
// and clients whose large bodies are held with their room while the disk
// holds the save they asked for (HeldUploads). Each stops, and its
// threads end, when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "server/raw_http.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace ax::test {

// A body of 2,000 arrays nested 250 deep (a tree of about 32 MiB) as the
// member "pad" after `head`'s members ("a":1, with its comma): 1 MB.
inline std::string nested_body(const std::string& head) {
  const std::string nest = std::string(250, '[') + std::string(250, ']');
  std::string body = "{" + head + R"("pad":[)";
  for (int i = 0; i < 2000; ++i) (body += nest) += ',';
  body.back() = ']';
  return body + "}";
}

// `screens` screens each sending a text of 15 MB of empty objects on
// /ws/vq/events of a window of its own, read up to its share (48 MiB of
// tree) and then closed 1009, and again on a new socket, until this goes:
// more than the budget holds at once, so readings wait for room.
class BudgetFillers {
 public:
  BudgetFillers(std::uint16_t port, const std::string& token, int screens) {
    std::string flood = R"({"t":"zzz","x":[)";
    while (flood.size() < 15000000) flood += "{},";
    flood.back() = ']';
    flood += '}';
    frame_ = masked_text_frame(flood);
    for (int i = 0; i < screens; ++i) {
      threads_.emplace_back([this, port, token, i] {
        while (going_) {
          ScreenSocket s(port, token, "/ws/vq/events?window=w" + std::to_string(40 + i));
          s.send_raw(frame_);
          std::string got;
          for (int n = 0; n < 20 && !(got = s.next_bytes(std::chrono::seconds(120))).starts_with("closed "); ++n) {
          }
          if (got == "closed 1009 The message is too large to read.") ++refused_;
        }
      });
    }
  }
  ~BudgetFillers() {
    going_ = false;
    for (auto& t : threads_) t.join();
  }
  BudgetFillers(const BudgetFillers&) = delete;
  BudgetFillers& operator=(const BudgetFillers&) = delete;
  // Whether the host has refused one of their texts yet (they are read
  // then), within `limit`.
  bool filling(std::chrono::seconds limit = std::chrono::seconds(120)) {
    return poll_until([&] { return refused_ > 0; }, limit);
  }

 private:
  std::string frame_;
  std::atomic<bool> going_{true};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

// A request of `method` with `body` to `path` with the host's token, as a
// client sends it.
inline std::string raw_request(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The same as a POST.
inline std::string raw_post(const std::string& path, const std::string& token, const std::string& body) {
  return raw_request("POST", path, token, body);
}

// `count` clients each sending `request` (raw_post) to a route that waits
// on a party that never answers; `taken` counts the requests that party
// has taken so far. With `again`, each sends it again once answered, on a
// new connection, until this goes. The party goes on holding what it took
// until it is let go (the caller's, which outlives this).
class HeldRequests {
 public:
  HeldRequests(std::uint16_t port, std::string request, int count, std::function<std::size_t()> taken,
               bool again = false)
      : count_(count), request_(std::move(request)), taken_(std::move(taken)) {
    for (int i = 0; i < count; ++i) {
      if (!again) {
        clients_.push_back(std::make_unique<RawConnection>(port));
        (void)clients_.back()->send(request_);
        continue;
      }
      threads_.emplace_back([this, port] {
        while (going_) {
          RawConnection c(port);
          if (!c.send(request_) || !c.wait_readable(120000) || !c.read_answer())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  ~HeldRequests() { stop(); }
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;
  // Whether the party has taken each client's request, within `limit`.
  bool all_held(std::chrono::seconds limit = std::chrono::seconds(120)) {
    return poll_until([&] { return taken_() >= static_cast<std::size_t>(count_); }, limit);
  }
  // Without `again`: whether each is held still, none answered yet.
  bool still_held() {
    for (auto& c : clients_)
      if (c->wait_readable(0)) return false;
    return taken_() == static_cast<std::size_t>(count_);
  }
  // The requests the party has taken so far.
  std::size_t taken() { return taken_(); }
  // Closes the clients; with `again`, once `let_go` has let the party
  // answer, their threads end.
  void stop(const std::function<void()>& let_go = {}) {
    going_ = false;
    clients_.clear();
    if (let_go) let_go();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  int count_;
  std::string request_;
  std::function<std::size_t()> taken_;
  std::atomic<bool> going_{true};
  std::vector<std::unique_ptr<RawConnection>> clients_;
  std::vector<std::thread> threads_;
};

// `count` clients each sending `path` a large body for an address that
// takes the connection and never answers: `body_for` makes the body from
// that address's URL. With `again`, each sends it again once answered,
// until this goes.
class HeldAtSilentAddress {
 public:
  using BodyFor = std::function<std::string(const std::string& url)>;
  HeldAtSilentAddress(std::uint16_t port, const std::string& token, int count, const std::string& path,
                      const BodyFor& body_for, bool again = false)
      : held_(port, raw_post(path, token, body_for(silent_.url(""))), count, [this] { return silent_.taken(); },
              again) {}
  ~HeldAtSilentAddress() {
    held_.stop([this] { silent_.let_go(); });
  }
  HeldAtSilentAddress(const HeldAtSilentAddress&) = delete;
  HeldAtSilentAddress& operator=(const HeldAtSilentAddress&) = delete;
  bool all_held(std::chrono::seconds limit = std::chrono::seconds(120)) { return held_.all_held(limit); }
  bool still_held() { return held_.still_held(); }
  std::size_t taken() { return held_.taken(); }

 private:
  SilentListener silent_;
  HeldRequests held_;
};

// The endpoint test of the address at `url` (POST /api/models/test) with
// a body of 1 MB (nested_body).
inline std::string model_test_body(const std::string& url) {
  return nested_body(R"("baseUrl":")" + url + R"(","key":"k",)");
}

// `count` clients each sending POST /api/models/test (model_test_body)
// for an address that never answers: each waits on it for the route's
// 30 s.
class HeldModelTests : public HeldAtSilentAddress {
 public:
  HeldModelTests(std::uint16_t port, const std::string& token, int count, bool again = false)
      : HeldAtSilentAddress(port, token, count, "/api/models/test", model_test_body, again) {}
};

// `count` clients each sending POST /api/attachments/held<i> a body of
// 1 MB (nested_body, a tree of about 32 MiB) with one small attachment,
// to a host started with the slow disk (slow_disk: LD_PRELOAD, with
// SLOW_DISK_HOLD naming `hold` and SLOW_DISK_LOG naming `log`): the disk
// holds each save's flush until let_go, and each request holds its body's
// room in the host's budget for trees until it is answered, so together
// they hold count times 32 MiB of it for as long as the test wants.
class HeldUploads {
 public:
  HeldUploads(std::uint16_t port, const std::string& token, int count, std::filesystem::path hold,
              std::filesystem::path log)
      : count_(count), hold_(std::move(hold)), log_(std::move(log)) {
    const std::string data = "an attachment the disk holds";
    // The attachment's temporary file, which the disk holds: .<digest>-held.bin.<pid>.<n>.tmp
    held_name_ = "." + sha256_hex(data).substr(0, 16) + "-held.bin";
    write_text(hold_, held_name_ + "*\n");
    const std::string body = nested_body(R"("attachments":[{"name":"held.bin","data":")" +
                                         base64_encode(as_bytes(data)) + R"("}],)");
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawConnection>(port));
      (void)clients_.back()->send(raw_post("/api/attachments/held" + std::to_string(i), token, body));
    }
  }
  ~HeldUploads() { let_go(); }
  HeldUploads(const HeldUploads&) = delete;
  HeldUploads& operator=(const HeldUploads&) = delete;
  // Whether every client's save is held by the disk, within `limit`.
  bool all_held(std::chrono::seconds limit = std::chrono::seconds(120)) {
    return poll_until(
        [&] {
          std::size_t n = 0;
          const std::string text = std::filesystem::exists(log_) ? read_text(log_) : std::string();
          for (std::size_t at = text.find("held " + held_name_); at != std::string::npos;
               at = text.find("held " + held_name_, at + 1))
            ++n;
          return n >= static_cast<std::size_t>(count_);
        },
        limit);
  }
  // Whether each is held still, none answered yet.
  bool still_held() {
    for (auto& c : clients_)
      if (c->wait_readable(0)) return false;
    return true;
  }
  // The disk takes the saves.
  void let_go() {
    std::error_code ec;
    std::filesystem::remove(hold_, ec);
  }
  // The clients' answers (their statuses) once the disk let go.
  std::vector<int> answers() {
    std::vector<int> out;
    for (auto& c : clients_) {
      auto a = c->wait_readable(120000) ? c->read_answer() : std::nullopt;
      out.push_back(a ? a->status : 0);
    }
    return out;
  }

 private:
  int count_;
  std::filesystem::path hold_;
  std::filesystem::path log_;
  std::string held_name_;
  std::vector<std::unique_ptr<RawConnection>> clients_;
};

}  // namespace ax::test
