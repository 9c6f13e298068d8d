/*
 * Stores page bodies in the cache, looks them up and forgets them by token, and checks the entry
 * and byte counts after each step. The first test runs a table of cases, each on a cache of its
 * own, so the counts can be compared exactly. The second shares one cache among six threads that
 * store, read and forget at once. They report through atomic flags, which are judged only after
 * the threads have joined.
 */
#include "server/page_frame_cache.hpp"

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "server/api_dispatch.hpp"
#include "server/shared_state.hpp"

namespace ax {
namespace {

// A failed store still adds an entry, the empty string, so tokens[i] belongs to the i-th store.
// The fill letter wraps after 26, so bodies 0 and 26 are equal.
std::vector<std::string> store_all(PageFrameCache& cache, std::size_t count, std::size_t size) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) {
    auto token = store_page_frame(cache, std::string(size, static_cast<char>('a' + i % 26)));
    EXPECT_TRUE(token) << i;
    tokens.push_back(token.value_or(""));
  }
  return tokens;
}

// Counts the tokens that still find a body, so pushed-out and forgotten ones drop out of the sum.
std::size_t served(const PageFrameCache& cache, const std::vector<std::string>& tokens) {
  std::size_t n = 0;
  for (const auto& t : tokens) n += find_page_frame(cache, t) ? 1 : 0;
  return n;
}

TEST(PageFrameCache, TheLimitsAndTheTokens) {
  struct Case {
    std::string what;
    std::function<void(PageFrameCache&)> run;
  } cases[] = {
      {"a body of exactly the limit is kept, one byte more refused",
       [](PageFrameCache& c) {
         auto kept = store_page_frame(c, std::string(kPageFrameBodyLimit, 'x'));
         ASSERT_TRUE(kept);
         EXPECT_EQ(find_page_frame(c, *kept)->size(), kPageFrameBodyLimit);
         auto refused = store_page_frame(c, std::string(kPageFrameBodyLimit + 1, 'x'));
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().code, "too_large");
         EXPECT_EQ(refused.error().message, "That page is too big to show (over 5 MB).");
         // The refused body left no trace: one entry, and the bytes of the first body alone.
         EXPECT_EQ(c.size(), 1u);
         EXPECT_EQ(c.total_bytes(), kPageFrameBodyLimit);
       }},
      {"the 65th body pushes out the first",
       [](PageFrameCache& c) {
         // At 10 bytes each the byte limit is far off, so the entry count alone forces the
         // eviction. 64 bodies stay, hence 640 bytes.
         auto tokens = store_all(c, 65, 10);
         EXPECT_FALSE(find_page_frame(c, tokens[0]));
         EXPECT_EQ(served(c, std::vector<std::string>(tokens.begin() + 1, tokens.end())), 64u);
         EXPECT_EQ(c.total_bytes(), 640u);
       }},
      {"33 bodies of 5 MiB: the oldest goes, exactly 160 MiB stays",
       [](PageFrameCache& c) {
         // Here the bytes decide and not the count: 33 * 5 MiB is 165 MiB, and dropping one body
         // gives exactly 160 MiB. A total equal to the limit is therefore allowed.
         auto tokens = store_all(c, 33, 5u << 20);
         EXPECT_FALSE(find_page_frame(c, tokens[0]));
         EXPECT_EQ(served(c, tokens), 32u);
         EXPECT_EQ(c.total_bytes(), kPageFrameBytesLimit);
       }},
      {"the newest body always stays",
       [](PageFrameCache& c) {
         store_all(c, 40, kPageFrameBodyLimit);
         auto last = store_page_frame(c, std::string(kPageFrameBodyLimit, 'z'));
         ASSERT_TRUE(last);
         EXPECT_TRUE(find_page_frame(c, *last));
         EXPECT_LE(c.total_bytes(), kPageFrameBytesLimit);
       }},
      {"forgetting twice: true, then false; the others keep their order",
       [](PageFrameCache& c) {
         // 64 entries are just what fits, so nothing has been pushed out before tokens[1] is
         // forgotten.
         auto tokens = store_all(c, 64, 1);
         EXPECT_TRUE(forget_page_frame(c, tokens[1]));
         EXPECT_FALSE(forget_page_frame(c, tokens[1]));
         EXPECT_FALSE(find_page_frame(c, tokens[1]));
         EXPECT_EQ(c.total_bytes(), 63u);
         // Two more: the 65th entry is the first that goes, not the others.
         store_all(c, 2, 1);
         // Forgetting left 63 entries. The first new body fills the gap, the second makes 65, so
         // one entry goes: the oldest, tokens[0]. tokens[2] would be lost too if forgetting had
         // upset the order.
         EXPECT_FALSE(find_page_frame(c, tokens[0]));
         EXPECT_TRUE(find_page_frame(c, tokens[2]));
         EXPECT_EQ(c.size(), 64u);
       }},
      {"a body being served survives its eviction",
       [](PageFrameCache& c) {
         auto token = store_page_frame(c, std::string(kPageFrameBodyLimit, 's'));
         ASSERT_TRUE(token);
         // This handle has to keep the bytes alive by itself once the cache has dropped its entry.
         PageFrameBody serving = find_page_frame(c, *token);
         // 63 small bodies fill the cache up to 64 entries, and the last one pushes out the big
         // body.
         store_all(c, 64, 1);
         EXPECT_FALSE(find_page_frame(c, *token));
         ASSERT_TRUE(serving);
         EXPECT_EQ(*serving, std::string(kPageFrameBodyLimit, 's'));
         // Bytes held only by a reader no longer count: what remains is 64 bodies of one byte.
         EXPECT_EQ(c.total_bytes(), 64u);
       }},
      {"a token is 43 base64url characters and fits the delete route, 15 do not",
       [](PageFrameCache& c) {
         auto token = store_page_frame(c, "<p>hi</p>");
         ASSERT_TRUE(token);
         // 32 bytes make 43 characters in base64url without padding: 256 bits at 6 a character,
         // rounded up.
         EXPECT_EQ(token->size(), 43u);
         EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
                   std::string::npos)
             << *token;
         test::FakeHost host;
         auto match = match_api_route("DELETE", "/api/page-frames/" + *token, host);
         EXPECT_EQ(match.family, ApiFamily::page_frames);
         EXPECT_EQ(match.captures, std::vector<std::string>{*token});
         EXPECT_NE(match_api_route("DELETE", "/api/page-frames/" + token->substr(0, 15), host).family,
                   ApiFamily::page_frames);
         // The same body stored again gets another token, so forgetting one copy cannot take away
         // the other.
         EXPECT_NE(*store_page_frame(c, "<p>hi</p>"), *token);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed ASSERT leaves only the case's own lambda, so the later cases still run, each on an
    // empty cache.
    PageFrameCache cache;
    c.run(cache);
  }
}

