/*
 * Takes the files sent with a message from base64 JSON to private files under attachments/<owner>/
 * and finds them again by digest. decode_message_attachments checks, cleans and deduplicates them
 * in memory; save_message_attachments writes them and returns the message content with a line for
 * each stored path. split_attachment_lines takes those lines off again, and open_saved_attachment
 * hands out a stored file once its contents match. The link between writing and reading is the
 * file name, "<first 16 digest digits>-<safe name>", and the two line prefixes; a change to either
 * must be made on both sides.
 */
#include "attachments/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/folder_below.hpp"
#include "common/folder_open.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Counted in characters of the encoded text, so that an overlong upload is refused before it is
// decoded.
constexpr std::uint64_t kMaxBase64Chars = 27'962'031;
constexpr std::size_t kMaxNameUnits = 120;
// A stored file is "<16 hex>-<safe name>" and its temp file adds a suffix of
// about 25 bytes: 200 bytes of safe name stay well inside the 255-byte limit
// on one name that Linux file systems keep.
constexpr std::size_t kMaxStoredNameBytes = 200;
// The dot counts too: ".jpeg" is 5 bytes. A longer ending is treated as part of the name and may
// be cut off.
constexpr std::size_t kMaxKeptExtensionBytes = 16;
// These prefixes are written by save_message_attachments and recognised by split_attachment_lines.
// Lines in messages already saved are no longer recognised if the wording changes.
constexpr std::string_view kImageLine = "- attached image: ";
constexpr std::string_view kFileLine = "- attached file: ";

// Checks the alphabet and at most two "=" at the end, not that the length is a multiple of four.
// Empty text passes, so an empty file can be attached. Line breaks are refused.
const RE2& base64_pattern() {
  static const RE2 re(R"(^[A-Za-z0-9+/]*={0,2}$)");
  return re;
}
// Takes what follows the last dot, if it is only ASCII letters and digits up to the end:
// "a.tar.gz" gives "gz", and "notes." gives no match.
const RE2& extension_pattern() {
  static const RE2 re(R"(\.([A-Za-z0-9]+)$)");
  return re;
}
// With neither dots nor slashes allowed, an owner is one plain folder name and can never be ".."
// or a path.
const RE2& owner_pattern() {
  static const RE2 re(R"(^[A-Za-z0-9_-]{1,80}$)");
  return re;
}
// Knows lower case only, so the caller lowers the text first. A type with parameters, such as
// "text/plain; charset=utf-8", does not match.
const RE2& mime_pattern() {
  static const RE2 re(R"(^[a-z0-9.+-]+/[a-z0-9.+-]+$)");
  return re;
}
// At least 16 digits, because open_saved_attachment takes the first 16 for the file name's prefix.
const RE2& digest_pattern() {
  static const RE2 re(R"(^[0-9a-f]{16,64}$)");
  return re;
}

std::unexpected<ApiError> bad_attachments(std::string message) {
  return api_error(400, "bad_attachments", std::move(message));
}

// A path may hold bytes that are not UTF-8; they are replaced here, as the text goes into JSON.
std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

// Anything else, SVG or a larger picture included, is mentioned only by its path in the message.
bool is_inline_image(const Attachment& a) {
  return (a.type == "image/png" || a.type == "image/jpeg" || a.type == "image/gif" || a.type == "image/webp") &&
         a.size <= kInlineImageMaxBytes;
}

// Stops one past the limit, which is enough to know that it was passed: with limit 3, a text of 10
// characters gives 4. The time is thus bounded by the limit and not by the text.
std::size_t scalar_count_over(std::string_view text, std::uint64_t limit) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size() && n <= limit;) {
    next_scalar(text, pos);
    ++n;
  }
  return n;
}

}  // namespace

// Turns whatever the sender gave into a bare display name that is never empty. A value that is not
// a string is used as its JSON text, so 5 becomes "5"; a missing or null one becomes "file".
std::string clean_attachment_name(const Json* value) {
  std::string text;
  if (value != nullptr && !value->is_null()) text = value->is_string() ? value->get<std::string>() : dump_compact(*value);
  // Both kinds of slash end a folder part, whatever system the name comes from: "C:\docs\a.txt"
  // becomes "a.txt".
  if (auto cut = text.find_last_of("/\\"); cut != std::string::npos) text.erase(0, cut + 1);
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) kept += c;
  std::string out(trim_unicode(kept));
  if (out == "." || out == "..") out.clear();
  if (out.empty()) out = "file";
  return std::string(cut_utf16(out, kMaxNameUnits));
}

