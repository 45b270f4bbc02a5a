// Test support: the AMI transcripts captured from a real PBX
// (tests/fixtures/ami in the source tree) and their recorded TCP
// segmentation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ami::testing {

// Every capture that has a .rx file, by name ("01-login-ping", ...).
std::vector<std::string> CaptureNames();

// The bytes of one fixture file; nullopt when the fixtures are absent.
std::optional<std::string> ReadFixture(std::string_view file);

// The received bytes of a capture cut into the pieces that each recv()
// returned, in order, as its timeline recorded them.
std::optional<std::vector<std::string>> RxSegments(std::string_view capture);

}  // namespace ami::testing
