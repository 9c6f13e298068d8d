/*
 * Checks the path a message's files take: base64 JSON is decoded into records, records are saved
 * as files and turned into message content, and saved files are found again by digest. The helpers
 * build the JSON entries and flatten a result into one comparable line. A stored name is the first
 * 16 hex digits of the contents' SHA-256, a dash and the name made fit for a file, and the save
 * and lookup tests build their expected paths from that. Tests that write to disk each use their
 * own temporary folder.
 */
#include "attachments/attachments.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "support/answer_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// A null type leaves the "type" key out altogether, so decoding has to work the type out from the
// name.
Json file(Json name, std::string_view bytes, Json type = nullptr) {
  Json f = Json::object();
  f["name"] = std::move(name);
  if (!type.is_null()) f["type"] = std::move(type);
  f["data"] = b64(bytes);
  return f;
}

// Joins status, code and message so that one string comparison checks all three. Success reads
// "ok", which lets a failed ASSERT print the result either way.
std::string error_of(const AttachmentResult<std::vector<Attachment>>& r) {
  if (r) return "ok";
  return std::to_string(r.error().status) + " " + r.error().code + " " + r.error().message;
}

// Both slash kinds separate folders and only the last part counts, so "c:\\Users\\me\\." leaves
// "." and falls back to "file", as blank and null names do. Control characters are dropped, and a
// number is taken as its text.
TEST(Attachments, CleanedNames) {
  struct Case {
    Json value;
    const char* name;
  } cases[] = {
      {"dir/sub\\photo.png", "photo.png"}, {"..", "file"},        {"   ", "file"},
      {nullptr, "file"},                   {Json(), "file"},      {"a\tb\x7f.txt", "ab.txt"},
      {42, "42"},                          {" x.md ", "x.md"},    {"c:\\Users\\me\\.", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_attachment_name(&c.value), c.name) << c.value.dump();
  EXPECT_EQ(clean_attachment_name(nullptr), "file");
  // The emoji takes two units, so 119 + 2 passes the limit of 120; it is dropped whole because
  // keeping half of it would leave a broken character.
  Json long_name = std::string(119, 'a') + "😀";  // 121 UTF-16 units: the emoji does not fit
  EXPECT_EQ(clean_attachment_name(&long_name), std::string(119, 'a'));
  EXPECT_EQ(safe_attachment_name("a b?c.png"), "a_b_c.png");
  EXPECT_EQ(safe_attachment_name("Screen shot.png"), "Screen_shot.png");
  // Letters and digits outside ASCII stay. A run of other characters becomes a single underscore:
  // the space and "№" before ".txt" give one, not two.
  EXPECT_EQ(safe_attachment_name("Überblick ٣ №.txt"), "Überblick_٣_.txt");
}

// A display name within 120 UTF-16 units can be far more than 255 bytes:
// the stored name is cut by bytes, at a character boundary, keeping a short
// extension, while the display name stays whole.
TEST(Attachments, StoredNamesFitOneFileName) {
  std::string han, script_a;
  for (int i = 0; i < 80; ++i) han += "文";
  for (int i = 0; i < 60; ++i) script_a += "𝒜";
  Json shown = han + ".png";
  EXPECT_EQ(clean_attachment_name(&shown), han + ".png");
  // The stored name may take 200 bytes. With ".png" 196 remain, which hold 65 three-byte
  // characters (195). ".gz" leaves 197. The 41-byte extension is too long to keep, so the plain
  // cut gives 66 characters (198 bytes). For the four-byte letters, 196 less the leading "a" is
  // 195, room for 48 of them (192). A name of exactly 200 bytes is untouched.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {han + ".png", han.substr(0, 65 * 3) + ".png"},
      {std::string(300, 'a') + ".tar.gz", std::string(197, 'a') + ".gz"},
      {han + "." + std::string(40, 'x'), han.substr(0, 66 * 3)},
      {"a" + script_a + ".txt", "a" + script_a.substr(0, 48 * 4) + ".txt"},
      {std::string(250, 'b'), std::string(200, 'b')},
      {std::string(200, 'c'), std::string(200, 'c')},
  };
  for (const auto& c : cases) {
    const std::string safe = safe_attachment_name(c.name);
    EXPECT_EQ(safe, c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(safe)) << c.name;
  }
}