// The sender's type wins if it has the form of one; otherwise the extension decides, and an
// unknown one gives application/octet-stream. The type is never checked against the contents.
std::string attachment_mime_type(std::string_view name, const Json* type) {
  if (type != nullptr && type->is_string()) {
    std::string given = to_lower_unicode(trim_unicode(type->get_ref<const std::string&>()));
    if (regex_search(mime_pattern(), given)) return given;
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},    {"png", "image/png"},       {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},     {"svg", "image/svg+xml"},   {"pdf", "application/pdf"},
      {"txt", "text/plain"},      {"csv", "text/csv"},        {"xml", "application/xml"}, {"zip", "application/zip"},
      {"json", "application/json"}, {"html", "text/html"},
  };
  auto groups = regex_find(extension_pattern(), name);
  if (!groups) return "application/octet-stream";
  // The table is in lower case, so "PHOTO.JPG" is looked up as "jpg" and gives image/jpeg.
  std::string ext = to_lower_ascii((*groups)[1]);
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

// Rounds to the nearest whole number of 1048576 bytes: 1572864 bytes are 1.5 and give "2 MB",
// while 400000 bytes give "0 MB". It is meant for messages, not for comparing sizes.
std::string format_megabytes(std::uint64_t bytes) {
  return fmt::format("{} MB", static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1048576.0)));
}

