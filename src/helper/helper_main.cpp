// ax-host-helper: the helper commands alone (helper_commands.hpp), for the
// command lines a session's claude runs many times a turn. It links the
// JSON and UTF-8 part of the common kit and nothing that starts threads,
// and is linked whole, so its start loads no library and is a small part
// of the host program's.
//
//   ax-host-helper aws-creds|conn-hook|mcp-headers <arguments>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/arguments.hpp"
#include "helper/helper_commands.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto args = ax::utf8_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "Error: argument %d is not valid UTF-8 text\n", args.error());
    return 2;
  }
  if (args->size() < 2 || !ax::is_helper_command((*args)[1])) {
    std::fprintf(stderr, "ax-host-helper aws-creds|conn-hook|mcp-headers <arguments>: what a session's claude runs\n");
    return 2;
  }
  return ax::run_helper_command((*args)[1], std::vector<std::string>(args->begin() + 2, args->end()));
}