// A declared type wins only when it is a string of the form type/subtype, and is then trimmed and
// lowercased. "jpeg" and 7 do not qualify, so the extension decides, whatever its case; an unknown
// or absent extension gives application/octet-stream.
TEST(Attachments, MimeTypes) {
  struct Case {
    const char* name;
    Json type;
    const char* mime;
  } cases[] = {
      {"a.PNG", nullptr, "image/png"},        {"a.xml", nullptr, "application/xml"},
      {"a.log", nullptr, "application/octet-stream"}, {"a", nullptr, "application/octet-stream"},
      {"a.png", " IMAGE/JPEG ", "image/jpeg"}, {"a.png", "jpeg", "image/png"},
      {"a.png", 7, "image/png"},               {"a.bin", "text/x-c++", "text/x-c++"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mime_type(c.name, &c.type), c.mime) << c.name << c.type;
  // A megabyte here is 1,048,576 bytes: 31,457,280 / 1,048,576 = 30.
  EXPECT_EQ(format_megabytes(31'457'280), "30 MB");
  EXPECT_EQ(format_megabytes(50'331'648), "48 MB");
  EXPECT_EQ(format_megabytes(1'572'864), "2 MB");  // 1.5 rounds away from zero
}

// The eleven files are identical and still refused, so the count is taken before duplicates are
// merged. Base64 must use the standard alphabet without line breaks. Messages quote the cleaned
// name, hence "notes.md" for "../x/notes.md" and "file" for an entry that is no object.
TEST(Attachments, DecodeRefusals) {
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(file("same.txt", "x"));
  Json bad_data = Json::array({Json{{"name", "a.txt"}, {"data", "Zm9v\nYmFy"}}});
  Json url_safe = Json::array({Json{{"name", "a.txt"}, {"data", "-_8="}}});
  Json no_data = Json::array({Json{{"name", "../x/notes.md"}}});
  Json not_object = Json::array({5});
  Json object = Json::object();
  struct Case {
    const Json* value;
    const char* error;
  } cases[] = {
      {&eleven, "413 too_many_files At most 10 files a message."},
      {&bad_data, "400 bad_attachments a.txt could not be read."},
      {&url_safe, "400 bad_attachments a.txt could not be read."},
      {&no_data, "400 bad_attachments notes.md could not be read."},
      {&not_object, "400 bad_attachments file could not be read."},
      {&object, "400 bad_attachments The attachments could not be read."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_message_attachments(c.value, 10, kMessageMaxBytes)), c.error);
  // A missing value and a JSON null both mean a message without files, which is an empty list and
  // not an error.
  Json null_value;
  EXPECT_EQ(decode_message_attachments(nullptr, 10, 1)->size(), 0u);
  EXPECT_EQ(decode_message_attachments(&null_value, 10, 1)->size(), 0u);
}

TEST(Attachments, SizeLimits) {
  const std::string exact(kFileMaxBytes, 'a');
  Json at_limit = Json::array({file("big.bin", exact)});
  auto ok = decode_message_attachments(&at_limit, 10, kUploadMaxBytes);
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ((*ok)[0].size, kFileMaxBytes);

  Json over = Json::array({file("big.bin", exact + "a")});
  EXPECT_EQ(error_of(decode_message_attachments(&over, 10, kUploadMaxBytes)),
            "413 file_too_large big.bin is larger than 20 MB.");
  // 27,962,032 symbols decode to 20,971,524 bytes, four more than 20 × 1,048,576.
  Json long_text = Json::array({Json{{"name", "t"}, {"data", std::string(27'962'032, 'A')}}});
  EXPECT_EQ(error_of(decode_message_attachments(&long_text, 10, kUploadMaxBytes)),
            "413 file_too_large t is larger than 20 MB.");

  // Each file fits by itself, but 20 + 20 = 40 bytes pass the message's limit of 39. The text says
  // "0 MB" because 39 bytes round down to that.
  Json two = Json::array({file("a", std::string(20, 'a')), file("b", std::string(20, 'b'))});
  EXPECT_EQ(error_of(decode_message_attachments(&two, 10, 39)),
            "413 attachments_too_large One message carries at most 0 MB of files.");
}

// Files are compared by contents, not by name: "b.txt" holds the same bytes as "a.txt" and is
// dropped, and the first name stays. A lone "Q" carries six bits, less than one byte, so it is an
// empty file rather than a refusal.
TEST(Attachments, DuplicatesKeptOnceAndOddData) {
  Json value = Json::array({file("a.txt", "hello"), file("b.txt", "hello"), Json{{"name", "one"}, {"data", "Q"}}});
  auto records = decode_message_attachments(&value, 10, 10);
  ASSERT_TRUE(records) << error_of(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name, "a.txt");
  EXPECT_EQ((*records)[0].sha, sha256_hex("hello"));
  EXPECT_EQ((*records)[0].type, "text/plain");
  EXPECT_EQ((*records)[1].size, 0u);  // one symbol decodes to nothing
}

// The small image is sent inline as well as stored. The 6 MiB one is only stored and is listed as
// a file, so the content has two blocks, the image first and the text with the paths last.
TEST(Attachments, SaveBuildsContentAndStoresOnce) {
  test::TempDir dir;
  const std::string png = "\x89PNG fake";
  const std::string big_png(6 * 1024 * 1024, 'p');
  Json value = Json::array({file("a b?c.png", png), file("notes.txt", "text"), file("huge.png", big_png)});
  auto records = decode_message_attachments(&value, 10, kMessageMaxBytes);
  ASSERT_TRUE(records) << error_of(records);

  auto content = save_message_attachments(dir.path(), "owner-1", "Look at these", *records);
  ASSERT_TRUE(content);
  const fs::path folder = dir.path() / "attachments" / "owner-1";
  const fs::path png_path = folder / (sha256_hex(png).substr(0, 16) + "-a_b_c.png");
  const fs::path txt_path = folder / (sha256_hex("text").substr(0, 16) + "-notes.txt");
  const fs::path huge_path = folder / (sha256_hex(big_png).substr(0, 16) + "-huge.png");
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ(dump_compact((*content)[0]),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + b64(png) + R"("}})");
  EXPECT_EQ((*content)[1]["text"], "Look at these\n\n- attached image: " + png_path.string() +
                                      "\n- attached file: " + txt_path.string() +
                                      "\n- attached file: " + huge_path.string());
  EXPECT_EQ(test::read_text(png_path), png);
  EXPECT_EQ(test::file_mode(folder), 0700u);

  // Saved again: the same names, nothing rewritten.
  auto before = fs::last_write_time(txt_path);
  ASSERT_TRUE(save_message_attachments(dir.path(), "owner-1", "", *records));
  EXPECT_EQ(fs::last_write_time(txt_path), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 3u);
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// Without records the text comes back as a bare string, and neither the owner's name is refused
// nor a folder made. With records the owner becomes a folder name, so one with a slash is refused.
TEST(Attachments, SaveEdges) {
  test::TempDir dir;
  EXPECT_EQ(save_message_attachments(dir.path(), "../bad", "just text", {}).value(), Json("just text"));
  EXPECT_FALSE(fs::exists(dir.path() / "attachments"));

  Json one = Json::array({file("p.png", "img")});
  auto records = decode_message_attachments(&one, 10, 100).value();
  auto refused = save_message_attachments(dir.path(), "a/b", "x", records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_session");
  EXPECT_EQ(refused.error().message, "Not a session.");

  // With no message text the list starts at once, without the blank line that otherwise separates
  // the two.
  auto only_image = save_message_attachments(dir.path(), "o", "", records).value();
  EXPECT_TRUE(only_image[1]["text"].get<std::string>().starts_with("- attached image: "));

  // A file where the owner's folder should be: the system's reason, 500.
  test::write_text(dir.path() / "attachments" / "blocked", "x");
  auto failed = save_message_attachments(dir.path(), "blocked", "x", records);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().code, "attach_failed");
  // The wording comes from the system and differs between platforms, so only its presence is
  // checked.
  EXPECT_FALSE(failed.error().message.empty());
}

