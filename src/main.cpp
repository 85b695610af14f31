// Entry of the cluster plug-in: builds the plug-in and runs the command named on the command line.
#include <cstdio>

int main() {
  std::puts("cluster: not built yet");
  return 0;
}
