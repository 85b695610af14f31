// Entry of the cluster plug-in: builds the plug-in and runs the command named on the command line.
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "log/runtimelog.hpp"

int main(int argc, char** argv) {
  // The runtime logger takes its threshold at start, so a bad NIMBRA_CLI_LOG_LEVEL is reported
  // once here even when the command never logs through it.
  brevik::runtimelog::Init();
  return brevik::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