TEST(Attachments, LookupChecksEveryCandidateAndTakesEachDigestForm) {
  test::TempDir dir;
  const std::string bytes(100'000, 'x');
  Json value = Json::array({file("big.bin", bytes)});
  auto records = decode_message_attachments(&value, 10, 1 << 20).value();
  const std::string sha = records[0].sha;
  const fs::path folder = dir.path() / "attachments" / "own";
  // Files sharing the first 16 digits that are not the saved attachment:
  // halves of it under the temporary names earlier builds gave, and another
  // name whose contents differ. They are listed in any order around the
  // real one.
  for (int i = 0; i < 12; ++i) {
    test::put_text(folder / (sha.substr(0, 16) + "-big.bin." + std::to_string(4000 + i) + ".77.tmp"), bytes.substr(0, 5000));
  }
  test::put_text(folder / (sha.substr(0, 16) + "-other.bin"), "other");
  ASSERT_TRUE(save_message_attachments(dir.path(), "own", "", records));
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().ends_with("big.bin")) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary file was left: " << e.path();
  }

  // At 16 digits fourteen names match: twelve halves, "-other.bin" and the real file. Only the
  // contents can tell them apart.
  for (std::size_t digits : {16u, 32u, 64u}) {
    auto found = open_saved_attachment(dir.path(), "own", sha.substr(0, digits));
    ASSERT_TRUE(found) << digits;
    EXPECT_EQ(found->head["name"], "big.bin") << digits;
    EXPECT_EQ(found->head["size"], bytes.size()) << digits;
  }
  // A digest that only shares the first 16 digits finds nothing.
  std::string near = sha;
  // The change at index 40 keeps the first 40 digits equal, so comparing 16 or 32 of them would
  // wrongly match. Swapping '0' and '1' this way ensures that the digit really changes and stays
  // valid hex.
  near[40] = near[40] == '0' ? '1' : '0';
  EXPECT_FALSE(open_saved_attachment(dir.path(), "own", near));
}

