/*
 * Runs a machine test as a chain of steps: ssh's settings, reaching the port, the host key,
 * signing in, Claude Code and the service. The steps share a Run, where earlier ones leave what
 * later ones need, such as the settings ssh resolved and the machine's home, so their order
 * matters. A step that returns false ends the chain. After waiting on ssh or the network, the
 * steps ask test_still_open before they set a verdict, since a cancel or the time limit may have
 * closed the test meanwhile. Facts about the machine come from shell scripts that print lines with
 * __VQ_ markers.
 */
#include "machine_test/test_runner.hpp"

#include <arpa/inet.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/env.hpp"
#include "common/first_of.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "machine_test/known_hosts.hpp"
#include "machine_test/net_steps.hpp"
#include "machine_test/probe_readers.hpp"
#include "machine_test/ssh_failure.hpp"
#include "machines/machine_host.hpp"
#include "machines/ssh_command.hpp"
#include "service/service_plan.hpp"

namespace ax {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// The display name given to classify_ssh_failure, which capitalises it where a sentence begins
// with it: "The machine closed the connection before sign-in".
constexpr std::string_view kName = "the machine";

// With these methods off, ssh still checks the host key and then normally stops at "Permission
// denied (...)", which lists what the server offers. host_key_step takes that line as a sign that
// the key was accepted.
std::vector<std::string> no_sign_in_options() {
  return {"-o", "PubkeyAuthentication=no",  "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
          "-o", "HostbasedAuthentication=no", "-o", "GSSAPIAuthentication=no"};
}

// The buffer's 16 bytes are the size of an IPv6 address, the larger of the two.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// "file:12" → "file".
std::string strip_line_suffix(std::string_view location) {
  // A number must follow the last colon. "dir:b" stays whole because "b" is no line number, and so
  // does a path that ends in a colon.
  auto colon = location.rfind(':');
  if (colon == std::string_view::npos) return std::string(location);
  std::string_view tail = location.substr(colon + 1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) return std::string(location);
  return std::string(location.substr(0, colon));
}

// A group that took no part in the match has a null data pointer and gives none; a group that
// matched nothing gives an empty string. The copy doesn't depend on `text` staying alive.
std::optional<std::string> first_group(const RE2& re, std::string_view text, int group = 1) {
  auto m = regex_find(re, text);
  if (!m || (*m)[group].data() == nullptr) return std::nullopt;
  return std::string((*m)[group]);
}

// The state of one test run. It lives in run_machine_test's frame, and the steps take it by
// reference; each is awaited there, so the reference outlasts them.
struct Run {
  std::shared_ptr<MachineTest> test;
  std::shared_ptr<const MachineTestEnv> env;
  // The ssh options common to the steps' commands; a step works on a copy and adds its own.
  std::vector<std::string> base;
  std::string target;
  // Empty until settings_step has read ssh's answer; the reach and host key steps depend on it.
  SshEffectiveSettings settings;
  std::string host_key_err;  // the host key run's standard error
  std::string remote_home;   // the machine's home, from the sign-in output
};

Task<TestSshRun> ssh(Run& r, std::vector<std::string> args, milliseconds limit) {
  co_return co_await r.env->run_ssh(std::move(args), limit, r.test);
}

// Step 1. False when the runner ends here.
Task<bool> settings_step(Run& r) {
  auto& t = *r.test;
  if (!t.start_step("settings", "Asking ssh what it will use…")) co_return false;
  std::vector<std::string> args = r.base;
  // -G makes ssh print the settings it would use for the target and exit without connecting.
  args.emplace_back("-G");
  args.push_back(r.target);
  TestSshRun run = co_await ssh(r, std::move(args), milliseconds(8000));
  if (!t.test_still_open()) co_return false;
  if (run.start_failure) {
    t.set_step_verdict("settings", "fail",
                       *run.start_failure == "ENOENT"
                           ? "ssh isn't installed on this computer: Pelorcast uses the system ssh (OpenSSH)."
                           : "ssh could not start: " + *run.start_failure);
    t.skip_open_steps("Skipped: needs ssh.");
    co_return false;
  }
  // The exit code is optional, and an empty one also compares unequal to 0, so a run that was
  // stopped before it could exit lands here too.
  if (run.exit_code != 0) {
    auto failure = classify_ssh_failure(run.err, kName);
    t.set_step_verdict("settings", "fail", failure.message, last_ssh_error_line(run.err));
    t.skip_open_steps("Skipped: fix the ssh settings first.");
    co_return false;
  }
  r.settings = read_ssh_config_dump(run.out);
  t.set_settings(r.settings);
  const SshEffectiveSettings& s = r.settings;
  const std::string home = home_folder_text();
  std::vector<std::string> existing;
  // ssh -G lists its default identity files whether or not they exist, so only those found on this
  // computer count as keys.
  for (const auto& path : expand_tilde_all(s.identity_files)) {
    std::error_code ec;
    if (fs::exists(path, ec)) existing.push_back(tilde_path(path, home));
  }
  // With IdentitiesOnly, ssh uses the configured identity files even if an agent offers more, so
  // the agent is not counted as a source of keys.
  const bool agent = read_env_nonempty("SSH_AUTH_SOCK").has_value() && !s.identities_only;
  const auto& given = t.input().identity_file;
  std::string identity = !existing.empty() ? join_texts(existing, ", ") : given ? *given : "\u2014";
  if (agent) identity += " (and ssh-agent)";
  StepFacts facts = {{"HostName", s.hostname}, {"User", s.user}, {"Port", std::to_string(s.port)}, {"IdentityFile", identity}};
  if (s.proxy_jump) facts.emplace_back("ProxyJump", *s.proxy_jump);
  if (s.proxy_command) facts.emplace_back("ProxyCommand", *s.proxy_command);
  const auto at = r.target.find('@');
  const std::string typed_host = at == std::string::npos ? r.target : r.target.substr(at + 1);
  const std::string description =
      fmt::format("{}{}@{}:{}{}", typed_host != s.hostname ? r.target + " \u2192 " : "", s.user, s.hostname, s.port,
                  s.proxy_jump ? " through " + *s.proxy_jump : "");
  std::error_code ec;
  // Tested before the case of no key at all, because a path the person gave and that is missing is
  // the more exact hint.
  if (given && !fs::exists(expand_home_path(*given), ec))
    t.set_step_verdict("settings", "warn",
                       fmt::format("ssh connects to {}, but the identity file {} isn't on this computer.", description, *given),
                       std::nullopt, std::move(facts));
  else if (existing.empty() && !agent)
    t.set_step_verdict("settings", "warn",
                       fmt::format("ssh connects to {}, but no key was found (no identity file, no ssh-agent). Make one "
                                   "with ssh-keygen, or set the identity file.",
                                   description),
                       std::nullopt, std::move(facts));
  else
    t.set_step_verdict("settings", "ok", fmt::format("ssh connects to {}.", description), std::nullopt, std::move(facts));
  // True after a warning as well: the host and its key can be checked without a usable identity
  // file.
  co_return true;
}

// Step 2.
Task<bool> reach_step(Run& r) {
  auto& t = *r.test;
  const SshEffectiveSettings& s = r.settings;
  // A direct connection from this computer would say nothing about a machine behind a jump host or
  // proxy command, so the step is skipped and the chain goes on.
  if (s.proxy_jump || s.proxy_command) {
    std::string via = s.proxy_jump ? "ProxyJump " + *s.proxy_jump : "a ProxyCommand";
    t.set_step_verdict("reach", "skip", fmt::format("Reached through {}: ssh checks it at sign-in.", via));
    co_return t.test_still_open();
  }
  if (!t.start_step("reach", fmt::format("Looking up {}…", s.hostname))) co_return false;
  std::string address = s.hostname, prefix;
  auto unreachable = [&t](std::string text, const NetFailure& f) {
    t.set_step_verdict("reach", "fail", std::move(text), trimmed(f.code + " " + f.message));
    t.skip_open_steps("Skipped: Pelorcast can't reach the machine.");
  };
  // A literal address needs no look-up; `prefix` then stays empty and the verdict begins with the
  // TCP time.
  if (!is_ip_address(s.hostname)) {
    auto found = co_await r.env->look_up(s.hostname, r.test);
    if (!t.test_still_open()) co_return false;
    if (!found) {
      // The look-up's timeout is compared as ETIMEOUT and the connection's further down as
      // ETIMEDOUT: two spellings from two sources, not to be merged.
      unreachable(found.error().code == "ETIMEOUT"
                      ? fmt::format("No answer from DNS for {}: check your network or VPN.", s.hostname)
                      : fmt::format("Can't find {}: no such name. Check the spelling, or connect your VPN.", s.hostname),
                  found.error());
      co_return false;
    }
    // The connection goes to the address just found, so the DNS time and the TCP time in the
    // verdict are separate measurements.
    address = found->address;
    prefix = fmt::format("DNS {} ms \u2192 {} \u00b7 ", found->ms, found->address);
  }
  auto connected = co_await r.env->connect(address, s.port, r.test);
  if (!t.test_still_open()) co_return false;
  if (!connected) {
    const auto& f = connected.error();
    std::string text;
    if (f.code == "ETIMEDOUT")
      text = fmt::format("No answer from {}:{} within 8 s: a firewall, a VPN that isn't connected, or the machine is off.",
                         s.hostname, s.port);
    else if (f.code == "ECONNREFUSED")
      text = fmt::format("{} answered, but nothing listens on port {}. Is sshd running there, and is the port right?",
                         s.hostname, s.port);
    else if (f.code == "ENETUNREACH" || f.code == "EHOSTUNREACH")
      text = fmt::format("No route to {}: check the network or your VPN.", s.hostname);
    else
      text = fmt::format("Can't connect to {}:{}: {}", s.hostname, s.port, f.message);
    unreachable(std::move(text), f);
    co_return false;
  }
  const std::string& greeting = connected->greeting;
  // A silent port or a strange greeting is a warning and not a failure; the host key step still
  // runs and lets ssh itself decide.
  if (greeting.empty())
    t.set_step_verdict("reach", "warn",
                       fmt::format("{}TCP {} ms, but port {} says nothing (an ssh server greets first).", prefix,
                                   connected->ms, s.port));
  else if (greeting.starts_with("SSH-"))
    t.set_step_verdict("reach", "ok",
                       fmt::format("{}TCP {} ms to port {} \u00b7 {}.", prefix, connected->ms, s.port,
                                   greeting.starts_with("SSH-2.0-") ? greeting.substr(8) : greeting));
  else
    t.set_step_verdict("reach", "warn",
                       fmt::format("{}TCP {} ms, but port {} doesn't answer like an ssh server.", prefix, connected->ms,
                                   s.port),
                       greeting);
  co_return true;
}

// The name under which ssh files the host: the alias if one is set, the bare name on port 22, else
// the bracketed form, such as "[box]:2222". ssh-keygen -R needs exactly this name to find the
// entry.
std::string known_hosts_name(const SshEffectiveSettings& s) {
  if (s.host_key_alias) return *s.host_key_alias;
  if (s.port == 22) return s.hostname;
  return fmt::format("[{}]:{}", s.hostname, s.port);
}

std::string default_known_hosts() { return (fs::path(home_dir_or_root()) / ".ssh" / "known_hosts").string(); }

// Blocking: the capture run's file read, parsed and removed.
std::vector<KnownHostsKey> read_captured(const fs::path& folder) {
  std::vector<KnownHostsKey> keys;
  if (auto text = read_file(folder / "known_hosts")) {
    std::vector<std::string> lines;
    for (auto piece : split_keeping_empty(*text, '\n')) lines.emplace_back(piece);
    keys = parse_known_hosts_keys(lines);
  }
  std::error_code ec;
  // The folder goes whether or not a file was in it; without one the result is an empty list.
  fs::remove_all(folder, ec);
  return keys;
}

// Step 3, a new machine: the key captured into a folder of its own.
Task<bool> capture_new_key(Run& r, const std::optional<std::string>& key_type, const std::optional<std::string>& fingerprint,
                           const std::string& key_text, const std::string& first_err) {
  auto& t = *r.test;
  // The random part keeps tests that run at the same time apart, and the prefix lets the
  // registry's constructor recognise a folder left behind.
  const fs::path folder = r.env->work_folder / ("vq-hostkey-" + random_hex(6));
  auto make = [folder] { return make_private_dirs(folder); };
  co_await run_blocking(std::move(make));
  std::vector<std::string> args = r.base;
  // accept-new makes ssh write the unknown key down without asking. Both known_hosts options point
  // into the new folder, so the person's own files are neither read nor changed. The inner quotes
  // keep a path with spaces in one piece, since ssh takes a list of files here.
  const std::vector<std::string> more = {"-o", "StrictHostKeyChecking=accept-new",
                                         "-o", "UserKnownHostsFile=\"" + (folder / "known_hosts").string() + "\"",
                                         "-o", "GlobalKnownHostsFile=\"" + (folder / "none").string() + "\""};
  args.insert(args.end(), more.begin(), more.end());
  const auto quiet = no_sign_in_options();
  args.insert(args.end(), quiet.begin(), quiet.end());
  args.push_back(r.target);
  args.emplace_back("true");
  // Its exit status is not looked at, because with sign-in turned off a refusal is expected; what
  // counts is the file ssh wrote.
  TestSshRun run = co_await ssh(r, std::move(args), milliseconds(15000));
  auto read = [folder] { return read_captured(folder); };
  // Read before the test is asked whether it is still open, so that the folder is removed after a
  // cancel too.
  std::vector<KnownHostsKey> keys = co_await run_blocking(std::move(read));
  if (!t.test_still_open()) co_return false;
  const KnownHostsKey* chosen = nullptr;
  // The key must be the one the first run showed. If that run gave no fingerprint, the first
  // captured key is taken.
  for (const auto& k : keys)
    if (fingerprint ? k.fingerprint == *fingerprint : true) {
      chosen = &k;
      break;
    }
  // Keys were captured but none has the first run's fingerprint: the two connections saw different
  // keys, so nothing is offered for trust. An empty capture gets the plainer message.
  if (!chosen) {
    t.set_step_verdict("hostkey", "fail",
                       keys.empty() || !fingerprint ? "Couldn't read the machine's host key."
                                                    : "The machine showed two different host keys in a row. Something is "
                                                      "wrong: Pelorcast trusts neither.",
                       last_ssh_error_line(run.err.empty() ? first_err : run.err));
    t.skip_open_steps("Skipped: no host key.");
    co_return false;
  }
  CapturedHostKey captured;
  captured.key_type = key_type.value_or(chosen->key_type);
  captured.fingerprint = chosen->fingerprint;
  // The first file of ssh's own UserKnownHostsFile setting, so that a trusted key lands where ssh
  // will look for it.
  captured.known_hosts_file = r.settings.user_known_hosts_files.empty()
                                  ? default_known_hosts()
                                  : expand_home_path(r.settings.user_known_hosts_files.front());
  for (const auto& k : keys) captured.lines.push_back(k.line);
  const std::string shown_file = tilde_path(captured.known_hosts_file, home_folder_text());
  // Fills in the file name in the advice: a label "ED25519" leads to ssh_host_ed25519_key.pub.
  const std::string type_word = to_lower_ascii(key_type_label(captured.key_type));
  const std::string text_of_key = key_text.empty() ? key_type_label(captured.key_type) + " " + captured.fingerprint : key_text;
  std::string pinned_text;
  for (const auto& line : captured.lines) pinned_text += line + "\n";
  // probe_options points the later ssh runs at this file, so the test can sign in against the
  // captured key while the person's known_hosts stays as it is until they trust the key.
  const fs::path pinned = r.env->work_folder / ("vq-pinned-" + hex_encode(make_random_bytes(6)));
  auto write = [pinned, pinned_text] { (void)write_file_atomically(pinned, pinned_text); };
  co_await run_blocking(std::move(write));
  // Moves `captured` away; the texts made from it above must be ready by now.
  t.store_trust_offer(std::move(captured));
  t.set_pinned_known_hosts(pinned.string());
  t.set_step_verdict("hostkey", "warn",
                     fmt::format("New machine: its host key isn't in {} yet. Compare the fingerprint with the machine's "
                                 "own (ssh-keygen -lf /etc/ssh/ssh_host_{}_key.pub there), then trust it.",
                                 shown_file, type_word),
                     last_ssh_error_line(first_err), StepFacts{{"Fingerprint", text_of_key}});
  co_return t.test_still_open();
}

// Step 3.
Task<bool> host_key_step(Run& r) {
  static const RE2 server_key(R"(Server host key: (\S+) (SHA256:[A-Za-z0-9+/=]+))");
  static const RE2 found_in(R"(Found key in (.+:\d+))");
  static const RE2 offending(R"(Offending \S+ key in (.+:\d+))");
  auto& t = *r.test;
  if (!t.start_step("hostkey", "Checking the host key…")) co_return false;
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), r.base.begin(), r.base.end());
  args.emplace_back("-o");
  // With "yes", ssh refuses an unknown key and doesn't write it to known_hosts, so this run leaves
  // the person's file unchanged.
  args.emplace_back("StrictHostKeyChecking=yes");
  const auto quiet = no_sign_in_options();
  args.insert(args.end(), quiet.begin(), quiet.end());
  args.push_back(r.target);
  args.emplace_back("true");
  TestSshRun run = co_await ssh(r, std::move(args), milliseconds(15000));
  if (!t.test_still_open()) co_return false;
  // Kept for sign_in_steps, which takes from it the methods the server offers before any sign-in
  // is tried.
  r.host_key_err = run.err;
  std::optional<std::string> key_type, fingerprint;
  if (auto m = regex_find(server_key, run.err)) {
    key_type = std::string((*m)[1]);
    fingerprint = std::string((*m)[2]);
  }
  const std::string key_text = key_type ? key_type_label(*key_type) + " " + *fingerprint : "";
  const auto location = first_group(found_in, run.err);
  const auto old_location = first_group(offending, run.err);
  const SshFailure failure = classify_ssh_failure(run.err, kName);
  // Settled before the classification is used: a run that didn't start or was cut off says nothing
  // about the key.
  if (run.start_failure || run.timed_out) {
    t.set_step_verdict("hostkey", "fail",
                       run.start_failure ? "ssh could not start: " + *run.start_failure
                                         : fmt::format("No answer from {} in time while checking its host key.", kName),
                       last_ssh_error_line(run.err));
    t.skip_open_steps("Skipped: Pelorcast can't reach the machine.");
    co_return false;
  }
  // Kept out of `known` so that no sign of success further on in the output can outweigh a changed
  // or revoked key.
  const bool bad_key = failure.code == "hostkey_changed" || failure.code == "hostkey_revoked";
  // Any of three signs will do: the command ran, ssh got as far as a list of sign-in methods,
  // which comes after the host key check, or its debug output says the key matches. 255 is the
  // status ssh uses for its own errors.
  const bool known = !bad_key && (run.exit_code == 0 || (run.exit_code == 255 && offered_auth_methods(run.err)) ||
                                  run.err.find("is known and matches") != std::string::npos);
  if (known) {
    t.set_step_verdict("hostkey", "ok", fmt::format("Known{}.", key_text.empty() ? "" : ": " + key_text),
                       location ? std::optional<std::string>("Found in " + *location) : std::nullopt);
    co_return t.test_still_open();
  }
  // The one failure that can still let the chain go on: the key is captured and pinned, and the
  // step ends in a warning.
  if (failure.code == "hostkey_unknown") co_return co_await capture_new_key(r, key_type, fingerprint, key_text, run.err);
  if (bad_key) {
    StepFacts facts;
    if (!key_text.empty()) facts.emplace_back("It now shows", key_text);
    std::string text = failure.message;
    // Advice on removing the old key is for a changed key; a revoked one gets the classifier's
    // sentence alone.
    if (failure.code == "hostkey_changed") {
      std::string file_part;
      if (old_location) {
        const std::string file = strip_line_suffix(*old_location);
        if (fs::path(file) != fs::path(default_known_hosts()))
          file_part = fmt::format(" -f \"{}\"", tilde_path(file, home_folder_text()));
      }
      facts.emplace_back("Remove the old key", fmt::format("ssh-keygen -R \"{}\"{}", known_hosts_name(r.settings), file_part));
      text += " If you know why it changed, remove the old key, then test again.";
    }
    t.set_step_verdict("hostkey", "fail", std::move(text),
                       old_location ? "Offending key in " + *old_location : run.err,
                       facts.empty() ? std::nullopt : std::optional<StepFacts>(std::move(facts)));
    t.skip_open_steps("Skipped: the host key must be sorted out first.");
    co_return false;
  }
  t.set_step_verdict("hostkey", "fail", failure.message, last_ssh_error_line(run.err));
  // These four codes mean that ssh didn't get to see a key, so the skipped steps give the network
  // as the reason.
  const bool unreachable = failure.code == "dns" || failure.code == "no_route" || failure.code == "refused" ||
                           failure.code == "timeout";
  t.skip_open_steps(unreachable ? "Skipped: Pelorcast can't reach the machine." : "Skipped: needs the host key.");
  co_return false;
}

