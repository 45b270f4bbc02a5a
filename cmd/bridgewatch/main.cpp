#include <cstdlib>

#include "bridgewatch/start_app.h"
#include "common/startup/main_frame.h"

// The command line is not read. std::_Exit: detached threads are still
// running and must not meet destroyed statics.
int main() {
  std::_Exit(startup::Main(bridgewatch::StartApp));
}
