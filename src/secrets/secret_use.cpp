/*
 * Decides which secrets a session may use, explains refusals in words for the person, and logs
 * each use. Rows are narrowed in two steps: visible to the current user, then usable in the
 * session's space with one row per name. Lookups by name work on that narrowed list and go back to
 * the visible rows only to choose the right refusal. Logged uses go into the vault first; after
 * that a use of the person's own secret schedules a sync, and a use of a shared copy is reported
 * from a separate task.
 */
#include "secrets/secret_use.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "secrets/room_usage.hpp"
#include "secrets/secret_helpers.hpp"

namespace ax {

namespace {

bool has_name(const SecretRow& row, std::string_view name) { return row.name == name; }

// The spaces a secret of mine may be used in: its own, or ["personal"],
// plus its room's team.
bool usable_in(const SecretRow& row, const SecretSession& session) {
  if (row.mine) {
    auto spaces = secret_row_spaces(row);
    return std::find(spaces.begin(), spaces.end(), session_space_key(session)) != spaces.end();
  }
  // A shared copy needs a team on both sides: in a personal session, which has no space, it is
  // never usable.
  return row.team && session.space && row.team->id == session.space->id;
}

std::string team_name_or_a_team(const SecretRow& row) { return row.team ? row.team->name : "a team"; }

}  // namespace

std::string session_space_key(const SecretSession& session) {
  // The same key is looked up among the spaces from `secret_row_spaces`, so the text "personal"
  // must stay equal to the one used there.
  return session.space ? session.space->id : std::string("personal");
}

std::string session_space_name(const SecretSession& session) {
  return session.space ? session.space->name : std::string("Personal");
}

CurrentUser read_current_user(const SecretsService& service) { return service.current_user(); }

bool is_secret_visible(const SecretRow& row, std::string_view me) {
  // An own record with no owner noted is visible whoever is signed in, even when `me` is empty. A
  // shared copy needs a non-empty `me`, so an empty holder can't match an empty user.
  if (row.mine) return row.owner.empty() || row.owner == me;
  return !me.empty() && row.holder == me;
}

std::vector<SecretRow> list_visible_secrets(const std::vector<SecretRow>& rows, std::string_view me) {
  std::vector<SecretRow> out;
  for (const SecretRow& row : rows)
    if (!row.deleted && is_secret_visible(row, me)) out.push_back(row);
  return out;
}

std::vector<SecretRow> list_visible_secrets(const SecretsService& service) {
  // Read once before the scan, so all rows are judged for the same user.
  const std::string me = read_current_user(service).id;
  std::vector<SecretRow> out;
  service.vault().read([&](const VaultContents& c) {
    for (const SecretRow& row : c.secrets)
      if (!row.deleted && is_secret_visible(row, me)) out.push_back(row);
  });
  return out;
}

std::optional<SecretRow> find_visible_secret(const SecretsService& service, std::string_view id) {
  const std::string me = read_current_user(service).id;
  std::optional<SecretRow> out;
  service.vault().read([&](const VaultContents& c) {
    for (const SecretRow& row : c.secrets) {
      if (row.deleted || row.id != id) continue;
      if (is_secret_visible(row, me)) out = row;
      // The first live row with this id settles the answer: if it isn't visible, the result is
      // none and later rows are not tried.
      return;
    }
  });
  return out;
}

std::vector<SecretRow> list_usable_secrets(const std::vector<SecretRow>& visible, const SecretSession& session) {
  std::vector<SecretRow> taken;
  for (const SecretRow& row : visible) {
    // Rows without a name or value, and connections, have nothing to offer by name and are dropped
    // before they can hide another row with the same name.
    if (row.name.empty() || row.value.empty() || row.kind == "connection") continue;
    if (!usable_in(row, session)) continue;
    auto same = [&](const SecretRow& t) { return t.name == row.name; };
    // Keeps one row per name. An own secret already taken stays; otherwise the newer row replaces
    // the earlier one. With a shared KEY, then an own KEY, then another shared KEY, the own one
    // replaces the first and the last is skipped. Among shared copies alone, the last one in
    // `visible` wins.
    if (std::any_of(taken.begin(), taken.end(), [&](const SecretRow& t) { return same(t) && t.mine; })) continue;
    std::erase_if(taken, same);
    taken.push_back(row);
  }
  // Own secrets come first, then names in order without regard to case, with the raw text deciding
  // between names that differ only in case.
  std::stable_sort(taken.begin(), taken.end(), [](const SecretRow& a, const SecretRow& b) {
    if (a.mine != b.mine) return a.mine;
    return cmp_text_casefold_then_raw(a.name, b.name) < 0;
  });
  return taken;
}

std::expected<SecretRow, std::string> find_usable_secret(const std::vector<SecretRow>& visible,
                                                         const SecretSession& session, std::string_view name_view) {
  for (const SecretRow& row : list_usable_secrets(visible, session))
    if (has_name(row, name_view)) return row;
  const std::string name(name_view);
  const std::string space = session_space_name(session);
  // Past this point the name is known not to be usable, and the loops only pick the message. Own
  // rows are checked before shared ones, so when both exist the person is pointed to the setting
  // they can change themselves.
  for (const SecretRow& row : visible)
    if (row.mine && has_name(row, name))
      return std::unexpected(name + " isn't usable in " + space +
                             ": Settings → You → Your secrets → Usable in (add " + space +
                             " there to use it in this session).");
  for (const SecretRow& row : visible)
    if (!row.mine && has_name(row, name)) {
      const std::string team = team_name_or_a_team(row);
      return std::unexpected(name + " is shared with you in " + team + ": it can be used in " + team +
                             "'s sessions only, and this session is in " + space + ".");
    }
  // Reached only when no visible row has the name, so the handover is offered as the explanation
  // just for names the person doesn't have at all.
  if (auto who = handed_over_by_name(session.handed_over_by))
    return std::unexpected(name + " isn't available to this session: it was handed over to you by " + *who +
                           ", and " + *who + "'s own secrets don't come with a handed-over session. Ask " + *who +
                           " to share " + name + " with you (Settings → Secrets → Share…), or add a secret of your "
                           "own called " + name + ".");
  return std::unexpected("There is no secret called " + name +
                         " that this session can use: add it in Settings → Secrets (secret_list shows the ones it "
                         "can use).");
}

std::expected<std::vector<std::string>, std::string> read_secret_names(const Json* arguments) {
  std::vector<std::string> names;
  // Null arguments, a non-object or a missing list all end as no names and get the same refusal
  // below.
  const Json* list = arguments && arguments->is_object() ? json_member(*arguments, "names") : nullptr;
  if (list && list->is_array())
    for (const Json& item : *list)
      if (item.is_string()) names.push_back(item.get<std::string>());
  if (names.empty()) return std::unexpected(std::string("Name the secrets to use."));
  // One bad name refuses the whole call. Items that aren't text were skipped above without a
  // message, and repeated names are kept as given.
  for (const std::string& name : names)
    if (!is_valid_secret_name(name)) return std::unexpected("“" + name + "” is not a secret name.");
  return names;
}

void record_secret_use(SecretsService& service, const SecretRow& secret, const SecretSession& session,
                       std::string_view tool, std::string_view detail, bool ok, std::optional<std::string_view> why) {
  UseRow row;
  row.secret = secret.id;
  row.name = secret.name;
  row.at = now_ms();
  row.tool = std::string(tool);
  // The free texts are cut before they are stored, so a long command or title can't swell the log:
  // 300 characters for the detail and the reason, 120 for the title.
  row.detail = std::string(cut_chars(detail, 300));
  row.session = session.id;
  row.sessionTitle = std::string(cut_chars(session.title, 120));
  row.ok = ok;
  if (why) row.why = std::string(cut_chars(*why, 300));
  row.device = service.device_id();
  std::string dirty_key = "uses.dirty.";
  // One mark per secret: an id of "abc" gives the key "uses.dirty.abc", and further uses just set
  // it again.
  dirty_key.append(secret.id);
  (void)service.vault().change([&](VaultContents& c) {
    c.uses.push_back(row);
    // Trimmed in the same change as the append, so the log is never saved over its limit for this
    // secret.
    keep_newest_uses(c.uses, secret.id);
    // The mark goes with the row in the same save, so a crash between them
    // cannot lose it.
    if (secret.mine) c.meta.insert_or_assign(dirty_key, std::string(1, '1'));
    return true;
  });
  // A use of a copy shared with me is told to its owner, on a task of its
  // own that nobody waits for.
  if (secret.mine) service.schedule_secrets_sync(1500);
  else
    boost::asio::co_spawn(service.executor(), report_secret_use(service.shared_from_this(), secret, row),
                          boost::asio::detached);
}

void record_refused_uses(SecretsService& service, const std::vector<SecretRow>& visible, const SecretSession& session,
                         const std::vector<std::string>& names, std::string_view tool, std::string_view detail,
                         std::string_view why) {
  const std::vector<SecretRow> usable = list_usable_secrets(visible, session);
  for (const std::string& name : names) {
    // Points into `usable` or `visible`, which both outlive the loop. The usable row is preferred,
    // since it is the one a successful call would have taken; the first visible row serves for a
    // secret that exists but can't be used here.
    const SecretRow* found = nullptr;
    for (const SecretRow& row : usable)
      if (has_name(row, name)) {
        found = &row;
        break;
      }
    if (!found)
      for (const SecretRow& row : visible)
        if (has_name(row, name)) {
          found = &row;
          break;
        }
    // A name that matches no visible row leaves no trace, because a use is logged under a secret's
    // id. Every row written here has `ok` false and the same reason.
    if (found) record_secret_use(service, *found, session, tool, detail, false, why);
  }
}

// Returns rows in log order, without sorting and without checking whether the secret is visible to
// the current user; callers that need either must do it themselves.
std::vector<UseRow> secret_use_rows(const SecretsService& service, std::string_view secret_id) {
  std::vector<UseRow> out;
  service.vault().read([&](const VaultContents& c) {
    for (const UseRow& u : c.uses)
      if (u.secret == secret_id) out.push_back(u);
  });
  return out;
}

}  // namespace ax
