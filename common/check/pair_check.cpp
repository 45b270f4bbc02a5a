/*
 * Reports on a node that shares a virtual address with a second node, and writes nothing when no
 * such address is configured. CheckPair parses both addresses, then asks the kernel two questions
 * that send no packet: whether this node holds an address, by binding to it, and which source
 * address a route would use. While the node holds the virtual address, the route to the STC must
 * start from it; otherwise the node counts as standby. The helpers open a socket for each call and
 * share no state.
 */
#include "common/check/pair_check.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "pkg/net/fd.h"
#include "pkg/net/tcp.h"

namespace check {
namespace {

std::optional<in_addr> Dotted(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// Whether this node holds the address: binding to it works only then.
bool HeldHere(in_addr address) {
  netx::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = address, .sin_zero = {}};
  // Port 0 lets the kernel pick a free one, so a port in use cannot spoil the answer. A socket
  // that could not be made reads as not held.
  return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// The source address the routing table gives for host:port (nothing is
// sent), or nothing when there is no route.
std::optional<std::string> RouteSource(const std::string& host, uint16_t port) {
  auto remote = netx::ParseAddress(host, port);
  if (!remote) return std::nullopt;
  netx::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), sizeof *remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // connect has fixed the local address; it is read back as text because CheckPair compares it
  // with the configured string.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace

void CheckPair(Report& report, const configs::Config& config, const std::string& stc_host,
               uint16_t stc_port) {
  if (config.PairVirtualAddress.empty()) return;
  const std::string& vip = config.PairVirtualAddress;
  const std::string& peer = config.PairPeerAddress;
  auto vip_address = Dotted(vip);
  auto peer_address = Dotted(peer);
  // Both addresses are tested before giving up, so one run names each bad one. The dereferences
  // further down rely on this flag.
  bool usable = true;
  if (!vip_address) {
    report.Fail("pair virtual address " + vip, "not a dotted IPv4 address",
                "set pairVirtualAddress to keepalived's virtual_ipaddress, without the /24");
    usable = false;
  }
  if (!peer_address) {
    report.Fail("pair peer address " + (peer.empty() ? std::string("(empty)") : peer),
                "not a dotted IPv4 address",
                "set pairPeerAddress to the other node's own address (its unicast_src_ip)");
    usable = false;
  }
  if (!usable) {
    report.Skip("pair routes", "a pair address failed above");
    return;
  }
  // A node has a route to its own addresses, so a peer set to one of them would pass the route
  // test below.
  if (peer == vip || HeldHere(*peer_address)) {
    report.Fail("pair peer address " + peer,
                peer == vip ? "it is the virtual address" : "this node holds it",
                "set pairPeerAddress to the other node's own address (its unicast_src_ip)");
  } else if (auto source = RouteSource(peer, 112)) {
    report.Ok(fmt::format("pair peer {} routable from {}", peer, *source));
  } else {
    report.Fail("pair peer " + peer + " routable", "this node has no route there",
                "give this node an address on the peer's segment (ip addr)");
  }
  // Worked out whatever the peer's row said, so a bad peer does not hide a fault in the STC's
  // route.
  const bool held = HeldHere(*vip_address);
  auto source = RouteSource(stc_host, stc_port);
  const std::string what =
      fmt::format("STC {}:{} route from the virtual address {}", stc_host, stc_port, vip);
  if (!source) {
    report.Fail(what, "this node has no route to the STC",
                "give this node an address on the STC's segment (ip addr, ip route)");
  } else if (!held) {
    report.Ok(
        fmt::format("pair virtual address {} not held here: standby (keepalived adds it "
                    "and the STC route on the active node)",
                    vip));
  } else if (*source != vip) {
    report.Fail(what, fmt::format("the route's source is {}", *source),
                "source the STC route from the virtual address: virtual_routes { src " + vip +
                    " to " + stc_host + "/32 dev ... } in keepalived.conf");
  } else {
    report.Ok(what + ": held here, active");
  }
}

}  // namespace check
