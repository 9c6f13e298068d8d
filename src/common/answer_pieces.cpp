#include "common/answer_pieces.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/heap_trim.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/spill_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::string_view kChanged = "The file changed while it was sent.";

class FileAnswerPieces final : public AnswerPieces {
 public:
  explicit FileAnswerPieces(FilePieces parts) : p_(std::move(parts)) {
    if (!p_.sha256_prefix.empty()) digest_ = std::make_unique<Sha256>();
  }

  std::optional<std::uint64_t> length() const override {
    if (p_.form == FileForm::json_text) return std::nullopt;
    const std::uint64_t body = p_.form == FileForm::base64 ? (p_.length + 2) / 3 * 4 : p_.length;
    return p_.before.size() + body + p_.after.size();
  }

  Task<Status> next(std::string& out) override {
    out.clear();
    if (done_) co_return Status{};
    if (!begun_) {
      begun_ = true;
      out = std::move(p_.before);
    }
    if (read_ < p_.length) {
      auto job = [this, &out] { return read_piece(out); };
      Status read = co_await run_blocking(std::move(job));
      if (!read) co_return read;
    }
    if (read_ == p_.length) {
      out += p_.after;
      done_ = true;
    }
    co_return Status{};
  }

 private:
  // The file's bytes a piece takes: in base64 whole groups of three, so
  // only the last is padded; as text few enough that their escapes (six
  // bytes for a control character) stay within a piece.
  std::size_t piece_bytes() const {
    switch (p_.form) {
      case FileForm::base64: return kAnswerPieceBytes / 4 * 3;
      case FileForm::json_text: return kAnswerPieceBytes / 6;
      case FileForm::bytes: break;
    }
    return kAnswerPieceBytes;
  }

  // On the pool: the next piece of the file appended to `out`.
  Status read_piece(std::string& out) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p_.length - read_, piece_bytes()));
    const bool raw = p_.form == FileForm::bytes;
    std::string& into = raw ? out : scratch_;
    const std::size_t at = raw ? into.size() : (p_.form == FileForm::base64 ? 0 : carried_);
    into.resize(at + want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(p_.fd.get(), into.data() + at + got, want - got,
                                static_cast<off_t>(p_.offset + read_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read_failed", fmt::format("The file could not be read: {}", std::strerror(errno)));
      if (n == 0 && p_.form == FileForm::json_text) {
        // A text ends where its file does.
        p_.length = read_ + got;
        p_.cut = false;
        break;
      }
      if (n == 0) return fail("read_failed", "The file ended before all of it was sent.");
      got += static_cast<std::size_t>(n);
    }
    if (digest_) digest_->update(std::string_view(into).substr(at, got));
    read_ += got;
    if (read_ == p_.length) {
      if (auto changed = check_version()) return std::unexpected(std::move(*changed));
    }
    if (p_.form == FileForm::base64) out += base64_encode(as_bytes(scratch_));
    if (p_.form == FileForm::json_text) add_text(at + got, out);
    return {};
  }

  // After the last bytes: whether they were all of the one version.
  std::optional<Error> check_version() {
    struct stat now {};
    if (::fstat(p_.fd.get(), &now) != 0)
      return Error{"read_failed", fmt::format("The file could not be read: {}", std::strerror(errno))};
    if (file_identity(now) != p_.identity) return Error{"file_changed", std::string(kChanged)};
    if (digest_ && !digest_->hex_digest().starts_with(p_.sha256_prefix))
      return Error{"file_changed", std::string(kChanged)};
    return std::nullopt;
  }

  // The text's first `size` bytes of scratch_ escaped into `out`; a
  // character they cut short waits for the next piece, or at the end is
  // left out (cut) or replaced (the file's own end).
  void add_text(std::size_t size, std::string& out) {
    scratch_.resize(size);
    const bool last = read_ == p_.length;
    carried_ = last && !p_.cut ? 0 : incomplete_utf8_tail(scratch_);
    append_json_escaped(out, std::string_view(scratch_).substr(0, size - carried_));
    if (last) carried_ = 0;
    scratch_.erase(0, size - carried_);
  }

  FilePieces p_;
  std::unique_ptr<Sha256> digest_;  // of the bytes read, when a prefix is wanted
  std::uint64_t read_ = 0;  // bytes of the file read so far
  std::string scratch_;     // the file's bytes of a piece in base64 or as text
  std::size_t carried_ = 0;  // bytes of a character a text's last piece cut short, first in scratch_
  bool begun_ = false;
  bool done_ = false;
};

class MadeAnswerPieces final : public AnswerPieces {
 public:
  explicit MadeAnswerPieces(PieceMaker make) : make_(std::move(make)) {}

  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  Task<Status> next(std::string& out) override {
    out.clear();
    // An empty piece ends the body for the writer: one the maker gave with
    // more to follow is passed over.
    while (!done_ && out.empty()) {
      auto job = [this, &out] {
        Result<bool> more = make_(out);
        // What the maker holds goes here, on the pool, not on the writer's
        // thread.
        if (!more || !*more) make_ = nullptr;
        return more;
      };
      Result<bool> more = co_await run_blocking(std::move(job));
      if (!more) co_return std::unexpected(std::move(more.error()));
      done_ = !*more;
    }
    co_return Status{};
  }

