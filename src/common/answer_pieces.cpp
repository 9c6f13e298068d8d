#include "common/answer_pieces.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace ax {

namespace {

class FileAnswerPieces final : public AnswerPieces {
 public:
  explicit FileAnswerPieces(FilePieces parts) : p_(std::move(parts)) {}

  std::optional<std::uint64_t> length() const override {
    const std::uint64_t body = p_.base64 ? (p_.length + 2) / 3 * 4 : p_.length;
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
  // On the pool: the next piece of the file appended to `out`. Pieces in
  // base64 take whole groups of three bytes, so only the last is padded.
  Status read_piece(std::string& out) {
    const std::size_t most = p_.base64 ? kAnswerPieceBytes / 4 * 3 : kAnswerPieceBytes;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p_.length - read_, most));
    std::string& into = p_.base64 ? scratch_ : out;
    const std::size_t at = p_.base64 ? 0 : into.size();
    into.resize(at + want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(p_.fd.get(), into.data() + at + got, want - got,
                                static_cast<off_t>(p_.offset + read_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read_failed", fmt::format("The file could not be read: {}", std::strerror(errno)));
      if (n == 0) return fail("read_failed", "The file ended before all of it was sent.");
      got += static_cast<std::size_t>(n);
    }
    if (p_.base64) out += base64_encode(as_bytes(scratch_));
    read_ += want;
    return {};
  }

  FilePieces p_;
  std::uint64_t read_ = 0;  // bytes of the file read so far
  std::string scratch_;     // the file's bytes of a piece in base64
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<AnswerPieces> file_answer_pieces(FilePieces parts) {
  return std::make_shared<FileAnswerPieces>(std::move(parts));
}

std::shared_ptr<AnswerPieces> json_with_file_pieces(const Json& head, std::string_view member, UniqueFd fd,
                                                    std::uint64_t length) {
  FilePieces parts;
  parts.fd = std::move(fd);
  parts.length = length;
  parts.base64 = true;
  parts.before = dump_compact(head);
  parts.before.pop_back();  // the closing brace
  if (!head.empty()) parts.before += ',';
  parts.before += dump_compact(Json(std::string(member))) + ":\"";
  parts.after = "\"}";
  return file_answer_pieces(std::move(parts));
}

}  // namespace ax