// The probe's ssh line up to the target: its options, the host key
// checked against the one the host key step found.
std::vector<std::string> probe_options(const Run& r, bool verbose) {
  // After a new key was captured, the pinned file takes the place of the known_hosts files; for a
  // known host there is none and ssh uses its own setting. With "yes" in both cases, a key that
  // differs from the checked one stops the run.
  std::vector<std::string> args;
  if (verbose) args.emplace_back("-v");
  args.insert(args.end(), r.base.begin(), r.base.end());
  args.emplace_back("-o");
  args.emplace_back("StrictHostKeyChecking=yes");
  if (auto pinned = r.test->pinned_known_hosts()) {
    args.emplace_back("-o");
    args.push_back("UserKnownHostsFile=\"" + *pinned + "\"");
  }
  return args;
}

// ssh hands the command to the person's login shell, which may not understand POSIX syntax. Quoted
// as one word for sh -c, the script is run by sh whatever that shell is.
std::vector<std::string> probe_args(const Run& r, bool verbose, const std::string& script) {
  std::vector<std::string> args = probe_options(r, verbose);
  args.push_back(r.target);
  args.push_back("sh -c " + shell_single_quote(script));
  return args;
}

// ": ax-host and ax-host-helper, about 10 MB compressed": what the install
// copies, as far as it is known.
std::string install_words(const std::optional<MachineInstall>& install) {
  // An empty result leaves the sentence complete without the names.
  if (!install || install->programs.empty()) return {};
  std::string names = install->programs.front();
  for (std::size_t i = 1; i < install->programs.size(); ++i)
    names += (i + 1 == install->programs.size() ? " and " : ", ") + install->programs[i];
  // Rounds to whole megabytes, with 1 as the least: 9,700,000 bytes give 10, and 300,000 would
  // give 0 but show as 1.
  const std::uint64_t mb = std::max<std::uint64_t>(1, (install->bytes + 500'000) / 1'000'000);
  return fmt::format(": {}, about {} MB compressed", names, mb);
}

std::string time_words(const MachineTest& t) { return t.input().machine_id ? "when Pelorcast connects" : "when you add it"; }

// How the install's copy would get there. The road scp takes, SFTP, is
// asked for alone (ssh -s): refused, the copy goes through the ssh
// connection. Either road writes below the install's folder, so the
// nearest folder of its path that is there is tried with an empty file.
struct CopyRoad {
  bool sftp_refused = false;
  std::string sftp_line;                  // ssh's line when it was refused
  // None when the trial file could be written, and also when the script gave no WRITE line, so a
  // lost connection is not reported as an unwritable folder.
  std::optional<std::string> unwritable;  // the folder, as the machine's path
  std::string why;                        // the shell's reason
};

Task<CopyRoad> look_at_copy_road(Run& r) {
  CopyRoad road;
  std::vector<std::string> sftp = probe_options(r, false);
  // -s asks the server for a subsystem, and the "sftp" after the target is then its name and not a
  // command.
  sftp.emplace_back("-s");
  sftp.push_back(r.target);
  sftp.emplace_back("sftp");
  TestSshRun asked = co_await ssh(r, std::move(sftp), milliseconds(15000));
  if (!r.test->test_still_open()) co_return road;
  // A non-zero status alone is not enough: the text must also say that the subsystem was refused,
  // so a timeout or a dropped connection doesn't pass for a missing SFTP.
  road.sftp_refused = asked.exit_code != 0 && sftp_subsystem_refused(asked.err);
  if (road.sftp_refused) road.sftp_line = last_ssh_error_line(asked.err).value_or("");
  // Runs whether or not SFTP was refused, because a folder that can't be written blocks both
  // roads.
  TestSshRun written = co_await ssh(r, probe_args(r, false, probe_copy_script(r.env->own_version)), milliseconds(15000));
  auto folder = marker_value(written.out, "WRITE");
  if (folder && *folder != "ok") {
    road.unwritable = *folder;
    road.why = without_full_stops(marker_value(written.out, "WHY").value_or(""));
  }
  co_return road;
}

// What installing copies to a machine of that system, when `wanted`.
Task<std::optional<MachineInstall>> install_of(std::shared_ptr<const MachineTestEnv> env, MachineSystem system,
                                               bool wanted) {
  // `wanted` is false when some version is already there: the sentence then names no programs or
  // size, and the work of finding them out is saved.
  if (!wanted || !env->install) co_return std::nullopt;
  co_return co_await env->install(system);
}

// "pelorcast", from the sign-in output's versions, and where a copy is to
// come, the road it would take.
Task<bool> pelorcast_step(Run& r, const ProbeHeader& header, const MachineSystem& system) {
  auto& t = *r.test;
  const std::string& own = r.env->own_version;
  const std::string when = time_words(t);
  bool own_there = false;
  // The text must match exactly; a newer version doesn't count as this one.
  for (const auto& v : header.hosts) own_there = own_there || v == own;
  if (own_there) {
    t.set_step_verdict("pelorcast", "ok", fmt::format("Pelorcast {} is installed there.", own));
    co_return t.test_still_open();
  }
  if (!t.start_step("pelorcast", "Looking at how Pelorcast gets there…")) co_return false;
  const auto top = highest_text(header.hosts);
  const auto old = highest_text(header.node_hosts);
  // What the install copies (compressed into the cache on first use) is
  // worked out while the road is looked at.
  auto both = [](Run& r, MachineSystem system, bool words) -> Task<std::tuple<std::optional<MachineInstall>, CopyRoad>> {
    // The two run side by side and their results come back as a tuple. The lambda captures nothing
    // and takes its data as parameters, because a coroutine's captures would die with the lambda
    // object while its parameters live in its frame.
    co_return co_await (install_of(r.env, system, words) && look_at_copy_road(r));
  };
  auto [install, road] = co_await on_own_strand(both(r, system, !top && !old));
  if (!t.test_still_open()) co_return false;
  std::string pelorcast;
  if (top)
    pelorcast = fmt::format("Pelorcast {} is there; {} will be installed {}.", *top, own, when);
  else if (old)
    pelorcast = fmt::format("An older Pelorcast ({}, which ran on Node) is there; {} replaces it {}.", *old, own, when);
  else
    pelorcast = fmt::format("Not there yet: Pelorcast {} will be installed {} (into ~/.ambrodyn/pelorcast{}).", own,
                            when, install_words(install));
  // The verdict is a failure by either road, and the text also names SFTP when that was refused.
  // The chain still goes on, as Claude Code and the service can be looked at without the copy.
  if (road.unwritable) {
    // Shortened with the machine's home, not this computer's: with the home /home/me there,
    // /home/me/.ambrodyn shows as ~/.ambrodyn.
    const std::string folder = tilde_path(*road.unwritable, r.remote_home);
    const std::string why = road.why.empty() ? std::string() : " (" + road.why + ")";
    if (road.sftp_refused)
      t.set_step_verdict("pelorcast", "fail",
                         fmt::format("Pelorcast can't be copied there: its ssh server has no SFTP subsystem for scp, and "
                                     "through the ssh connection {} can't be written{}.",
                                     folder, why),
                         road.sftp_line);
    else
      t.set_step_verdict("pelorcast", "fail", fmt::format("Pelorcast can't be installed there: {} can't be written{}.", folder, why));
    co_return t.test_still_open();
  }
  if (road.sftp_refused) pelorcast += " Its ssh server has no SFTP subsystem for scp, so the copy goes through the ssh connection.";
  t.set_step_verdict("pelorcast", "ok", std::move(pelorcast));
  co_return t.test_still_open();
}

// "signin", then "machine" and "pelorcast" from its output. False when
// the probe ends here.
Task<bool> sign_in_steps(Run& r) {
  auto& t = *r.test;
  if (!t.start_step("signin", "Signing in…")) co_return false;
  // Verbose, because accepted_key_file looks in the debug output for the key that was used.
  TestSshRun run = co_await ssh(r, probe_args(r, true, probe_sign_in_script()), milliseconds(15000));
  if (!t.test_still_open()) co_return false;
  // No exit code means ssh didn't start or was stopped, and 255 is ssh's own failure. Another
  // status comes from the remote command, which means the sign-in itself worked.
  if (!run.exit_code || *run.exit_code == 255) {
    std::string text;
    if (run.timed_out) {
      text = fmt::format("No answer from {} in time while signing in.", kName);
    } else if (run.start_failure) {
      text = "ssh could not start: " + *run.start_failure;
    } else {
      SshFailure failure = classify_ssh_failure(run.err, kName);
      // The host key run's list was taken with the methods turned off and shows what the server
      // offers at first. If it has no publickey, blaming the key would mislead: a list of just
      // "password" is classified again and comes out as password_only.
      if (failure.code == "key_rejected")
        if (auto methods = offered_auth_methods(r.host_key_err); methods && !offers_publickey(*methods))
          failure = classify_ssh_failure("Permission denied (" + join_texts(*methods, ",") + ")", kName);
      text = failure.message;
    }
    t.set_step_verdict("signin", "fail", std::move(text), last_ssh_error_line(run.err));
    t.skip_open_steps("Skipped: needs a sign-in.");
    co_return false;
  }
  auto header = read_probe_header(run.out);
  auto key_file = accepted_key_file(run.err);
  t.set_step_verdict("signin", "ok",
                     fmt::format("Signed in as {}{}.", r.settings.user.empty() ? "you" : r.settings.user,
                                 key_file ? " with " + tilde_path(*key_file, home_folder_text()) : ""));
  // Signed in, but the script's marker lines are missing, so the other side didn't run it as a
  // POSIX shell would.
  if (!header) {
    // Used as details when standard error is blank: the first line of whatever the machine
    // printed.
    std::string first = std::string(trim_unicode(run.out));
    first = first.substr(0, first.find('\n'));
    t.set_step_verdict("machine", "fail",
                       "This machine has no POSIX shell or uname (Windows?). Pelorcast runs on Linux and macOS (x64, arm64).",
                       !trim_unicode(run.err).empty() ? run.err : first);
    t.skip_open_steps("Skipped: not a machine Pelorcast runs on.");
    co_return false;
  }
  // Set before pelorcast_step and claude_step, which shorten the machine's paths with it.
  r.remote_home = header->home.value_or("");
  const std::string uname = header->uname.value_or("");
  auto system = parse_machine_system(uname);
  if (!system) {
    t.set_step_verdict("machine", "fail", fmt::format("{}: Pelorcast runs on Linux and macOS (x64, arm64).", uname));
    t.skip_open_steps("Skipped: not a machine Pelorcast runs on.");
    co_return false;
  }
  t.set_step_verdict("machine", "ok",
                     fmt::format("{}: supported ({} {}).", uname, system->os == "darwin" ? "macOS" : "Linux", system->arch));
  co_return co_await pelorcast_step(r, *header, *system);
}

// Looks for Claude Code and its sign-in. Its verdicts are "ok" or "warn", and false comes back
// just when the test has been closed, so a machine without Claude Code still gets its service
// step.
Task<bool> claude_step(Run& r) {
  // Takes the number out of the version line: "2.1.3 (Claude Code)" gives "2.1.3", and a suffix
  // such as "-beta.1" stays on.
  static const RE2 version(R"(\d+\.\d+\.\d+\S*)");
  // (?s) lets the dot cross line feeds, as the JSON may span several lines; the lazy group stops
  // at the first end marker.
  static const RE2 auth(R"((?s)__VQ_AUTH__\r?\n(.*?)__VQ_END__)");
  auto& t = *r.test;
  if (!t.start_step("claude", "Looking for Claude Code there…")) co_return false;
  TestSshRun run = co_await ssh(r, probe_args(r, false, probe_claude_script()), milliseconds(20000));
  if (!t.test_still_open()) co_return false;
  // A bad status is forgiven when marker lines did arrive, as they are read one by one below.
  if (run.exit_code != 0 && run.out.find("__VQ_") == std::string::npos) {
    t.set_step_verdict("claude", "warn",
                       run.timed_out ? "Claude Code there took too long to answer." : "Couldn't look for Claude Code there.",
                       run.start_failure ? *run.start_failure : run.err);
    co_return true;
  }
  auto path = marker_value(run.out, "PATH");
  // The script prints the path after it has found the program and leaves early otherwise, so a
  // missing line means not installed.
  if (!path || path->empty()) {
    t.set_step_verdict("claude", "warn",
                       "Claude Code isn't installed there (not on the login shell's PATH, nor in the usual places). Install "
                       "it there before you start sessions on this machine.");
    co_return true;
  }
  std::string found_version;
  if (auto v = marker_value(run.out, "VERSION"))
    if (auto m = regex_find(version, *v)) found_version = std::string((*m)[0]);
  // The path is the machine's: "~" stands for its home, as its shell printed it.
  const std::string description = fmt::format("Claude Code{} at {}", found_version.empty() ? "" : " " + found_version,
                                              tilde_path(*path, r.remote_home));
  std::optional<Json> status;
  if (auto between = first_group(auth, run.out)) {
    // The script merges standard error into this part, so warnings may stand around the JSON.
    // Cutting from the first "{" to the last "}" drops them. What still doesn't parse as an object
    // leaves `status` empty.
    auto open = between->find('{');
    auto close = between->rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
      if (auto parsed = parse_lenient(between->substr(open, close - open + 1)); parsed && parsed->is_object()) status = *parsed;
  }
  if (!status) {
    t.set_step_verdict("claude", "warn",
                       description + " \u00b7 couldn't read its sign-in (claude auth status --json): update Claude Code there.");
  } else if ((*status)["loggedIn"] == true) {
    // A missing or null member gives an empty string, which drops its part of the sentence; a
    // value that is no string is shown as its JSON text.
    auto text_of = [&](const char* key) -> std::string {
      const Json& v = (*status)[key];
      return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
    };
    std::string email = text_of("email"), plan = text_of("subscriptionType");
    t.set_step_verdict("claude", "ok",
                       fmt::format("{} \u00b7 signed in{}{}.", description, email.empty() ? "" : " as " + email,
                                   plan.empty() ? "" : " (" + plan + ")"));
  } else if (!t.input().login_needed) {
    t.set_step_verdict("claude", "ok",
                       description + " \u00b7 not signed in, which its sessions don't need: they run on a model "
                                     "profile with its own key.");
  } else {
    t.set_step_verdict("claude", "warn",
                       description + " \u00b7 not signed in. Sign in there: run claude on the machine and type /login (or "
                                     "use Settings \u2192 Models \u2192 Claude accounts once it's added).");
  }
  co_return t.test_still_open();
}

struct ServiceLook {
  TestSshRun run;
  // None when the environment has no ask_host, which the registry sets for a machine already
  // added.
  std::optional<HostAnswer> answer;
};

// The by-value parameter keeps the environment, and with it the stored function, alive until the
// answer is there.
Task<HostAnswer> ask(std::shared_ptr<const MachineTestEnv> env) { co_return co_await env->ask_host(); }

Task<ServiceLook> look_at_service(Run& r) {
  ServiceLook look;
  auto args = probe_args(r, false, probe_service_script());
  if (!r.env->ask_host) {
    look.run = co_await ssh(r, std::move(args), milliseconds(20000));
    co_return look;
  }
  auto both = [](std::shared_ptr<const MachineTestEnv> env, std::shared_ptr<MachineTest> test,
                 std::vector<std::string> a) -> Task<std::tuple<TestSshRun, HostAnswer>> {
    // Both are waited for together, so the step takes as long as the slower of the two and not
    // their sum.
    co_return co_await (env->run_ssh(std::move(a), milliseconds(20000), test) && ask(env));
  };
  auto task = both(r.env, r.test, std::move(args));
  auto [run, answer] = co_await on_own_strand(std::move(task));
  look.run = std::move(run);
  look.answer = std::move(answer);
  co_return look;
}

Task<void> service_step(Run& r) {
  auto& t = *r.test;
  if (!t.start_step("service", "Looking at Pelorcast's service there…")) co_return;
  ServiceLook look = co_await look_at_service(r);
  if (!t.test_still_open()) co_return;
  const auto& run = look.run;
  const auto& answer = look.answer;
  const bool known = t.input().machine_id.has_value();
  // Read whatever the exit status was; what matters is whether the line naming the system arrived.
  auto facts = read_service_output(run.out);
  if (!facts) {
    const std::string suffix = run.timed_out ? " (no answer in time)" : "";
    const std::string details = run.start_failure ? *run.start_failure : run.err;
    // Without the script's facts, the host's answer sets the weight: no host to ask or a host that
    // answers is a warning, one that doesn't answer is a failure.
    if (!answer)
      t.set_step_verdict("service", "warn", fmt::format("Couldn't look at Pelorcast's service there{}.", suffix), details);
    else if (answer->ok)
      t.set_step_verdict("service", "warn", fmt::format("{} Couldn't look at its service there{}.", answer->text, suffix),
                         details);
    else
      t.set_step_verdict("service", "fail",
                         fmt::format("Couldn't look at Pelorcast's service there{}, and Pelorcast doesn't answer: {}.", suffix,
                                     without_full_stops(answer->text)),
                         details);
    co_return;
  }
  // The tunnel is still being set up, so the verdict rests on the script's facts alone. An "ok" is
  // lowered to "warn", because the host itself hasn't confirmed it yet.
  if (answer && answer->pending) {
    ServiceVerdict v = check_machine_service(*facts, std::nullopt, true, r.env->own_version);
    t.set_step_verdict("service", v.verdict == "fail" ? "fail" : "warn",
                       fmt::format("{} {} Test again once it's connected.", v.text, answer->text), v.details);
    co_return;
  }
  ServiceVerdict v = check_machine_service(*facts, answer, known, r.env->own_version);
  t.set_step_verdict("service", v.verdict, v.text, v.details);
}

}  // namespace

std::vector<std::string> test_ssh_base_options(const MachineTestInput& input) {
  // -T asks for no terminal, and BatchMode makes ssh fail at once where it would ask for a
  // password or passphrase that nobody can type here. The 10 s connect timeout lies below the 15
  // and 20 s limits of the connecting runs, which leaves ssh time to print its own reason.
  std::vector<std::string> args = {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  std::optional<int> port;
  if (input.port) port = *input.port;
  auto more = ssh_machine_options(port, input.identity_file, false);
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string probe_sign_in_script() {
  // Where no version folder exists, the loop's pattern stays unexpanded, fails both file tests and
  // prints nothing. runtime.json loses its line feeds so that it fits on one marker line. The
  // closing "true" keeps the status at 0 when the last file test fails.
  return join_texts({R"~(echo __VQ_OK__)~",
                 R"~(echo "__VQ_UNAME__$(uname -sm 2>/dev/null)")~",
                 R"~(echo "__VQ_HOME__$HOME")~",
                 R"~(for d in "$HOME"/.ambrodyn/pelorcast/host/*/; do [ -f "${d}ax-host" ] && echo "__VQ_HOST__$(basename "$d")"; [ -f "${d}app/dist/main.js" ] && echo "__VQ_NODEHOST__$(basename "$d")"; done)~",
                 R"~(R="$HOME/.ambrodyn/pelorcast/runtime.json"; [ -f "$R" ] && echo "__VQ_RT__$(tr -d '\n' < "$R")")~",
                 R"~(true)~"},
                "\n");
}

std::string probe_copy_script(std::string_view version) {
  // Climbs from the install's folder to the nearest path that exists, at the latest "/", then
  // creates and removes an empty file there. The write stands in a subshell because a failed
  // redirection on ":" can end a POSIX shell. This is a fmt string, so literal braces are doubled;
  // "${{E##*: }}" keeps what follows the last ": ", such as "Permission denied".
  return fmt::format(
      R"~(D="$HOME/{}"; while [ ! -e "$D" ]; do D=$(dirname "$D"); done; if [ ! -d "$D" ]; then echo "__VQ_WRITE__$D"; echo "__VQ_WHY__Not a directory"; exit 0; fi; T="$D/.vq-copy-check-$$"; if E=$( (: > "$T") 2>&1 ); then rm -f "$T"; echo __VQ_WRITE__ok; else echo "__VQ_WRITE__$D"; echo "__VQ_WHY__${{E##*: }}"; fi)~",
      machine_host_dir(version));
}

std::string probe_claude_script() {
  // A command run over ssh often lacks the PATH the person's profile sets, so it is asked of a
  // login shell, then of an interactive one, and last come the usual places. Taking the last PATH
  // line skips what a profile prints. The program's own folder goes in front so that tools beside
  // it are found. Input comes from /dev/null so that no program waits for it.
  return join_texts(
      {R"~(LP=$("${SHELL:-/bin/sh}" -lc env 2>/dev/null </dev/null | sed -n "s/^PATH=//p" | tail -n 1))~",
       R"~([ -n "$LP" ] && PATH="$LP:$PATH")~",
       R"~(export PATH)~",
       R"~(C=$(command -v claude 2>/dev/null))~",
       R"~(if [ -z "$C" ]; then LP2=$("${SHELL:-/bin/sh}" -lic env 2>/dev/null </dev/null | sed -n "s/^PATH=//p" | tail -n 1); [ -n "$LP2" ] && PATH="$LP2:$PATH" && C=$(command -v claude 2>/dev/null); fi)~",
       R"~(if [ -z "$C" ]; then for p in "$HOME/.local/bin/claude" /opt/homebrew/bin/claude /usr/local/bin/claude "$HOME/.claude/local/claude" "$HOME/.npm-global/bin/claude" "$HOME/.bun/bin/claude" "$HOME/.volta/bin/claude" /usr/bin/claude /snap/bin/claude; do if [ -x "$p" ]; then C=$p; break; fi; done; fi)~",
       R"~(if [ -z "$C" ]; then echo __VQ_NOCLAUDE__; exit 0; fi)~",
       R"~(PATH="$(dirname "$C"):$PATH")~",
       R"~(echo "__VQ_PATH__$C")~",
       R"~(echo "__VQ_VERSION__$("$C" --version 2>&1 </dev/null | head -n 1)")~",
       R"~(echo __VQ_AUTH__)~",
       R"~("$C" auth status --json 2>&1 </dev/null)~",
       R"~(echo)~",
       R"~(echo __VQ_END__)~"},
      "\n");
}

// Gathers what read_service_output parses. runtime.json is passed on when its process is alive,
// which kill -0 tests without sending a signal; a file left by a dead host is thus ignored.
std::string probe_service_script() {
  const std::string label(kLaunchdLabel);
  // On Linux the manager's error is kept by sending standard error to the pipe before standard
  // output is dropped, so the order of those redirections matters. The journal is fetched when the
  // unit isn't active, and the unit file is verified if it also isn't loaded. On macOS the status
  // line must directly follow the assignment, or "$?" would no longer be launchctl's.
  return join_texts(
      {R"~(U=ax-host.service)~",
       R"~(R="$HOME/.ambrodyn/pelorcast/runtime.json")~",
       R"~(if [ -f "$R" ]; then P=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$R"); [ -n "$P" ] && kill -0 "$P" 2>/dev/null && echo "__VQ_RT__$(tr -d '\n' < "$R")"; fi)~",
       R"~(if [ "$(uname -s)" = Darwin ]; then)~",
       R"~(  echo __VQ_SYS__darwin)~",
       "  [ -f \"$HOME/Library/LaunchAgents/" + label + ".plist\" ] && echo __VQ_DEF__",
       "  O=$(launchctl print \"gui/$(id -u)/" + label + "\" 2>&1); echo \"__VQ_LPC__$?\"",
       R"~(  printf '%s\n' "$O" | head -n 80 | sed 's/^/__VQ_LP__/')~",
       R"~(else)~",
       R"~(  echo __VQ_SYS__linux)~",
       R"~(  F="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$U"; [ -f "$F" ] && echo __VQ_DEF__)~",
       R"~(  if ! command -v systemctl >/dev/null 2>&1; then echo "__VQ_NOSD__systemctl is not installed")~",
       R"~(  elif ! E=$(systemctl --user show-environment 2>&1 >/dev/null); then echo "__VQ_NOSD__$(printf '%s\n' "$E" | tail -n 1)")~",
       R"~(  else)~",
       R"~(    echo "__VQ_LINGER__$(loginctl show-user "$(id -un)" -p Linger --value 2>/dev/null)")~",
       R"~(    S=$(systemctl --user show $U -p LoadState -p LoadError -p ActiveState -p SubState -p Result -p MainPID -p ExecMainStatus -p NRestarts 2>/dev/null))~",
       R"~(    printf '%s\n' "$S" | sed 's/^/__VQ_SD__/')~",
       R"~(    A=$(printf '%s\n' "$S" | sed -n 's/^ActiveState=//p'); LS=$(printf '%s\n' "$S" | sed -n 's/^LoadState=//p'))~",
       R"~(    if [ "$A" != active ]; then)~",
       R"~(      if [ "$LS" != loaded ] && [ -f "$F" ] && command -v systemd-analyze >/dev/null 2>&1; then systemd-analyze --user verify "$F" 2>&1 | head -n 20 | sed 's/^/__VQ_V__/'; fi)~",
       R"~(      journalctl --user -u $U -n 20 --no-pager -o cat 2>/dev/null | sed 's/^/__VQ_J__/')~",
       R"~(    fi)~",
       R"~(  fi)~",
       R"~(fi)~",
       R"~(L="$HOME/.ambrodyn/pelorcast/logs/host.log"; [ -f "$L" ] && tail -n 40 "$L" | grep -v '^PELORCAST_' | sed 's/^/__VQ_LOG__/')~",
       R"~(echo __VQ_SVCEND__)~"},
      "\n");
}

// Leaves ask_host unset; MachineTestRegistry::start fills it in for a known machine, and
// look_at_service reads its absence as no host to ask.
MachineTestEnv system_machine_test_env(std::filesystem::path work_folder) {
  MachineTestEnv env;
  env.look_up = [](std::string host, std::shared_ptr<MachineTest> test) {
    return look_up_for_test(std::move(host), std::move(test));
  };
  env.connect = [](std::string address, std::uint16_t port, std::shared_ptr<MachineTest> test) {
    return connect_for_test(std::move(address), port, std::move(test));
  };
  env.run_ssh = [](std::vector<std::string> args, milliseconds limit, std::shared_ptr<MachineTest> test) {
    return run_ssh_for_test(std::move(args), limit, std::move(test));
  };
  env.work_folder = std::move(work_folder);
  env.own_version = kVersion;
  env.install = [](MachineSystem system) -> Task<std::optional<MachineInstall>> {
    // May have to compress the programs, so it runs on the blocking pool and doesn't hold up the
    // other tasks.
    auto job = [system] { return machine_install_blocking(system); };
    co_return co_await run_blocking(std::move(job));
  };
  return env;
}

Task<void> run_machine_test(std::shared_ptr<MachineTest> test, std::shared_ptr<const MachineTestEnv> env) {
  // The three empty members are filled in by the settings, host key and sign-in steps in turn.
  Run r{test, env, test_ssh_base_options(test->input()), test->input().target, {}, {}, {}};
  if (!test->test_still_open()) co_return;
  // The first false ends the run, with the verdicts as that step left them. service_step comes
  // last and has nothing to pass on.
  if (!co_await settings_step(r)) co_return;
  if (!test->test_still_open() || !co_await reach_step(r)) co_return;
  if (!test->test_still_open() || !co_await host_key_step(r)) co_return;
  if (!co_await sign_in_steps(r)) co_return;
  if (!co_await claude_step(r)) co_return;
  co_await service_step(r);
}

}  // namespace ax
