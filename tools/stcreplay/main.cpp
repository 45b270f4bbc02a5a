// stcreplay: a station's capture as a list of messages, a replayed site
// run and a timeline page.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/stcreplay/app.h"

int main(int argc, char** argv) {
  return stcreplay::Main(std::vector<std::string>(argv + 1, argv + argc));
}
