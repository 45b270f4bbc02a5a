// Linked into every unit test: gives the test the source and build folders
// as SOURCE_DIR and BUILD_DIR, unless the caller set them already.
#include <cstdlib>

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("SOURCE_DIR", TEST_SOURCE_DIR, 0);
  ::setenv("BUILD_DIR", TEST_BUILD_DIR, 0);
  return true;
}();

}  // namespace