TEST(PageFrameCache, StoringServingAndForgettingAtOnceStaysBounded) {
  // The host's one cache, as the routes and the frame road reach it.
  SharedState state(StartSettings{}, "token");
  PageFrameCache& cache = state.page_frames;
  std::atomic<bool> over{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      // A fixed seed for each task repeats its choices on every run. Starting at 1 matters: this
      // engine treats seed 0 as 1, so two tasks would share a sequence.
      std::minstd_rand pick(static_cast<unsigned>(t + 1));
      std::vector<std::string> mine;
      for (int i = 0; i < 150; ++i) {
        // About half the bodies have the full size, to reach the byte limit quickly. The others
        // have 1 byte to 1 MiB, never 0, because front() below needs a byte.
        std::size_t size = (pick() % 2 == 0) ? kPageFrameBodyLimit : 1 + pick() % (1u << 20);
        // One letter fills the whole body, so any other letter found in it later means damage.
        // Task 1 starts at 'h', as 7 % 26 is 7.
        char fill = static_cast<char>('a' + (t * 7 + i) % 26);
        auto token = store_page_frame(cache, std::string(size, fill));
        if (!token) continue;
        // Tokens stay in this list after their bodies are evicted or forgotten, so the lookups and
        // removals below may miss.
        mine.push_back(*token);
        // While other tasks are storing, one body above the limit is tolerated. The strict limit
        // is checked after the join.
        if (cache.total_bytes() > kPageFrameBytesLimit + kPageFrameBodyLimit) over = true;
        // Serve one of this task's bodies while the others store: it must
        // stay whole even when it is evicted meanwhile.
        const std::string& held_token = mine[pick() % mine.size()];
        if (PageFrameBody body = find_page_frame(cache, held_token)) {
          const char first = body->front();
          std::this_thread::yield();
          if (body->find_first_not_of(first) != std::string::npos) torn = true;
        }
        if (i % 5 == 0) forget_page_frame(cache, mine[pick() % mine.size()]);
      }
    });
  }
  // The threads use the cache, the flags and the state by reference, so they must end before those
  // are read or destroyed.
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(over);
  EXPECT_FALSE(torn);
  EXPECT_LE(cache.total_bytes(), kPageFrameBytesLimit);
  EXPECT_LE(cache.size(), kPageFrameEntryLimit);
}

}  // namespace
}  // namespace ax
