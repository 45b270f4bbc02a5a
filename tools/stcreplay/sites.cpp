#include "tools/stcreplay/sites.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace stcreplay {

std::string HostOf(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return host;
}

std::vector<Site> FindSites(const Summary& summary) {
  std::vector<Site> sites;
  auto find = [&](auto&& same) { return std::find_if(sites.begin(), sites.end(), same); };
  const auto& streams = summary.streams;
  for (const Stream& s : streams) {
    if (s.proto != Proto::kAmi) continue;
    const std::string pbx = HostOf(s.peer);
    auto it = find([&](const Site& site) { return site.pbx == pbx; });
    if (it == sites.end()) it = sites.insert(sites.end(), Site{pbx, HostOf(s.daemon), {}});
    it->streams.push_back(s.id);
  }
  for (const Stream& s : streams) {
    if (s.proto == Proto::kAmi) continue;
    const std::string host = HostOf(s.daemon);
    auto it = find([&](const Site& site) { return site.host == host; });
    // One site takes every STC connection: gateway may reach the STC from
    // another address than the PBX.
    if (it == sites.end() && sites.size() == 1) it = sites.begin();
    if (it == sites.end()) {
      it = find([&](const Site& site) { return site.pbx.empty() && site.host == host; });
    }
    if (it == sites.end()) it = sites.insert(sites.end(), Site{"", host, {}});
    it->streams.push_back(s.id);
  }
  for (auto& site : sites) std::sort(site.streams.begin(), site.streams.end());
  return sites;
}

std::string SiteText(const Site& site) {
  std::string text = site.pbx.empty() ? fmt::format("no PBX, daemons on {}:", site.host)
                                      : fmt::format("PBX {}, daemons on {}:", site.pbx, site.host);
  for (int id : site.streams) text += fmt::format(" #{}", id);
  return text;
}

bool KeepSites(Capture& capture, const std::vector<std::string>& addresses, std::string& missing) {
  const auto sites = FindSites(capture.summary);
  std::set<int> taken;
  for (const auto& address : addresses) {
    auto site = std::find_if(sites.begin(), sites.end(),
                             [&](const Site& s) { return s.pbx == address || s.host == address; });
    if (site == sites.end()) {
      missing = address;
      return false;
    }
    taken.insert(site->streams.begin(), site->streams.end());
  }
  std::map<int, int> renumbered;
  std::vector<Stream> kept;
  for (const Stream& s : capture.summary.streams) {
    if (!taken.contains(s.id)) continue;
    kept.push_back(s);
    kept.back().id = static_cast<int>(kept.size());
    renumbered[s.id] = kept.back().id;
  }
  std::vector<Record> records;
  for (Record& r : capture.records) {
    auto it = renumbered.find(r.stream);
    if (it == renumbered.end()) continue;
    r.stream = it->second;
    records.push_back(std::move(r));
  }
  capture.summary.streams = std::move(kept);
  capture.records = std::move(records);
  return true;
}

}  // namespace stcreplay
