/*
 * Shows and changes a person's dictation words and correction pairs, either in the local file or
 * on the team service. A signed-in request goes to the site first and falls back on the file when
 * the site answers that the token is no longer accepted. `site_change` translates a change into a
 * site call or refuses it, while `change_local_vocabulary` applies it to the file. After a change
 * that was tried, the cached words of the space are dropped before the view is read again, so the
 * order in `change_vocabulary` matters.
 */
#include "speech/speech_vocabulary.hpp"

#include "common/not_saved.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// Covers the control characters up to U+001F, DEL and the controls up to U+009F, the comma and the
// full-width comma U+FF0C. Tab and newline are among them, so they refuse a word and are not
// collapsed as white space.
bool refused_character(char32_t c) {
  return c <= 0x1f || c == U',' || (c >= 0x7f && c <= 0x9f) || c == 0xff0c;
}

// The id is put into the site path without escaping, so only characters that need none are let
// through: a "/" or "?" would change which route is called.
bool is_pair_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The pointer leads into `body` and is valid only as long as `body` is. Null stands for both a
// missing member and one that is not a string.
const Json* body_string(const Json& body, std::string_view key) {
  const Json* value = json_member(body, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// The site call a change makes, or the refusal answered without one.
struct SiteChange {
  std::string method;
  std::string path;
  Json body;
};

// Words are passed on as the request gave them: `clean_word_list` runs only for changes of the
// local file.
std::expected<SiteChange, Answer> site_change(std::string_view change, std::string_view space, const Json& body) {
  const std::string base = dictation_path(space);
  if (change == "forget") {
    if (const Json* pair = body_string(body, "pair")) {
      const std::string& id = pair->get_ref<const std::string&>();
      if (!is_pair_id(id)) return std::unexpected(json_error_message_answer(400, "bad_request", "No such pair."));
      return SiteChange{"DELETE", base + "/pairs/" + id, Json::object()};
    }
    // A `pair` that is missing or not a string selects the whole collection, as
    // `change_local_vocabulary` does too.
    return SiteChange{"DELETE", base + "/pairs", Json::object()};
  }
  if (change == "promote") {
    Json sent = Json::object();
    // `pairId` wins when the body has both; `word` is then not sent.
    if (const Json* id = body_string(body, "pairId")) {
      sent["pairId"] = *id;
    } else if (const Json* word = body_string(body, "word")) {
      sent["word"] = *word;
    } else {
      return std::unexpected(json_error_message_answer(400, "bad_request", "Which word?"));
    }
    return SiteChange{"POST", base + "/team-words/promote", std::move(sent)};
  }
  const Json* words = json_member(body, "words");
  if (change == "my-words") {
    Json sent = Json::object();
    sent["words"] = words != nullptr ? *words : Json::array();
    return SiteChange{"PUT", base + "/my-words", std::move(sent)};
  }
  if (change == "team-words") {
    const Json* version = json_member(body, "version");
    Json sent = Json::object();
    sent["words"] = words != nullptr ? *words : Json::array();
    // A body without a version is sent as version 0, and one without words as an empty list.
    sent["version"] = version != nullptr ? *version : Json(0);
    return SiteChange{"PUT", base + "/team-words", std::move(sent)};
  }
  return std::unexpected(json_error_message_answer(404, "no_route", "No such change."));
}

// The site's 409 to a change of the team words.
Answer version_conflict_answer(const Json& site) {
  // The site's message and team are copied as they came. If the site's body is not an object, the
  // answer has the built-in message and no "team".
  Json out = Json::object();
  out["error"] = "version_conflict";
  const Json* message = site.is_object() ? json_member(site, "message") : nullptr;
  out["message"] = message != nullptr ? *message : Json("Someone else changed the team words: look again, then change them.");
  if (const Json* team = site.is_object() ? json_member(site, "team") : nullptr) out["team"] = *team;
  return Answer{409, std::move(out)};
}

// The job owns its file, change and body, so it does not depend on the caller's objects while it
// runs on the blocking side.
Task<Answer> local_change(std::filesystem::path file, std::string change, Json body) {
  auto job = [file = std::move(file), change = std::move(change), body = std::move(body)] {
    return change_local_vocabulary(file, change, body);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

// One refused word refuses the whole list, while empty words and repeats are dropped quietly. The
// first spelling of a repeat stays, in its place: ["Foo", "bar", "foo"] gives ["Foo", "bar"].
std::expected<std::vector<std::string>, speech::WordsError> clean_word_list(const Json& words) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  if (!words.is_array()) return kept;
  for (const Json& item : words) {
    if (!item.is_string()) continue;
    const std::string& word = item.get_ref<const std::string&>();
    // `next_scalar` advances `pos`, so the loop has no step of its own. The check reads the raw
    // word, before collapsing could replace a tab or newline.
    for (std::size_t pos = 0; pos < word.size();)
      if (refused_character(next_scalar(word, pos))) return std::unexpected(speech::WordsError::bad_word());
    std::string normal = collapse_unicode_white_space(word);
    // Length is measured after collapsing, so surplus white space does not count against the
    // limit.
    if (utf16_length(normal) > speech::kMaxWordUnits)
      return std::unexpected(speech::WordsError::word_too_long(normal));
    if (normal.empty()) continue;
    std::string lower = to_lower_unicode(normal);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    kept.push_back(std::move(normal));
  }
  // Counted after empty words and repeats are gone: 201 entries with one repeat leave 200 and
  // pass.
  if (kept.size() > speech::kMaxWords) return std::unexpected(speech::WordsError::too_many_words());
  return kept;
}

// The sort works on the loaded copy; the order in the file stays as it is.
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
    // The callback returns whether any pair went away, so an unknown id reports no change.
    auto changed = speech::change_vocabulary(file, [&](speech::LocalFile& local) {
      std::size_t before = local.pairs.size();
      if (!id) {
        local.pairs.clear();
      } else {
        std::erase_if(local.pairs, [&](const speech::Pair& p) { return p.id == *id; });
      }
      return local.pairs.size() != before;
    });
    if (!changed) return not_saved_answer("The correction's removal", changed.error());
    return local_vocabulary_view(file);
  }
  if (change == "my-words") {
    const Json* words = json_member(body, "words");
    // A missing `words` becomes a null value, which `clean_word_list` turns into the empty list,
    // so the change clears my words. Cleaning comes before the file is touched, so a refused list
    // alters nothing.
    auto cleaned = clean_word_list(words != nullptr ? *words : Json());
    if (!cleaned) return json_error_message_answer(400, cleaned.error().code(), cleaned.error().text());
    auto changed = speech::change_vocabulary(file, [&](speech::LocalFile& local) {
      local.words = *cleaned;
      return true;
    });
    if (!changed) return not_saved_answer("The dictation words", changed.error());
    return local_vocabulary_view(file);
  }
  // Reached by "team-words" and "promote", and also by unknown names, which `site_change` answers
  // with 404.
  return json_error_message_answer(403, "signed_out", "Sign in to Ambrodyn to share words with a team.");
}

// Kinds other than `Ok` and `SignedOut` become error answers: an unreachable site does not fall
// back on the local file.
Task<Answer> vocabulary_view(std::string space, TeamServiceAccess access, std::filesystem::path file) {
  auto local = [file] { return local_vocabulary_view(file); };
  if (!access.token) co_return co_await run_blocking(std::move(local));
  TeamCallResult answer = co_await call_team_service(access, "GET", dictation_path(space), std::nullopt);
  if (answer.kind == TeamCallResult::Kind::Ok) co_return Answer{200, site_vocabulary_view(answer.body)};
  if (answer.kind == TeamCallResult::Kind::SignedOut) co_return co_await run_blocking(std::move(local));
  co_return team_service_error_answer(answer);
}

// `cache` is a reference held across suspensions, so it must outlive the task. The other arguments
// are owned by it.
Task<Answer> change_vocabulary(std::string change, std::string space, TeamServiceAccess access,
                               std::filesystem::path file, Json body, DictationCache& cache) {
  Answer answer;
  bool changed = false;
  if (!access.token) {
    answer = co_await local_change(file, change, body);
    changed = answer.status == 200;
  } else {
    auto call = site_change(change, space, body);
    // Returns before anything is sent, so the cached words are kept.
    if (!call) co_return std::move(call.error());
    TeamCallResult result = co_await call_team_service(access, call->method, call->path, std::move(call->body));
    if (result.kind == TeamCallResult::Kind::Ok) {
      changed = true;
    } else if (result.kind == TeamCallResult::Kind::SignedOut) {
      // `site_change` copied what it sent, so `body` is still whole for this second attempt on the
      // file.
      answer = co_await local_change(file, change, body);
      changed = answer.status == 200;
    } else if (result.kind == TeamCallResult::Kind::StatusError && result.status == 409) {
      answer = version_conflict_answer(result.body);
    } else {
      answer = team_service_error_answer(result);
    }
  }
  // Dropped after failures too, since a call whose answer got lost may still have taken effect on
  // the site. It comes before the fresh view is read.
  cache.forget_space(space);
  // After a success the view is read anew and its answer returned, whatever `answer` holds from a
  // local change.
  if (!changed) co_return answer;
  co_return co_await vocabulary_view(std::move(space), std::move(access), std::move(file));
}

}  // namespace ax
