// The sites a capture holds: a site is one PBX (the address its AMI
// connections go to) with the daemons' host (the address they come from);
// an STC connection belongs to the site whose daemons' host dialled it. A
// capture of several sites is replayed one site at a time.
#pragma once

#include <string>
#include <vector>

#include "tools/stcreplay/capture.h"

namespace stcreplay {

struct Site {
  std::string pbx;           // the PBX's address, "" for a site without AMI
  std::string host;          // the daemons' address
  std::vector<int> streams;  // Stream::id, in order
};

std::vector<Site> FindSites(const Summary& summary);

// "PBX 10.0.1.10, daemons on 10.0.1.5: streams #1 #2 #4"
std::string SiteText(const Site& site);

// Keeps the sites whose PBX or daemons' host is one of `addresses`, their
// streams numbered anew from 1; false with `missing` set when an address
// names no site.
bool KeepSites(Capture& capture, const std::vector<std::string>& addresses, std::string& missing);

// The address of "ip:port" or "[ip]:port".
std::string HostOf(const std::string& address);

}  // namespace stcreplay
