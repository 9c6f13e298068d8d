/*
 * Cuts log and journal text into lines, masks credentials in them and drops the noise.
 * tail_host_log reads the end of the file and passes it to recent_log_lines; journal_lines does
 * the like for the service manager's output, and both mask through redact_tokens_in_text. That
 * function combines fixed patterns with a shared set of exact values, which keep_out_of_logs and
 * let_into_logs change under a lock.
 */
#include "service/host_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <shared_mutex>

#include <re2/re2.h>

#include "common/text.hpp"

namespace ax {

namespace {

// In the four masking patterns group 1 is the part that is put back, so a new one needs the same
// shape. The two noise patterns are anchored at the line's start and expect trimmed lines.
struct Patterns {
  RE2 query{R"((?i)([?&](?:t|token|key)=)[^\s&#"']+)"};
  RE2 bearer{R"((?i)(Bearer\s+)[^\s"']+)"};
  RE2 keyvar{R"(\b((?:ANTHROPIC_API_KEY|ANTHROPIC_AUTH_TOKEN)=)[^\s"']+)"};
  // An escaped quote does not end the value: "access_token": "ab\"cd" is masked whole. The closing
  // quote is consumed, so the replacement adds it again.
  RE2 json_member{R"re((?i)("[A-Za-z0-9_-]*(?:token|secret|password|key)"\s*:\s*")(?:[^"\\]|\\.)*")re"};
  RE2 host_noise{R"(^(PELORCAST_(READY|LAN|INSECURE_LAN) |WARNING: PELORCAST_INSECURE_LAN=1 |nohup: |Node\.js v\d|at ))"};
  RE2 journal_noise{
      R"(^(Failed to (bind private socket|resolve symlink|open "/run)|-- (No entries|Journal begins|Logs begin|Boot )|Hint: ))"};
};

const Patterns& patterns() {
  // Never freed, so it can still be used while other statics are destroyed at exit.
  static const Patterns* p = new Patterns;
  return *p;
}

constexpr std::size_t kWindow = 16384;

}  // namespace

// The views point into `text`, which must outlive them. "a\n" gives "a" and an empty line, and
// empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {

// The minimum also keeps empty values out of the set; mask_kept_values would find one at every
// position and never finish.
constexpr std::size_t kShortestKeptValue = 16;

struct KeptValues {
  std::shared_mutex mu;
  std::multiset<std::string> values;  // a value may be kept by two owners
};

KeptValues& kept_values() {
  static KeptValues* kept = new KeptValues;
  return *kept;
}

void mask_kept_values(std::string& text) {
  KeptValues& kept = kept_values();
  std::shared_lock lock(kept.mu);
  for (const std::string& value : kept.values) {
    // "…" takes three bytes in UTF-8, so the search goes on right behind the mark.
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + 3))
      text.replace(at, value.size(), "\u2026");
  }
}

}  // namespace

void keep_out_of_logs(std::string value) {
  if (value.size() < kShortestKeptValue) return;
  KeptValues& kept = kept_values();
  std::unique_lock lock(kept.mu);
  kept.values.insert(std::move(value));
}

void let_into_logs(const std::string& value) {
  KeptValues& kept = kept_values();
  std::unique_lock lock(kept.mu);
  // Erasing by iterator removes one copy; erasing by value would remove them all and unmask the
  // value for its other owner.
  if (auto it = kept.values.find(value); it != kept.values.end()) kept.values.erase(it);
}

std::string redact_tokens_in_text(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  mask_kept_values(out);
  // A "…" already in a value's place is replaced by "…" again, so masking a line twice does no
  // harm.
  RE2::GlobalReplace(&out, p.query, "\\1\u2026");
  RE2::GlobalReplace(&out, p.bearer, "\\1\u2026");
  RE2::GlobalReplace(&out, p.keyvar, "\\1\u2026");
  RE2::GlobalReplace(&out, p.json_member, "\\1\u2026\"");
  return out;
}

std::vector<std::string> recent_log_lines(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t first = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with("--- ")) {
      first = i + 1;
      break;
    }
  }
  std::vector<std::string> kept;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string line = redact_tokens_in_text(trim_unicode(lines[i]));
    if (line.empty() || RE2::PartialMatch(line, patterns().host_noise)) continue;
    kept.push_back(std::move(line));
  }
  // Cut after the noise is gone, so noise lines do not use up the five places.
  if (kept.size() > 5) kept.erase(kept.begin(), kept.end() - 5);
  return kept;
}

std::vector<std::string> journal_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : split_lines(text)) {
    std::string line = redact_tokens_in_text(trim_unicode(raw));
    if (line.empty() || RE2::PartialMatch(line, patterns().journal_noise)) continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> tail_host_log(const std::filesystem::path& path, std::optional<std::uint64_t> since_ms) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (since_ms) {
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (mtime < 0) mtime = 0;
    // With since_ms 10000 a log last written at 8000 still counts. The signed arithmetic matters
    // for values below 2000, which would wrap around if unsigned.
    if (static_cast<std::int64_t>(mtime) < static_cast<std::int64_t>(*since_ms) - 2000) return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t size = static_cast<std::size_t>(st.st_size);
  std::size_t n = std::min(size, kWindow);
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A log of 20000 bytes is read from offset 3616. pread may return less than asked, hence the
    // loop, and 0 means the log shrank after the stat.
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(size - n + got));
    if (r < 0) {
      ::close(fd);
      return {};
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  std::string text = decode_utf8_lossy(buf);
  // A window that starts inside the file probably starts inside a line. That line is dropped,
  // since it could show a token whose name, which the patterns need, lies before the window.
  if (size > kWindow) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return recent_log_lines(text);
}

}  // namespace ax