 private:
  PieceMaker make_;
  bool done_ = false;
};

// A body made whole on the blocking pool as soon as its first piece is
// asked for, ahead of the reader: the first kAheadPieces wait in memory,
// the rest in a spill file (all in memory when none can be made), and
// the maker, with what it was made from, goes once its last piece is made.
class MadeAheadPieces final : public AnswerPieces {
 public:
  explicit MadeAheadPieces(PieceMaker make) : make_(std::move(make)) {}
  ~MadeAheadPieces() override {
    // Never asked for (a HEAD's answer, a connection gone first): what it
    // holds goes on the pool too.
    if (make_) BlockingPool::shared().post([make = std::move(make_)]() mutable { make = nullptr; });
    // A large body's pieces go back to the system once they are freed.
    std::vector<std::string>().swap(ahead_);
    if (made_ > kAheadPieces * kAnswerPieceBytes) trim_heap_soon();
  }

  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  Task<Status> next(std::string& out) override {
    out.clear();
    if (make_) {
      auto job = [this] { make_all(); };
      co_await run_blocking(std::move(job));
    }
    if (given_ < ahead_.size()) {
      out = std::move(ahead_[given_++]);
      co_return Status{};
    }
    if (spilled_ && read_ < spilled_->size()) {
      auto job = [this, &out] { return spilled_->read(read_, kAnswerPieceBytes, out); };
      Status read = co_await run_blocking(std::move(job));
      read_ += out.size();
      co_return read;
    }
    if (failure_) co_return std::unexpected(*failure_);
    co_return Status{};
  }

 private:
  // On the pool, once.
  void make_all() {
    std::string piece;
    for (bool more = true; more && !failure_;) {
      piece.clear();
      Result<bool> next = make_(piece);
      if (!next) failure_ = next.error();
      more = next && *next;
      made_ += piece.size();
      if (!piece.empty()) keep(piece);
    }
    make_ = nullptr;
    // What the body was made from, freed here, goes back to the system.
    if (made_ > kAheadPieces * kAnswerPieceBytes) trim_heap_soon();
  }

  void keep(std::string& piece) {
    if (ahead_.size() < kAheadPieces || (!spilled_ && !open_spill())) {
      piece.shrink_to_fit();
      ahead_.push_back(std::move(piece));
      return;
    }
    if (Status wrote = spilled_->append(piece); !wrote) failure_ = wrote.error();
  }

  bool open_spill() {
    if (spill_failed_) return false;
    Result<SpillFile> made = SpillFile::open("an answer made ahead of its reader");
    if (made) spilled_.emplace(std::move(*made));
    else log_once("answer-spill", made.error().message);
    spill_failed_ = !made;
    return bool(made);
  }

  PieceMaker make_;
  std::vector<std::string> ahead_;
  std::size_t given_ = 0;
  std::uint64_t made_ = 0;  // once made: the body's length
  std::optional<SpillFile> spilled_;
  std::uint64_t read_ = 0;
  bool spill_failed_ = false;
  std::optional<Error> failure_;
};

// The object's text around its array, and the items between.
struct ItemsMaker {
  std::string before;
  JsonItemMaker items;
  std::string after;
  bool begun = false;
  bool first = true;

  Result<bool> operator()(std::string& out) {
    if (!begun) {
      begun = true;
      out += before;
      before = std::string();
    }
    while (out.size() < kAnswerPieceBytes) {
      const std::size_t mark = out.size();
      if (!first) out += ',';
      if (!items(out)) {
        out.resize(mark);
        out += after;
        return false;
      }
      first = false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<AnswerPieces> made_answer_pieces(PieceMaker make) {
  return std::make_shared<MadeAnswerPieces>(std::move(make));
}

std::shared_ptr<AnswerPieces> json_with_items_pieces(const Json& head, std::string_view member, JsonItemMaker items,
                                                     const Json& tail) {
  ItemsMaker maker;
  maker.before = dump_compact(head);
  maker.before.pop_back();  // the closing brace
  if (!head.empty()) maker.before += ',';
  maker.before += dump_compact(Json(std::string(member))) + ":[";
  maker.items = std::move(items);
  const std::string rest = dump_compact(tail);
  maker.after = tail.empty() ? std::string("]}") : "]," + rest.substr(1);
  return std::make_shared<MadeAheadPieces>(std::move(maker));
}

FileIdentity file_identity(const struct ::stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::shared_ptr<AnswerPieces> file_answer_pieces(FilePieces parts) {
  return std::make_shared<FileAnswerPieces>(std::move(parts));
}

std::shared_ptr<AnswerPieces> json_with_file_pieces(const Json& head, std::string_view member, UniqueFd fd,
                                                    FileMember file) {
  FilePieces parts;
  parts.fd = std::move(fd);
  parts.identity = file.identity;
  parts.length = file.length;
  parts.form = file.form;
  parts.cut = file.cut;
  parts.sha256_prefix = std::move(file.sha256_prefix);
  parts.before = dump_compact(head);
  parts.before.pop_back();  // the closing brace
  if (!head.empty()) parts.before += ',';
  parts.before += dump_compact(Json(std::string(member))) + ":\"";
  parts.after = "\"}";
  return file_answer_pieces(std::move(parts));
}

}  // namespace ax
