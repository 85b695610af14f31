// Entry of the cluster plug-in: builds the plug-in and runs the command named on the command line.
#include <string>
#include <vector>

#include "commands/root.hpp"

int main(int argc, char** argv) {
  return brevik::commands::Main(std::vector<std::string>(argv + 1, argv + argc));
}
