/*
 * Feeds recorded text to the small readers that turn probe output and ssh debug lines into values:
 * marker lines, versions, paths, key types, accepted keys and error names. Each reader is called
 * alone, without ssh or a network. The last tests guard the length limit on kept output and the
 * exact size of the scripts sent to a machine.
 */
#include "machine_test/probe_readers.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "machine_test/test_runner.hpp"

namespace ax {
namespace {

TEST(ProbeReaders, MarkerValuesDropBlanksAndCarriageReturns) {
  // The text mixes a banner, an empty uname, a carriage return at a line's end and one inside a
  // line, and a blank HOST value. Two HOST values remain out of three, and the version comes out
  // of the JSON after the RT marker.
  const std::string out =
      "Welcome to the box\n__VQ_OK__\n__VQ_UNAME__\n__VQ_HOME__/home/ann\r\n__VQ_HOST__0.8.4\r junk\n__VQ_HOST__  \n"
      "__VQ_HOST__0.10.0\n__VQ_NODEHOST__0.7.1\n__VQ_RT__{\"pid\":12,\"version\": \"0.8.3\",\"port\":1}\n";
  auto h = read_probe_header(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uname, std::nullopt);
  EXPECT_EQ(h->home, "/home/ann");
  EXPECT_EQ(h->hosts, (std::vector<std::string>{"0.8.4", "0.10.0"}));
  EXPECT_EQ(h->node_hosts, (std::vector<std::string>{"0.7.1"}));
  EXPECT_EQ(h->running_version, "0.8.3");
  // marker_value returns the first HOST value with its inner carriage return and the text after
  // it, while the list above holds just 0.8.4 for the same line.
  EXPECT_EQ(marker_value(out, "HOST"), "0.8.4\r junk");
  // Without the OK marker there is no header at all, which is different from a header with empty
  // fields.
  EXPECT_EQ(read_probe_header("sh: not found\n"), std::nullopt);
  auto bare = read_probe_header("__VQ_OK__\n__VQ_RT__{}\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->running_version, std::nullopt);
}

TEST(ProbeReaders, VersionsCompareByTheirFirstThreeNumbers) {
  // The parts compare as numbers: 10 is more than 9, so 0.10.0 wins, where a comparison as text
  // would pick 0.9.12.
  EXPECT_EQ(highest_text({"0.8.4", "0.10.0", "0.9.12"}), "0.10.0");
  EXPECT_EQ(highest_text({}), std::nullopt);
  // A missing third part counts as 0, so 1.2 and 1.2.0 are equal and neither is less than the
  // other.
  EXPECT_FALSE(version_less("1.2", "1.2.0"));
  EXPECT_FALSE(version_less("1.2.0", "1.2"));
  EXPECT_TRUE(version_less("1.9.9", "1.10.0"));
  EXPECT_TRUE(version_less("x.1", "1"));
  // The fourth numbers, 9 and 1, are not looked at.
  EXPECT_FALSE(version_less("1.2.3.9", "1.2.3.1"));
  // Equal versions keep their order: the later of two equal ones is the highest.
  EXPECT_EQ(highest_text({"1.2.0", "1.2"}), "1.2");
}

TEST(ProbeReaders, TildePathOnlyForTheHomeFolderItself) {
  EXPECT_EQ(tilde_path("/home/ann", "/home/ann"), "~");
  EXPECT_EQ(tilde_path("/home/ann/.ssh/id", "/home/ann"), "~/.ssh/id");
  // /home/ann2 begins with the same characters as the home folder; the match has to end at a slash
  // or at the end of the path.
  EXPECT_EQ(tilde_path("/home/ann2/.ssh/id", "/home/ann"), "/home/ann2/.ssh/id");
  // An empty home must match nothing, or each absolute path would come out with a tilde.
  EXPECT_EQ(tilde_path("/x", ""), "/x");
}

TEST(ProbeReaders, KeyTypeLabels) {
  // Signature names such as rsa-sha2-512 and the sk- types map to the plain family; a name outside
  // the known families comes back in upper case.
  const std::pair<const char*, const char*> cases[] = {{"ssh-ed25519", "ED25519"},
                                                       {"ecdsa-sha2-nistp256", "ECDSA"},
                                                       {"ssh-rsa", "RSA"},
                                                       {"rsa-sha2-512", "RSA"},
                                                       {"ssh-dss", "DSA"},
                                                       {"sk-ssh-ed25519@openssh.com", "ED25519"},
                                                       {"odd-type", "ODD-TYPE"}};
  for (const auto& [name, label] : cases) EXPECT_EQ(key_type_label(name), label) << name;
}

TEST(ProbeReaders, AcceptedKeyAndShellQuoting) {
  EXPECT_EQ(accepted_key_file("debug1: Server accepts key: /home/ann/.ssh/id_ed25519 ED25519 SHA256:abc explicit\n"),
            "/home/ann/.ssh/id_ed25519");
  // Here the text before the key type is a comment and not a path. It is returned as it stands,
  // and the -CERT ending of the type does not get in the way.
  EXPECT_EQ(accepted_key_file("debug1: Server accepts key: ann@box ECDSA-CERT SHA256:x agent\n"), "ann@box");
  EXPECT_EQ(accepted_key_file("debug1: Offering public key\n"), std::nullopt);
  // A single quote can't be escaped inside single quotes, so the quoted text is closed, an escaped
  // quote is added and the text is opened again.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

TEST(ProbeReaders, ErrorNames) {
  EXPECT_EQ(io_error_name(std::make_error_code(std::errc::no_such_file_or_directory)), "ENOENT");
  EXPECT_EQ(io_error_name(std::make_error_code(std::errc::connection_refused)), "ECONNREFUSED");
  // 113 is the Linux errno value for EHOSTUNREACH; this case builds its code from the number.
  EXPECT_EQ(io_error_name(std::error_code(113, std::system_category())), "EHOSTUNREACH");
  EXPECT_EQ(io_error_name(std::make_error_code(std::errc::timed_out)), "ETIMEDOUT");
  // An error outside the named ones gives an empty string.
  EXPECT_EQ(io_error_name(std::make_error_code(std::errc::file_exists)), "");
}

TEST(ProbeReaders, KeptOutputEndsWithTheNewestBytesOnACharacterBoundary) {
  // Two bytes for é and kKeptOutputBytes - 1 letters make one byte over the limit. Cutting one
  // byte would leave the second half of é in front, so that byte goes too and the result is one
  // byte under the limit.
  std::string kept = "\xc3\xa9" + std::string(kKeptOutputBytes - 1, 'a');  // é, then one byte too many
  keep_output_tail(kept);
  EXPECT_EQ(kept, std::string(kKeptOutputBytes - 1, 'a'));
  EXPECT_TRUE(is_valid_utf8(kept));
}

TEST(ProbeScripts, HaveTheirExactShape) {
  // The sizes pin the scripts byte by byte: a changed space is enough to fail, so an intended edit
  // to a script needs its new size here.
  EXPECT_EQ(probe_sign_in_script().size(), 370u);
  EXPECT_EQ(probe_claude_script().size(), 910u);
  // Empty pieces are kept, so a line feed at the end of the script would count as a 27th line.
  auto lines = split_keeping_empty(probe_service_script(), '\n');
  EXPECT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[5], "  [ -f \"$HOME/Library/LaunchAgents/com.ambrodyn.pelorcast.host.plist\" ] && echo __VQ_DEF__");
  EXPECT_FALSE(probe_service_script().ends_with('\n'));
}

}  // namespace
}  // namespace ax