// Keeps letters and digits of any script and "-", "." and "_"; each run of other characters
// becomes one "_". "my  photo (1).png" becomes "my_photo_1_.png". No slash survives, so the result
// is a single path component.
std::string safe_attachment_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_scalar(name, pos);
    const auto category = u_charType(static_cast<UChar32>(c));
    const bool keep = c == '-' || c == '.' || c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                      category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    if (keep) {
      append_utf8(out, c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  if (out.size() <= kMaxStoredNameBytes) return out;
  // Cut by bytes at a character boundary, keeping a short extension so the
  // stored file still says what it is.
  std::string_view extension;
  // A dot at the very start begins no extension, so a name like ".profile" is cut like any other
  // text.
  if (auto dot = out.rfind('.'); dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes)
    extension = std::string_view(out).substr(dot);
  // Room for the extension is set aside first. A 300-byte name ending in ".jpeg" keeps at most 195
  // bytes of its stem, and with the 5 of the extension it is within 200.
  std::string kept(cut_utf8_bytes(std::string_view(out).substr(0, out.size() - extension.size()),
                                   kMaxStoredNameBytes - extension.size()));
  kept += extension;
  return kept;
}

bool is_attachment_owner(std::string_view owner) { return regex_search(owner_pattern(), owner); }

// Only checks the owner and builds the path; nothing is created or opened. The functions here that
// reach the disk go through this check first.
AttachmentResult<fs::path> attachment_folder(const fs::path& data_dir, std::string_view owner) {
  if (!is_attachment_owner(owner)) return api_error(400, "bad_session", "Not a session.");
  return data_dir / "attachments" / std::string(owner);
}

// An "attachTo" that is missing or no valid owner is not an error: the files go to the shared
// folder "loose", a name that is itself a valid owner.
std::string attachment_folder_name(const Json& body) {
  if (const Json* to = json_member(body, "attachTo"); to != nullptr && to->is_string()) {
    const auto& text = to->get_ref<const std::string&>();
    if (is_attachment_owner(text)) return text;
  }
  return "loose";
}

// The first file that fails refuses the whole message, so the result is either complete or an
// error. No value or null means no attachments. Nothing is written to disk here.
AttachmentResult<std::vector<Attachment>> decode_message_attachments(const Json* value, std::size_t max_files,
                                                                     std::uint64_t max_total) {
  std::vector<Attachment> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return bad_attachments("The attachments could not be read.");
  // Counted before duplicates are dropped, and before anything is decoded.
  if (value->size() > max_files)
    return api_error(413, "too_many_files", fmt::format("At most {} files a message.", max_files));
  std::uint64_t total = 0;
  for (const Json& element : *value) {
    // An element that is no object gets the name "file" and no data, and so ends in the "could not
    // be read" answer below.
    const Json* name_value = element.is_object() ? json_member(element, "name") : nullptr;
    std::string name = clean_attachment_name(name_value);
    const Json* data = element.is_object() ? json_member(element, "data") : nullptr;
    if (data == nullptr || !data->is_string()) return bad_attachments(fmt::format("{} could not be read.", name));
    const std::string& text = data->get_ref<const std::string&>();
    const std::string too_large =
        fmt::format("{} is larger than {}.", name, format_megabytes(kFileMaxBytes));
    // A text has at least as many bytes as characters, so the cheap byte test settles the usual
    // case, and only a text over it is counted.
    if (text.size() > kMaxBase64Chars && scalar_count_over(text, kMaxBase64Chars) > kMaxBase64Chars)
      return api_error(413, "file_too_large", too_large);
    if (!regex_search(base64_pattern(), text)) return bad_attachments(fmt::format("{} could not be read.", name));
    Bytes bytes = decode_base64_lenient(text).value_or(Bytes{});
    if (bytes.size() > kFileMaxBytes) return api_error(413, "file_too_large", too_large);
    // The digest comes before the total, so a file sent twice counts once. The first copy stays
    // with its name; a later one is dropped even under another name.
    std::string sha = sha256_hex(as_text(bytes));
    bool seen = false;
    for (const Attachment& kept : out) seen = seen || kept.sha == sha;
    if (seen) continue;
    // Each file has passed its own limit by now; this one is for the message as a whole. A total
    // of exactly max_total is still accepted.
    total += bytes.size();
    if (total > max_total)
      return api_error(413, "attachments_too_large",
                       fmt::format("One message carries at most {} of files.", format_megabytes(max_total)));
    Attachment a;
    a.sha = std::move(sha);
    // The type is worked out from the name, and the size below from the bytes, so both must be
    // read before name and bytes are moved into the attachment.
    a.type = attachment_mime_type(name, element.is_object() ? json_member(element, "type") : nullptr);
    a.name = std::move(name);
    a.size = bytes.size();
    a.data = std::move(bytes);
    out.push_back(std::move(a));
  }
  return out;
}

// Without attachments the content is the plain text as a JSON string. Otherwise it is an array: a
// block for each inline image, then one text block with the message and the path lines. Files
// written before a failure stay in the folder.
AttachmentResult<Json> save_message_attachments(const fs::path& data_dir, std::string_view owner,
                                                std::string_view text, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return Json(std::string(text));
  // The path is used for the lines in the message, while the files are written through the opened
  // folder below.
  auto named = attachment_folder(data_dir, owner);
  if (!named) return std::unexpected(named.error());
  // The owner's folder is opened through no link from the data folder on,
  // as the reads open it: a link in place of attachments/ or of the
  // owner's folder never leads the files out of the data folder.
  if (auto made = make_private_dirs(data_dir); !made) return api_error(500, "attach_failed", made.error().message);
  auto folder = open_folder_below(data_dir, fs::path("attachments") / std::string(owner), true, LinkPlace::data_folder);
  if (!folder) return api_error(500, "attach_failed", folder.error().message);
  Json blocks = Json::array();
  std::vector<std::string> image_lines, file_lines;
  for (const Attachment& a : attachments) {
    const Json name_value(a.name);
    // A digest starting "0123456789abcdef" and the name "my photo.png" give
    // "0123456789abcdef-my_photo.png". The same contents under the same name thus land on the same
    // file.
    const std::string file = a.sha.substr(0, 16) + "-" + safe_attachment_name(clean_attachment_name(&name_value));
    const fs::path path = *named / file;
    // A link in the file's place is replaced, never taken for the file.
    struct stat st {};
    // A regular file of the same size under this name counts as already saved. One cut short by an
    // earlier failure has another size and is written again.
    const bool present = ::fstatat(folder->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uint64_t>(st.st_size) == a.size;
    if (!present) {
      if (auto written = write_file_below(*folder, file, as_text(a.data), 0600); !written)
        return api_error(500, "attach_failed", written.error().message);
    }
    if (is_inline_image(a)) {
      Json block = Json::object();
      block["type"] = "image";
      Json source = Json::object();
      source["type"] = "base64";
      source["media_type"] = a.type;
      source["data"] = base64_encode(a.data);
      block["source"] = std::move(source);
      blocks.push_back(std::move(block));
      image_lines.push_back(std::string(kImageLine) + path_text(path));
    } else {
      file_lines.push_back(std::string(kFileLine) + path_text(path));
    }
  }
  std::string lines;
  // Image lines come before file lines, whatever the order of the attachments: a.txt followed by
  // b.png gives the line for b.png first.
  for (const auto* group : {&image_lines, &file_lines}) {
    for (const auto& line : *group) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
  }
  std::string body(text);
  // The blank line sets the path lines apart from the message; without any text, the lines stand
  // alone.
  if (!body.empty()) body += "\n\n";
  body += lines;
  Json text_block = Json::object();
  text_block["type"] = "text";
  text_block["text"] = std::move(body);
  blocks.push_back(std::move(text_block));
  return blocks;
}

// Reads the path lines back off the end of a message. Only an unbroken run at the very end counts,
// so a similar line in the middle of the text stays text.
AttachmentLines split_attachment_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text ending in a line break gives an empty last line. That line matches no prefix, so such a
  // text is returned whole, without attachments.
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  AttachmentLines out;
  std::size_t first = lines.size();
  while (first > 0) {
    std::string_view line = lines[first - 1];
    if (line.starts_with(kImageLine)) {
      // The walk goes from the last line upwards, so each path is put in front to keep the order
      // of the text.
      out.images.insert(out.images.begin(), std::string(trim_unicode(line.substr(kImageLine.size()))));
    } else if (line.starts_with(kFileLine)) {
      out.files.insert(out.files.begin(), std::string(trim_unicode(line.substr(kFileLine.size()))));
    } else {
      break;
    }
    --first;
  }
  // With no path lines found, the text is returned unchanged, its trailing white space included.
  if (first == lines.size()) {
    out.text = std::string(text);
    return out;
  }
  std::string before;
  for (std::size_t i = 0; i < first; ++i) {
    if (i > 0) before += '\n';
    before += lines[i];
  }
  // Takes away the blank line that was put before the path lines. "Look\n\n- attached image:
  // /a.png" leaves "Look\n" here and gives "Look"; white space the message itself ended in goes
  // too.
  out.text = std::string(trim_unicode_end(before));
  return out;
}

// Builds the members that decode_message_attachments and attachment_folder_name read, so the
// receiver can take the files in under the same owner. Without attachments the object is empty and
// has no "attachTo" either.
Json encode_attachments_for_forwarding(std::string_view owner, const std::vector<Attachment>& attachments) {
  Json out = Json::object();
  if (attachments.empty()) return out;
  Json list = Json::array();
  for (const Attachment& a : attachments) {
    Json item = Json::object();
    item["name"] = a.name;
    item["type"] = a.type;
    item["data"] = base64_encode(a.data);
    list.push_back(std::move(item));
  }
  out["attachments"] = std::move(list);
  out["attachTo"] = std::string(owner);
  return out;
}

// A malformed digest, a bad owner, a missing folder and no matching file all give nullopt, so the
// caller cannot tell them apart.
std::optional<SavedAttachment> open_saved_attachment(const fs::path& data_dir, std::string_view owner,
                                                     std::string_view digest) {
  if (!regex_search(digest_pattern(), digest)) return std::nullopt;
  auto folder = attachment_folder(data_dir, owner);
  if (!folder) return std::nullopt;
  const std::string prefix = std::string(digest.substr(0, 16)) + "-";
  std::error_code ec;
  fs::directory_iterator it(*folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = decode_utf8_lossy(it->path().filename().native());
    // A cheap filter by name; only files that pass it are opened and hashed.
    if (!name.starts_with(prefix)) continue;
    // Another file may share the first 16 digits (a different upload, or a
    // half-written file an earlier build named so); only the contents decide.
    // Only a regular file of this folder counts: a link (out of the folder
    // or not) or a named pipe someone put here is passed over, and so is
    // everything through a link in place of attachments/. The contents are
    // checked on the open file, which is the one then sent.
    const fs::path relative = fs::path("attachments") / std::string(owner) / it->path().filename();
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a named pipe, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The type is then checked on the
    // open descriptor.
    auto file = open_in_folder(data_dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto contents = sha256_open_file(file->get(), data_dir / relative);
    // All digits given must match: 16 digits check no more than the prefix, while 64 check the
    // full digest.
    if (!contents || !contents->hex.starts_with(digest)) continue;
    // The head carries the safe name, not the one the sender gave, which is not stored. The type
    // is therefore guessed from the extension alone.
    const std::string safe = name.substr(prefix.size());
    SavedAttachment out;
    out.head["name"] = safe;
    out.head["mime"] = attachment_mime_type(safe, nullptr);
    out.head["size"] = static_cast<std::uint64_t>(st.st_size);
    out.identity = file_identity(st);
    // The descriptor passes to the caller, still open, so a file renamed or replaced in the folder
    // afterwards does not change what is sent.
    out.file = std::move(*file);
    return out;
  }
  return std::nullopt;
}

// An invalid owner removes nothing, so a bad value can never name a folder outside attachments/.
// The outcome of the removal is not reported.
void remove_attachment_folder(const fs::path& data_dir, std::string_view owner) {
  auto folder = attachment_folder(data_dir, owner);
  if (!folder) return;
  (void)remove_all_below(*folder);
}

}  // namespace ax
