// stcsim: a stand-in STC controller for the gateway, or the console peer of
// bridgewatch. See --help.
#include <string>
#include <vector>

#include "tools/stcsim/simulator.h"

int main(int argc, char** argv) {
  return stcsim::Main(std::vector<std::string>(argv + 1, argv + argc));
}
