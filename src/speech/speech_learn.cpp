/*
 * Turns a person's corrections of dictated text into stored word pairs and reports where they
 * went. The fast model proposes pairs from the edits. The coroutine then posts them to the team
 * service when there is a token, or runs the file merge on the blocking pool when there is none or
 * the service says the person is signed out. The merge is one callback run inside the vocabulary
 * file's change, and its outcome word ends up in the answer's "stored" member.
 */
#include "speech/speech_learn.hpp"

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "speech_kit/learn.hpp"

namespace ax {

std::string merge_learnt_pairs(const std::filesystem::path& vocabulary, std::span<const speech::HeardMeant> learnt) {
  // Nothing learnt counts as kept, and the file is not opened for it.
  if (learnt.empty()) return "local";
  const std::int64_t now = now_ms();
  // A clock before the epoch becomes 0, since a negative value cast to unsigned would be huge and
  // make the pair look newest for ever.
  const std::uint64_t at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  auto change = [&](speech::LocalFile& file) {
    for (const speech::HeardMeant& item : learnt) {
      const std::string heard = to_lower_unicode(item.heard);
      const std::string meant = to_lower_unicode(item.meant);
      // The reverse is looked for before the same heard text, so undoing a lesson forgets it: with
      // "acts" to "ax" stored, learning "ax" to "acts" erases that pair and adds nothing.
      auto reverse = std::find_if(file.pairs.begin(), file.pairs.end(), [&](const speech::Pair& p) {
        return to_lower_unicode(p.heard) == meant && to_lower_unicode(p.meant) == heard;
      });
      if (reverse != file.pairs.end()) {
        file.pairs.erase(reverse);
        continue;
      }
      auto same = std::find_if(file.pairs.begin(), file.pairs.end(),
                               [&](const speech::Pair& p) { return to_lower_unicode(p.heard) == heard; });
      if (same != file.pairs.end()) {
        // Only a different word resets the count. A pair that differs just in case is a
        // confirmation, so a count of 2 becomes 3 and the stored spelling stays.
        if (to_lower_unicode(same->meant) != meant) {
          same->meant = item.meant;
          same->count = 1;
        } else if (same->count < UINT32_MAX) {
          same->count += 1;
        }
        same->last_at = at;
        continue;
      }
      file.pairs.push_back(speech::Pair{speech::new_pair_id(), item.heard, item.meant, 1, at});
    }
    // The cut below drops the tail, so the newest must come first: with 201 pairs, the oldest
    // goes.
    speech::sort_pairs_by_recency(file.pairs);
    if (file.pairs.size() > speech::kMaxPairs) file.pairs.resize(speech::kMaxPairs);
    return true;
  };
  return speech::change_vocabulary(vocabulary, change) ? "local" : "dropped";
}

std::string json_field_to_text(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number() || value->is_boolean()) return dump_compact(*value);
  return {};
}

speech::Learnt learn_from_correction(speech::FastModelRunner& runner, std::string_view before,
                                     std::string_view after) {
  if (trim_unicode(before).empty() || trim_unicode(after).empty()) return {};
  speech::CancelToken nobody_cancels;  // the runner's time limit bounds it
  return speech::learn_vocabulary_from_edits(runner, before, after, nobody_cancels);
}

Task<std::string> keep_learnt_pairs(TeamServiceAccess access, std::string space, std::filesystem::path vocabulary,
                                    std::vector<speech::HeardMeant> pairs) {
  // `pairs` is held by reference, which works because it lives in the coroutine's frame and both
  // uses are awaited before the frame ends.
  auto merge = [vocabulary, &pairs] { return merge_learnt_pairs(vocabulary, pairs); };
  if (!access.token) co_return co_await run_blocking(merge);
  Json sent = Json::array();
  // The cap is for the service alone. Of 14 pairs 10 are sent, but a signed-out reply merges all
  // 14 into the file.
  for (std::size_t i = 0; i < pairs.size() && i < kSitePairsPerLearning; ++i)
    sent.push_back(Json{{"heard", pairs[i].heard}, {"meant", pairs[i].meant}});
  Json body = Json::object();
  body["pairs"] = std::move(sent);
  std::string path = dictation_path(space) + "/pairs";
  TeamCallResult result = co_await call_team_service(std::move(access), "POST", std::move(path), std::move(body));
  if (result.kind == TeamCallResult::Kind::Ok) co_return "site";
  if (result.kind == TeamCallResult::Kind::SignedOut) co_return co_await run_blocking(merge);
  co_return "dropped";
}

Json learning_answer(const speech::Learnt& learnt, std::optional<std::string> stored) {
  Json body = Json::object();
  body["pairs"] = learnt.pairs.size();
  body["candidates"] = learnt.asked;
  body["stored"] = learnt.pairs.empty() || !stored ? Json() : Json(*stored);
  return body;
}

}  // namespace ax