TEST(Attachments, SplitLines) {
  auto split = split_attachment_lines("Fix this\n\n- attached image: /d/a.png\n- attached file: /d/b.txt ");
  EXPECT_EQ(split.text, "Fix this");
  EXPECT_EQ(split.images, std::vector<std::string>{"/d/a.png"});
  EXPECT_EQ(split.files, std::vector<std::string>{"/d/b.txt"});

  // The list counts only when it ends the text. A final newline after it is enough to leave the
  // whole text as it was, with no paths taken out.
  const std::string with_final = "Fix this\n\n- attached image: /d/a.png\n- attached file: /d/b.txt\n";
  auto kept = split_attachment_lines(with_final);
  EXPECT_EQ(kept.text, with_final);
  EXPECT_TRUE(kept.images.empty());
  EXPECT_TRUE(kept.files.empty());

  auto only = split_attachment_lines("- attached file: /x");
  EXPECT_EQ(only.text, "");
  EXPECT_EQ(only.files, std::vector<std::string>{"/x"});
}

TEST(Attachments, ForwardingRoundTrip) {
  // No files give an empty object, without even "attachTo".
  EXPECT_EQ(encode_attachments_for_forwarding("o", {}), Json::object());
  Json value = Json::array({file("a.txt", "hello", "text/plain")});
  auto records = decode_message_attachments(&value, 10, 100).value();
  Json body = encode_attachments_for_forwarding("sess-1", records);
  EXPECT_EQ(dump_compact(body),
            R"({"attachments":[{"name":"a.txt","type":"text/plain","data":")" + b64("hello") + R"("}],"attachTo":"sess-1"})");
  auto again = decode_message_attachments(json_member(body, "attachments"), 10, 100).value();
  EXPECT_EQ(again[0].sha, records[0].sha);
  EXPECT_EQ(attachment_folder_name(body), "sess-1");
  // A name that cannot be a folder, or is no string, falls back to "loose" here, whereas saving
  // refuses a bad owner.
  EXPECT_EQ(attachment_folder_name(Json{{"attachTo", "a.b"}}), "loose");
  EXPECT_EQ(attachment_folder_name(Json{{"attachTo", 5}}), "loose");
}

TEST(Attachments, ReadSavedByDigest) {
  test::TempDir dir;
  Json value = Json::array({file("notes.md", "# hi")});
  auto records = decode_message_attachments(&value, 10, 100).value();
  ASSERT_TRUE(save_message_attachments(dir.path(), "own", "", records));
  const std::string sha = records[0].sha;

  auto full = open_saved_attachment(dir.path(), "own", sha);
  ASSERT_TRUE(full);
  // Only the file is moved out; the head and identity are still read from the same result. The
  // pieces put the file's base64 in as the last member, "data", after the head's own.
  auto pieces = json_with_file_pieces(full->head, "data", std::move(full->file),
                                      {.identity = full->identity, .length = full->identity.size});
  EXPECT_EQ(test::piece_text(*pieces), R"({"name":"notes.md","mime":"text/markdown","size":4,"data":")" + b64("# hi") + "\"}");
  EXPECT_TRUE(open_saved_attachment(dir.path(), "own", sha.substr(0, 16)));

  // Contents changed behind the store (a half-written file): no digest form
  // serves it.
  test::write_text(dir.path() / "attachments" / "own" / (sha.substr(0, 16) + "-notes.md"), "changed");
  // The name still carries the right digits, so this holds only if the contents are hashed again
  // on opening, for the short form too.
  for (std::size_t digits : {16u, 32u, 64u}) EXPECT_FALSE(open_saved_attachment(dir.path(), "own", sha.substr(0, digits)));

  EXPECT_FALSE(open_saved_attachment(dir.path(), "nobody", sha));
  EXPECT_FALSE(open_saved_attachment(dir.path(), "own", "ABCDEF0123456789"));
  EXPECT_FALSE(open_saved_attachment(dir.path(), "own", sha.substr(0, 15)));

  remove_attachment_folder(dir.path(), "own");
  EXPECT_FALSE(fs::exists(dir.path() / "attachments" / "own"));
  // Under "attachments", ".." is the data folder itself, so removing it would delete everything
  // stored there.
  remove_attachment_folder(dir.path(), "..");  // refused quietly
  EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace ax
