#include "connectors/aws_sts.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/aws_checks.hpp"

namespace ax {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "YYYYMMDDTHHMMSSZ" of a time.
std::string request_time(std::int64_t now_ms) {
  const std::string t = format_ms_as_utc_datetime(now_ms);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  const std::size_t tp = t.find('T');
  const std::string date = t.substr(0, tp);
  std::string out;
  for (char c : date)
    if (c != '-') out += c;
  out += 'T';
  out += t.substr(tp + 1, 2) + t.substr(tp + 4, 2) + t.substr(tp + 7, 2);
  out += 'Z';
  return out;
}

std::string_view default_port_of(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

}  // namespace

std::string aws_uri_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string clean_role_session_name(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size() && chars < 64) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("+=,.@-_").find(static_cast<char>(c)) != std::string_view::npos;
      out += kept ? static_cast<char>(c) : '-';
      ++pos;
    } else {
      (void)next_scalar(text, pos);  // one character, however many bytes
      out += '-';
    }
    ++chars;
  }
  while (out.size() < 2) out += '-';
  return out;
}

std::uint64_t clamp_assume_role_duration(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 900, 43200); }

std::string assume_role_form_body(const AssumeRoleRequest& request) {
  std::string body = "Action=AssumeRole&Version=2011-06-15";
  body += "&RoleArn=" + aws_uri_encode(request.role_arn);
  body += "&RoleSessionName=" + aws_uri_encode(request.session_name);
  body += "&DurationSeconds=" + std::to_string(request.duration_seconds);
  if (request.external_id && !request.external_id->empty()) body += "&ExternalId=" + aws_uri_encode(*request.external_id);
  return body;
}

std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view inner = trim_unicode(xml.substr(from, end - from));
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    bool replaced = false;
    if (inner[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (inner.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += inner[i++];
  }
  return out;
}

std::expected<HttpHeaders, std::string> sign_aws_form_post(std::string_view url, std::string_view body,
                                                           std::string_view region, std::string_view service,
                                                           const AwsCredentials& signer, std::int64_t now_ms) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const boost::urls::url_view u = *parsed;

  const std::string amz_date = request_time(now_ms);
  const std::string date = amz_date.substr(0, 8);

  std::string host(u.encoded_host());
  if (u.has_port() && u.port() != default_port_of(u.scheme())) host += ":" + std::string(u.port());
  std::vector<std::pair<std::string, std::string>> signed_headers = {
      {"content-type", std::string(trim_unicode(kFormType))}, {"host", host}, {"x-amz-date", amz_date}};
  if (signer.session_token) signed_headers.emplace_back("x-amz-security-token", *signer.session_token);
  std::sort(signed_headers.begin(), signed_headers.end());

  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  for (auto param : u.params()) query.emplace_back(aws_uri_encode(param.key), aws_uri_encode(param.value));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }
  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  const std::string canonical = fmt::format("POST\n{}\n{}\n{}\n{}\n{}", path, canonical_query, canonical_headers,
                                            names, sha256_hex(body));
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical));

  Bytes key = hmac_sha256(bytes_of("AWS4" + signer.secret_access_key), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hmac_sha256_hex(key, to_sign);

  HttpHeaders out;
  out.emplace_back("Content-Type", std::string(kFormType));
  out.emplace_back("x-amz-date", amz_date);
  if (signer.session_token) out.emplace_back("x-amz-security-token", *signer.session_token);
  out.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                signer.access_key_id, scope, names, signature));
  return out;
}

std::expected<AwsCredentials, std::string> read_assume_role_answer(int status, std::string_view body,
                                                                   std::string_view role_arn) {
  if (status != 200) {
    const std::string code = xml_tag_text(body, "Code").value_or(std::to_string(status));
    const std::string message(cut_chars(xml_tag_text(body, "Message").value_or(""), 200));
    const std::string detail = message.empty() ? "" : ": " + message;
    if (code == "AccessDenied")
      return std::unexpected(fmt::format(
          "AWS refused to let the assumer credential assume {} (AccessDenied{}). Check the role's trust policy (the "
          "assumer's principal, the external id) and that the assumer may sts:AssumeRole it.",
          role_arn, detail));
    if (code == "ExpiredToken") return std::unexpected(std::string("The assumer credential has expired: replace it."));
    if (code == "InvalidClientTokenId" || code == "SignatureDoesNotMatch")
      return std::unexpected(
          std::string("AWS doesn't know the assumer credential (it was deleted or rotated): replace it."));
    return std::unexpected(fmt::format("AWS STS refused it ({}{}).", code, detail));
  }
  AwsCredentials out;
  out.access_key_id = xml_tag_text(body, "AccessKeyId").value_or("");
  out.secret_access_key = xml_tag_text(body, "SecretAccessKey").value_or("");
  out.session_token = xml_tag_text(body, "SessionToken");
  if (auto expiration = xml_tag_text(body, "Expiration")) out.expires_at_ms = parse_rfc3339_millis(*expiration);
  if (out.access_key_id.empty() || out.secret_access_key.empty())
    return std::unexpected(std::string("AWS STS's answer had no credentials."));
  return out;
}

Task<std::expected<AwsCredentials, std::string>> assume_aws_role(AssumeRoleRequest request) {
  if (!is_role_arn(request.role_arn)) co_return std::unexpected(std::string(kNotARoleArn));
  request.session_name = clean_role_session_name(request.session_name);
  request.duration_seconds = clamp_assume_role_duration(request.duration_seconds);
  const std::string body = assume_role_form_body(request);
  const std::string url = request.endpoints.sts + "/";
  if (auto refused = check_aws_endpoint_url(url)) co_return std::unexpected(std::move(*refused));
  auto headers = sign_aws_form_post(url, body, request.region, "sts", request.assumer, now_ms());
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  HttpRequest post;
  post.method = "POST";
  post.url = url;
  post.headers = std::move(*headers);
  post.body = body;
  post.timeout = std::chrono::seconds(20);
  auto answer = co_await shared_http_client().fetch(std::move(post));
  if (!answer) {
    const std::string why = answer.error().message.empty() ? answer.error().code : answer.error().message;
    co_return std::unexpected(fmt::format("AWS STS can't be reached ({}).", cut_chars(why, 120)));
  }
  co_return read_assume_role_answer(answer->status, decode_utf8_lossy(answer->body), request.role_arn);
}

}  // namespace ax
