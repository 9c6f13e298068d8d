/*
 * Serves the /api/secrets calls. The router at the end matches path and method and runs the plain
 * handlers on the blocking pool, because they take the vault's lock and may write its file. A
 * handler that edits a secret finds it among the visible ones, checks who owns it, checks the
 * whole input, changes the record in one saved vault change and only then asks for a sync pass.
 * Answers are built from the row and the usage log and leave the value itself out. Adding a secret
 * and adding a connection's credential share the same steps for taking a value and making a row.
 */
#include "secrets/secrets_api.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <unordered_map>

#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/random.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "remote_kit/seal.hpp"
#include "secrets/secret_helpers.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/secret_use.hpp"
#include "secrets/share_options.hpp"
#include "totp/totp.hpp"

namespace ax {

namespace {

// Counted in bytes after any unsealing; a value of exactly 16384 bytes is still taken.
constexpr std::size_t kMaxValueBytes = 16384;
constexpr std::size_t kMaxSpaces = 50;

Answer error_answer(std::uint16_t status, std::string_view code, std::string_view message = {}) {
  return message.empty() ? json_error_answer(status, code) : json_error_message_answer(status, code, message);
}
Answer error_answer(const ApiError& e) { return error_answer(e.status, e.code, e.message); }
Answer not_found() { return json_error_answer(404, "not_found"); }
Answer vault_error(std::string_view what, const Error& e) { return error_answer(vault_refusal(what, e)); }

// A body that is not an object acts like one without the member, so the handlers need no check of
// their own.
const Json* member(const Json& body, std::string_view name) {
  return body.is_object() ? json_member(body, name) : nullptr;
}

std::string trimmed_text(const Json* value) {
  return value && value->is_string() ? std::string(trim_unicode(value->get_ref<const std::string&>())) : std::string();
}

std::string cut_description(const Json* value) { return std::string(cut_chars(trimmed_text(value), 300)); }

// Commas between all but the last, which gets "and": A, B, C gives "A, B and C", and two names
// give "A and B".
std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

// From 1 to 64 letters, digits, - or _. The cast is needed because isalnum is undefined for a
// negative char, which a byte of non-ASCII text can be.
bool is_space_word(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

const char* kBadName = "A name uses letters, digits and _ (like STRIPE_KEY), and doesn't start with a digit.";

// The record with that id changed under the vault lock and saved; none when
// no such record is left.
std::expected<std::optional<SecretRow>, Error> change_record(SecretsService& service, const std::string& id,
                                                             const std::function<void(SecretRow&)>& fn) {
  // Filled inside the lock, so the caller answers with the record as this change left it. It stays
  // empty, without an error and without a save, when the record was removed since the caller
  // looked it up.
  std::optional<SecretRow> changed;
  auto st = service.vault().change([&](VaultContents& c) {
    for (SecretRow& row : c.secrets) {
      if (row.id != id || row.deleted) continue;
      fn(row);
      changed = row;
      return true;
    }
    return false;
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

Answer secret_or_null(const SecretsService& service, const std::optional<SecretRow>& row) {
  const bool signed_in = !read_current_user(service).id.empty();
  return json_answer(200, Json{{"secret", row ? secret_answer_json(service, *row, signed_in) : Json()}});
}

// Fills what every new secret shares; the caller sets the rest before storing it. With nobody
// signed in the owner is empty, which gives the secret the scope "local" while that lasts.
SecretRow new_secret_row(const SecretsService& service, std::string name, std::string value) {
  const CurrentUser person = read_current_user(service);
  const std::int64_t now = now_ms();
  SecretRow row;
  row.id = uuid_v4();
  row.name = std::move(name);
  row.mine = true;
  row.owner = person.id;
  row.holder = person.id;
  row.ownerName = person.display;
  row.value = std::move(value);
  row.byDevice = service.device_id();
  row.version = 1;
  row.createdAt = row.updatedAt = row.valueAt = now;
  return row;
}

Status put_secret_record(SecretsService& service, const SecretRow& record) {
  return put_secret_record(service.vault(), record);
}

// Only words the name clash message; the spaces are not checked here. No list means personal,
// while an empty list stays empty.
std::vector<std::string> requested_spaces(const Json& body) {
  const Json* spaces = member(body, "spaces");
  if (!spaces || !spaces->is_array()) return {"personal"};
  std::vector<std::string> out;
  for (const Json& s : *spaces)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

Answer answer_list(const SecretsService& service) { return json_answer(200, answer_secret_list(service)); }

}  // namespace

Answer secrets_starting_answer() {
  return json_error_message_answer(503, "starting", "Secrets are starting: try again in a moment.");
}

namespace {

// How often a secret was used and its newest use (the log is kept oldest
// first, so the last row of the secret); null when never.
struct UseFigures {
  std::size_t count = 0;
  const UseRow* newest = nullptr;  // only while the vault's lock is held
  Json last = Json();
};

void count_use(UseFigures& f, const UseRow& u) {
  ++f.count;
  f.newest = &u;
}
// Inside the lock, once the log has been walked.
void settle(UseFigures& f) {
  if (f.newest) f.last = Json{{"at", f.newest->at}, {"ok", f.newest->ok}, {"tool", f.newest->tool}};
  // The pointer leads into the vault's log, which a later change replaces, so the figures are
  // copied out and the pointer dropped before the lock goes.
  f.newest = nullptr;
}

Json secret_answer_with(const SecretRow& row, bool signed_in, const UseFigures& uses);

}  // namespace

// Walks the whole log for one secret; for many secrets answer_secret_list gathers the figures in a
// single walk.
Json secret_answer_json(const SecretsService& service, const SecretRow& row, bool signed_in) {
  UseFigures figures;
  service.vault().read([&](const VaultContents& c) {
    for (const UseRow& u : c.uses)
      if (u.secret == row.id) count_use(figures, u);
    settle(figures);
  });
  return secret_answer_with(row, signed_in, figures);
}

namespace {

// Takes no lock and reads no file: the caller hands in the figures and whether someone is signed
// in. The row's value is not among the members, and a member added here shows up both in the list
// and in the answers about one secret.
Json secret_answer_with(const SecretRow& row, bool signed_in, const UseFigures& figures) {
  Json out = Json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["description"] = row.description;
  out["domains"] = row.domains;
  out["kind"] = row.kind;
  out["mine"] = row.mine;
  out["owner"] = Json{{"id", row.owner}, {"name", row.ownerName ? Json(*row.ownerName) : Json()}};
  Json team = row.team ? Json{{"id", row.team->id}, {"name", row.team->name}} : Json();
  Json scope = Json::object();
  if (!row.mine) {
    scope["kind"] = "shared-with-me";
    scope["team"] = team;
    scope["by"] = row.ownerName ? Json(*row.ownerName) : row.sharedBy ? Json(*row.sharedBy) : Json();
  } else if (is_secret_shared(row)) {
    const Json* everyone = json_member(row.shared, "everyone");
    // `everyone` set to an object means the whole team, and it decides the kind even when people
    // are listed as well.
    const bool to_everyone = everyone && everyone->is_object();
    Json people = Json::array();
    if (const Json* members = json_member(row.shared, "members"); members && members->is_array())
      for (const Json& m : *members)
        people.push_back(Json{{"user", json_member_or_null(m, "user")},
                              {"name", json_member_or_null(m, "name")},
                              {"email", json_member_or_null(m, "email")}});
    scope["kind"] = to_everyone ? "team" : "people";
    scope["team"] = team;
    scope["everyone"] = to_everyone;
    scope["people"] = std::move(people);
  } else {
    // "local" needs both: nobody signed in and no owner on the record. A row with an owner is
    // "personal" even when nobody is signed in.
    scope["kind"] = signed_in || !row.owner.empty() ? "personal" : "local";
  }
  out["scope"] = std::move(scope);
  if (row.mine) out["spaces"] = secret_row_spaces(row);
  else out["spaces"] = row.team ? Json::array({row.team->id}) : Json::array();
  out["version"] = row.version;
  out["createdAt"] = row.createdAt;
  out["updatedAt"] = row.updatedAt;
  out["valueAt"] = row.valueAt;
  out["replaceHint"] = row.replaceHint;
  // Counts the rows still in the log, so it stops at the 200 kept per secret.
  out["uses"] = figures.count;
  out["lastUse"] = figures.last;
  out["always"] = Json::array();
  return out;
}

}  // namespace

// Leaves out records without a name and the credentials add_connection_secret makes, then sorts
// mine first and by name without regard to case.
Json answer_secret_list(const SecretsService& service) {
  const bool signed_in = !read_current_user(service).id.empty();
  std::vector<SecretRow> rows = list_visible_secrets(service);
  std::erase_if(rows, [](const SecretRow& r) { return r.name.empty() || r.kind == "connection"; });
  std::stable_sort(rows.begin(), rows.end(), [](const SecretRow& a, const SecretRow& b) {
    if (a.mine != b.mine) return a.mine;
    return cmp_text_casefold_then_raw(a.name, b.name) < 0;
  });
  // One pass over the log for every listed secret.
  std::unordered_map<std::string, UseFigures> figures;
  // An entry for each listed row comes first: the walk then skips uses of other secrets with one
  // lookup, and a secret never used keeps a count of 0 and a null last use.
  for (const SecretRow& row : rows) figures.try_emplace(row.id);
  service.vault().read([&](const VaultContents& c) {
    for (const UseRow& u : c.uses)
      if (auto it = figures.find(u.secret); it != figures.end()) count_use(it->second, u);
    for (auto& [id, f] : figures) settle(f);
  });
  Json secrets = Json::array();
  for (const SecretRow& row : rows) secrets.push_back(secret_answer_with(row, signed_in, figures[row.id]));
  const std::string seal_to = service.seal_to();
  const std::string notice = service.vault().notice();
  auto sync_error = service.last_sync_error();
  Json out = Json::object();
  out["secrets"] = std::move(secrets);
  out["signedIn"] = signed_in;
  out["sealTo"] = seal_to;
  // Whoever seals a value for this computer must use this context, because take_secret_value opens
  // with the same one.
  out["sealContext"] = secret_value_seal_context(service.identity().key.pub);
  out["problem"] = notice.empty() ? Json() : Json(notice);
  out["syncError"] = sync_error ? Json(*sync_error) : Json();
  return out;
}

// Compares ASCII letters without case, so "stripe_key" clashes with "STRIPE_KEY". Copies shared
// with me don't count. `except_id` lets a secret keep its own name or change its case; empty, it
// excludes nothing.
std::optional<SecretRow> find_own_secret_by_name(const std::vector<SecretRow>& visible, std::string_view name,
                                                 std::string_view except_id) {
  for (const SecretRow& row : visible) {
    if (!row.mine || (!except_id.empty() && row.id == except_id)) continue;
    if (equals_ascii_ci(row.name, name)) return row;
  }
  return std::nullopt;
}

// Says where the existing secret is usable and what to do instead. With the existing one in
// personal and a request for personal and team T, only T is new, so the hint is to add T to it;
// with nothing new the hint is to replace the value.
std::string word_name_clash_message(const SecretsService& service, const SecretRow& existing,
                                    const std::vector<std::string>& requested) {
  const std::optional<Json> teams = service.my_teams();
  auto space_name = [&](const std::string& id) -> std::string {
    if (id == "personal") return "Personal";
    // The team list may be absent; an unknown id is then worded as "another team" rather than
    // shown.
    if (teams && teams->is_array())
      for (const Json& team : *teams) {
        if (!team.is_object() || json_string_field(team, "id") != id) continue;
        const Json* name = json_member(team, "name");
        return name && name->is_string() ? name->get<std::string>() : "another team";
      }
    return "another team";
  };
  auto names_of = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const std::string& id : ids) names.push_back(space_name(id));
    return join_names(names);
  };
  // No stored list counts as personal, unlike an empty list, which means no space at all.
  const std::vector<std::string> where_ids = existing.spaces ? *existing.spaces : std::vector<std::string>{"personal"};
  const std::string where =
      where_ids.empty() ? " (not usable in any space yet)" : ", usable in " + names_of(where_ids);
  std::vector<std::string> fresh;
  for (const std::string& s : requested)
    if (std::find(where_ids.begin(), where_ids.end(), s) == where_ids.end()) fresh.push_back(s);
  const std::string hint =
      fresh.empty() ? "If it's the same one with a new value, use Replace value… on " + existing.name + "."
                    : "If it's the same one, don't add it again: add " + names_of(fresh) + " to " + existing.name +
                          "'s Usable in… (Settings → You → Your secrets).";
  return "You already have a secret called " + existing.name + where +
         ". Each of your secrets needs its own name, even in different teams: call this one something else. " + hint;
}

// Gives the trimmed spaces in order, each once. The limit is tested after repeats are dropped: 51
// entries with one repeat make 50 and pass. An empty list is valid and means usable nowhere.
std::expected<std::vector<std::string>, std::string> check_secret_spaces(const Json& value) {
  const std::string not_a_list = "Usable in is a list of spaces.";
  if (!value.is_array()) return std::unexpected(not_a_list);
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) return std::unexpected(not_a_list);
    std::string text(trim_unicode(item.get_ref<const std::string&>()));
    if (text != "personal" && !is_space_word(text))
      return std::unexpected("\"" + std::string(cut_chars(text, 40)) + "\" is not a space.");
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  if (out.size() > kMaxSpaces) return std::unexpected(std::string("Too many spaces."));
  return out;
}

// A sealed value wins over a plain one when both are given, and is accepted from other screens
// too; a plain one is taken only when `local` is true. The checks after the two branches, for
// empty, size and NUL, hold for both.
std::expected<std::string, ApiError> take_secret_value(const SecretsService& service, const Json& body, bool local) {
  auto bad = [](std::string message) { return api_error(400, "bad_value", std::move(message)); };
  if (!body.is_object()) return bad("Give the value.");
  std::string value;
  const Json* sealed = json_member(body, "sealed");
  if (sealed && sealed->is_string()) {
    const Json* from = json_member(body, "from");
    std::optional<Bytes> sender;
    // A missing key and one that doesn't decode both leave `sender` empty and get the same answer.
    if (from && from->is_string())
      if (auto decoded = remote_kit::decode_base64url(from->get_ref<const std::string&>())) sender = std::move(*decoded);
    if (!sender) return bad("A sealed value names the key it was sealed with.");
    const std::string context = secret_value_seal_context(service.identity().key.pub);
    auto opened = remote_kit::open_sealed_message(
        service.identity().key, *sender, sealed->get_ref<const std::string&>(),
        std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
    if (!opened) return bad("The value could not be opened here: seal it to this computer's key.");
    value.assign(opened->begin(), opened->end());
    if (!is_valid_utf8(value)) return bad("A value is text.");
  } else {
    const Json* plain = json_member(body, "value");
    if (!plain || !plain->is_string()) return bad("Give the value.");
    if (!local)
      return api_error(400, "seal_it", "A value from another screen must be sealed to this computer's key.");
    value = plain->get<std::string>();
  }
  if (value.empty()) return bad("The value is empty.");
  if (value.size() > kMaxValueBytes) return bad("A value is at most 16 KB.");
  if (value.find('\0') != std::string::npos) return bad("A value can't contain a NUL character.");
  return value;
}

// Gives the sentence for a bad seed, or none. The parsed seed is thrown away: the value is stored
// as it was given.
std::optional<std::string> check_totp_seed_value(std::string_view kind, std::string_view value) {
  if (kind != "totp") return std::nullopt;
  auto seed = parse_totp_seed(value);
  if (seed) return std::nullopt;
  return seed.error().message;
}

// The checks run from the name to the spaces, and nothing is stored until all have passed, so a
// refused request leaves the vault as it was.
Answer add_secret(SecretsService& service, const Json& body, bool local) {
  const std::string name = trimmed_text(member(body, "name"));
  if (!is_valid_secret_name(name)) return error_answer(400, "bad_name", kBadName);
  const std::vector<SecretRow> visible = list_visible_secrets(service);
  if (auto clash = find_own_secret_by_name(visible, name))
    return error_answer(409, "exists", word_name_clash_message(service, *clash, requested_spaces(body)));
  auto domains = normalize_secret_domains(member(body, "domains"));
  if (!domains) return error_answer(400, "bad_domains", domains.error().message);
  std::string kind;
  if (const Json* k = member(body, "kind"); k && k->is_string()) {
    const std::string& given = k->get_ref<const std::string&>();
    // "value", an empty text and a missing kind all end as the empty kind.
    if (given == "totp") kind = "totp";
    else if (!given.empty() && given != "value")
      return error_answer(400, "bad_kind", "A secret is a value or a TOTP seed, not “" + given + "”.");
  }
  auto value = take_secret_value(service, body, local);
  if (!value) return error_answer(value.error());
  if (auto bad = check_totp_seed_value(kind, *value)) return error_answer(400, "bad_value", *bad);
  std::optional<std::vector<std::string>> spaces;
  if (const Json* s = member(body, "spaces"); s && !s->is_null()) {
    auto checked = check_secret_spaces(*s);
    if (!checked) return error_answer(400, "bad_spaces", checked.error());
    spaces = std::move(*checked);
  }
  SecretRow row = new_secret_row(service, name, std::move(*value));
  row.description = cut_description(member(body, "description"));
  row.domains = std::move(*domains);
  row.kind = kind;
  row.spaces = std::move(spaces);
  if (auto st = put_secret_record(service, row); !st) return vault_error("The secret", st.error());
  service.schedule_secrets_sync(0);
  // The row's owner already shows that someone was signed in; the signed-in user is read again
  // only when it is empty.
  const bool signed_in = !row.owner.empty() || !read_current_user(service).id.empty();
  return json_answer(201, Json{{"secret", secret_answer_json(service, row, signed_in)}});
}

// Members that are absent leave their field alone. Those given are checked before the record is
// touched, so one bad member means no change at all.
Answer change_secret(SecretsService& service, const std::string& id, const Json& body) {
  auto found = find_visible_secret(service, id);
  if (!found) return not_found();
  if (!found->mine) return error_answer(403, "forbidden", "Only its owner changes a secret.");
  std::optional<std::string> name;
  if (const Json* n = member(body, "name"); n && n->is_string()) {
    name = trimmed_text(n);
    if (!is_valid_secret_name(*name)) return error_answer(400, "bad_name", kBadName);
    // The secret's own id is passed, or sending its present name would clash with itself.
    if (auto clash = find_own_secret_by_name(list_visible_secrets(service), *name, id))
      return error_answer(409, "exists", word_name_clash_message(service, *clash, secret_row_spaces(*found)));
  }
  std::optional<std::vector<std::string>> domains;
  if (const Json* d = member(body, "domains")) {
    auto normal = normalize_secret_domains(d);
    if (!normal) return error_answer(400, "bad_domains", normal.error().message);
    domains = std::move(*normal);
  }
  std::optional<std::string> description;
  if (const Json* d = member(body, "description"); d && d->is_string()) description = cut_description(d);
  std::optional<std::vector<std::string>> spaces;
  // A null here is as good as absent, whereas a null `domains` goes to normalize_secret_domains.
  if (const Json* s = member(body, "spaces"); s && !s->is_null()) {
    auto checked = check_secret_spaces(*s);
    if (!checked) return error_answer(400, "bad_spaces", checked.error());
    spaces = std::move(*checked);
  }
  const std::string device = service.device_id();
  // Edits the record now in the vault, not the copy found above, so fields this request doesn't
  // name keep what they hold by now.
  auto changed = change_record(service, id, [&](SecretRow& row) {
    if (name) row.name = *name;
    if (domains) row.domains = *domains;
    if (description) row.description = *description;
    if (spaces) row.spaces = *spaces;
    row.updatedAt = now_ms();
    row.byDevice = device;
    // Set in the same saved change as the edit, so this edit is not stored without its sync marks.
    row.synced = false;
    if (row.room) row.roomDirty = true;
  });
  if (!changed) return vault_error("The secret's change", changed.error());
  service.schedule_secrets_sync(0);
  return secret_or_null(service, *changed);
}

Answer replace_secret_value(SecretsService& service, const std::string& id, bool local, const Json& body) {
  auto found = find_visible_secret(service, id);
  if (!found) return not_found();
  if (!found->mine) return error_answer(403, "forbidden", "Only its owner replaces a secret's value.");
  auto value = take_secret_value(service, body, local);
  if (!value) return error_answer(value.error());
  // The kind comes from the copy found above; change_secret has no way to alter it.
  if (auto bad = check_totp_seed_value(found->kind, *value)) return error_answer(400, "bad_value", *bad);
  const std::string device = service.device_id();
  auto changed = change_record(service, id, [&](SecretRow& row) {
    row.value = *value;
    // A new value takes version 1 to 2 and moves `valueAt`; change_secret leaves both alone.
    row.version += 1;
    row.valueAt = row.updatedAt = now_ms();
    row.byDevice = device;
    row.synced = false;
    row.replaceHint = Json();
    if (row.room) row.roomDirty = true;
  });
  if (!changed) return vault_error("The secret's new value", changed.error());
  service.schedule_secrets_sync(0);
  return secret_or_null(service, *changed);
}

Answer delete_secret(SecretsService& service, const std::string& id) {
  auto found = find_visible_secret(service, id);
  if (!found) return not_found();
  if (!found->mine)
    return error_answer(403, "forbidden", "Only its owner deletes a secret; ask them to stop sharing it.");
  const std::string device = service.device_id();
  // The record stays, emptied and marked deleted, so there is still a row for the sync pass asked
  // for below. Its name is free again, since deleted records are not among the visible ones.
  auto changed = change_record(service, id, [&](SecretRow& row) {
    row.deleted = true;
    row.value.clear();
    row.updatedAt = now_ms();
    row.byDevice = device;
    row.synced = false;
  });
  // A record already gone is no error here, so the answer is still ok.
  if (!changed) return vault_error("The secret's removal", changed.error());
  service.schedule_secrets_sync(0);
  return json_answer(200, Json{{"ok", true}});
}

Answer answer_secret_usage_log(const SecretsService& service, const std::string& id) {
  auto found = find_visible_secret(service, id);
  if (!found) return not_found();
  if (!found->mine) return error_answer(403, "forbidden", "Only its owner sees a secret's usage log.");
  const bool signed_in = !read_current_user(service).id.empty();
  Json out = Json::object();
  out["secret"] = secret_answer_json(service, *found, signed_in);
  out["uses"] = use_rows_json(secret_use_rows(service, id));
  return json_answer(200, std::move(out));
}

// A failed write gets a sentence that names `what` was not saved; other errors go through
// to_api_error, and `what` is not used.
ApiError vault_refusal(std::string_view what, const Error& e) {
  if (!is_write_failure(e)) return to_api_error(e, 500);
  return ApiError{"not_saved", not_saved_sentence(what, e.message), 500};
}

// The name, spaces and domains are stored as given: the caller checks them, and asks for a sync
// pass if one is needed.
std::expected<SecretRow, ApiError> add_connection_secret(SecretsService& service, const std::string& name,
                                                         const Json& body, bool local,
                                                         std::optional<std::vector<std::string>> spaces,
                                                         std::vector<std::string> domains) {
  auto value = take_secret_value(service, body, local);
  if (!value) return std::unexpected(value.error());
  SecretRow row = new_secret_row(service, name, std::move(*value));
  row.description = "A team connection's credential";
  row.kind = "connection";
  row.spaces = std::move(spaces);
  row.domains = std::move(domains);
  if (auto st = put_secret_record(service, row); !st) return std::unexpected(vault_refusal("The connection's credential", st.error()));
  return row;
}

// The coroutine's frame holds the service and the request until the last wait ends, so the jobs
// may capture both by reference.
Task<Answer> route_secrets_api(std::shared_ptr<SecretsService> service, SecretsRequest request) {
  // An id has at least 8 characters, so "sync" cannot be taken for one. A path that ends in /value
  // after the id gives "/value" as the second group.
  static const RE2 kSecretPath(R"(^/api/secrets/([A-Za-z0-9-]{8,64})(/[a-z]+)?$)");
  const bool local = !request.device.has_value();
  if (request.path == "/api/secrets" && request.method == "GET") {
    auto job = [&service] { return answer_list(*service); };
    co_return co_await run_blocking(job);
  }
  if (request.path == "/api/secrets" && request.method == "POST") {
    auto job = [&service, &request, local] { return add_secret(*service, request.body, local); };
    co_return co_await run_blocking(job);
  }
  if (request.path == "/api/secrets/sync" && request.method == "POST") {
    // The sync is given nothing from the body, so the body is let go before that wait.
    request.let_body_go();
    co_await run_secrets_sync(service);
    auto job = [&service] { return answer_list(*service); };
    co_return co_await run_blocking(job);
  }
  auto groups = regex_find(kSecretPath, request.path);
  if (!groups) co_return not_found();
  const std::string id((*groups)[1]);
  // A group that took no part in the match has null data, which becomes an empty `sub`.
  const std::string sub((*groups)[2].data() ? std::string((*groups)[2]) : std::string());
  const std::string& m = request.method;
  // Stays empty when the method or the last part of the path fits nothing, which ends in a 404.
  std::function<Answer()> job;
  if (sub.empty() && m == "PATCH") job = [&] { return change_secret(*service, id, request.body); };
  else if (sub.empty() && m == "DELETE") job = [&] { return delete_secret(*service, id); };
  else if (sub == "/log" && m == "GET") job = [&] { return answer_secret_usage_log(*service, id); };
  else if (sub == "/value" && m == "PUT") job = [&] { return replace_secret_value(*service, id, local, request.body); };
  else if ((sub == "/share" || sub == "/unshare") && m == "POST") {
    // Holds its own shared pointer, as it is moved into another coroutine.
    MembersLookup members = [service](std::string team) { return fetch_team_members_with_devices(service, team); };
    if (sub == "/share")
      co_return co_await share_secret(service, id, std::move(members), std::move(request.body),
                                      std::move(request.body_room));
    co_return co_await unshare_secret(service, id, std::move(members), std::move(request.body),
                                      std::move(request.body_room));
  }
  else if (sub == "/recipients" && m == "GET") {
    auto teams_job = [&service] { return service->my_teams(); };
    std::optional<Json> teams = co_await run_blocking(teams_job);
    ShareOptionsInputs inputs;
    if (teams && teams->is_array()) inputs.teams = std::move(*teams);
    inputs.members = [service](std::string team) { return fetch_team_members_with_devices(service, team); };
    inputs.directory = service->rooms().links().fetch_team_directory;
    co_return co_await secret_share_options(service, id, std::move(inputs));
  }
  if (!job) co_return not_found();
  co_return co_await run_blocking(std::move(job));
}

}  // namespace ax
