#include "speech/speech_vocabulary.hpp"

#include "common/text.hpp"

namespace ax {

namespace {

bool refused_character(char32_t c) {
  return c <= 0x1f || c == U',' || (c >= 0x7f && c <= 0x9f) || c == 0xff0c;
}

}  // namespace

std::expected<std::vector<std::string>, speech::WordsError> clean_word_list(const Json& words) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  if (!words.is_array()) return kept;
  for (const Json& item : words) {
    if (!item.is_string()) continue;
    const std::string& word = item.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < word.size();)
      if (refused_character(next_scalar(word, pos))) return std::unexpected(speech::WordsError::bad_word());
    std::string normal = collapse_unicode_white_space(word);
    if (utf16_length(normal) > speech::kMaxWordUnits)
      return std::unexpected(speech::WordsError::word_too_long(normal));
    if (normal.empty()) continue;
    std::string lower = to_lower_unicode(normal);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    kept.push_back(std::move(normal));
  }
  if (kept.size() > speech::kMaxWords) return std::unexpected(speech::WordsError::too_many_words());
  return kept;
}

Answer local_vocabulary_view(const std::filesystem::path& file) {
  speech::LocalFile local = speech::load_vocabulary(file);
  speech::sort_pairs_by_recency(local.pairs);
  Json pairs = Json::array();
  for (const auto& p : local.pairs) pairs.push_back(write_json_record(p));
  Json body = Json::object();
  body["team"] = nullptr;
  body["mine"] = local.words;
  body["pairs"] = std::move(pairs);
  body["canEdit"] = false;
  body["where"] = "local";
  return Answer{200, std::move(body)};
}

Answer change_local_vocabulary(const std::filesystem::path& file, std::string_view change, const Json& body) {
  if (change == "forget") {
    const Json* pair = json_member(body, "pair");
    std::optional<std::string> id;
    if (pair != nullptr && pair->is_string()) id = pair->get<std::string>();
    auto changed = speech::change_vocabulary(file, [&](speech::LocalFile& local) {
      std::size_t before = local.pairs.size();
      if (!id) {
        local.pairs.clear();
      } else {
        std::erase_if(local.pairs, [&](const speech::Pair& p) { return p.id == *id; });
      }
      return local.pairs.size() != before;
    });
    if (!changed) return json_error_message_answer(500, "io", changed.error().message);
    return local_vocabulary_view(file);
  }
  if (change == "my-words") {
    const Json* words = json_member(body, "words");
    auto cleaned = clean_word_list(words != nullptr ? *words : Json());
    if (!cleaned) return json_error_message_answer(400, cleaned.error().code(), cleaned.error().text());
    auto changed = speech::change_vocabulary(file, [&](speech::LocalFile& local) {
      local.words = *cleaned;
      return true;
    });
    if (!changed)
      return json_error_message_answer(500, "io", "the dictation words could not be saved: " + changed.error().message);
    return local_vocabulary_view(file);
  }
  return json_error_message_answer(403, "signed_out", "Sign in to Ambrodyn to share words with a team.");
}

}  // namespace ax
