/*
 * Turns the JSON of the vault's connection records into structs and back. The text readers parse
 * strictly through `parse_conn_text`, then hand the value to the reader for already parsed JSON,
 * so both ways in share one set of checks and sentences. Failures worded here carry the code in
 * `kCode`.
 */
#include "connections/conn_record.hpp"

#include <fmt/format.h>

#include "common/json_maps.hpp"

namespace ax {

namespace {

constexpr std::string_view kCode = "bad_connection";

template <class R>
Result<R> read_record(const Json& value, std::string_view record) {
  // A list longer than the record is refused before its members are read: a `Client` given as four
  // values answers "invalid length: struct Client has 3 fields". A shorter list passes this check.
  if (value.is_array() && value.size() > json_member_count<R>())
    return fail(std::string(kCode), fmt::format("invalid length: {} has {} fields", record, json_member_count<R>()));
  auto read = read_json_record<R>(value, /*positional=*/true);
  if (!read) return std::unexpected(conn_record_error(read.error(), record));
  return std::move(*read);
}

}  // namespace

Error conn_record_error(const JsonRecordFault& fault, std::string_view record) {
  if (fault.member.empty()) return Error{std::string(kCode), fmt::format("invalid type: expected {}", record)};
  // A fault inside a nested record is named by its path: within "grant", member "expiresAt" gives
  // `grant.expiresAt`.
  const std::string member = fault.within.empty() ? fault.member : fault.within + "." + fault.member;
  return Error{std::string(kCode), fmt::format("{} field `{}`", fault.missing ? "missing" : "invalid type for", member)};
}

Result<Json> parse_conn_text(std::string_view text) {
  auto parsed = parse_strict_with_maps(text, {}, kConnMapMembers);
  if (parsed) return parsed;
  // "duplicate member \"id\"" -> "duplicate field `id`".
  const std::string& why = parsed.error().message;
  constexpr std::string_view kDuplicate = "duplicate member \"";
  // For the member `id` the reader's sentence has 21 characters; less the 18 of the prefix and the
  // closing quote, the 2 of the name are left. Other sentences go out as they came.
  if (why.starts_with(kDuplicate) && why.ends_with('"'))
    return fail(std::string(kCode),
                "duplicate field `" + why.substr(kDuplicate.size(), why.size() - kDuplicate.size() - 1) + "`");
  return fail(std::string(kCode), why);
}

Result<Conn> conn_from_json_value(const Json& value) { return read_record<Conn>(value, "struct Conn"); }

Result<Conn> read_conn_json(std::string_view text) {
  auto value = parse_conn_text(text);
  if (!value) return std::unexpected(value.error());
  return conn_from_json_value(*value);
}

Result<std::optional<Grant>> grant_from_json_value(const Json& value) {
  // Null is a successful reading without a grant, so a caller has to check both the result and the
  // optional inside it.
  if (value.is_null()) return std::optional<Grant>();
  auto grant = read_record<Grant>(value, "struct Grant");
  if (!grant) return std::unexpected(grant.error());
  return std::optional<Grant>(std::move(*grant));
}

Result<std::optional<Grant>> read_grant_json(std::string_view text) {
  auto value = parse_conn_text(text);
  if (!value) return std::unexpected(value.error());
  return grant_from_json_value(*value);
}

Result<Client> client_from_json_value(const Json& value) { return read_record<Client>(value, "struct Client"); }

Result<Client> read_client_json(std::string_view text) {
  auto value = parse_conn_text(text);
  if (!value) return std::unexpected(value.error());
  return client_from_json_value(*value);
}

Result<AwsDef> aws_def_from_json_value(const Json& value) { return read_record<AwsDef>(value, "struct AwsDef"); }

Result<SsoSession> sso_session_from_json_value(const Json& value) {
  return read_record<SsoSession>(value, "struct SsoSession");
}

Json conn_json(const Conn& conn) { return write_json_record(conn); }
Json sso_session_json(const SsoSession& session) { return write_json_record(session); }

}  // namespace ax
