#include "tools/stcreplay/html.h"

#include <fmt/format.h>

#include <fstream>

#include "tools/stcreplay/daemons.h"
#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

// A JSON string that is also safe inside a <script> element: "<", ">" and
// "&" are escaped too, so no text from the capture can end the element.
std::string Json(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Who sent a message: the lane it sits in.
const char* Lane(const Record& r) {
  if (r.proto == Proto::kStc) return r.dir == Dir::kFromDaemon ? "gateway" : "stc";
  return r.dir == Dir::kFromDaemon ? "gateway" : "pbx";
}

// A browser draws this many markers in reasonable time; a longer capture
// keeps its differences and its first messages.
constexpr size_t kMaxDrawn = 200000;

class Items {
 public:
  size_t left_out = 0;

  bool other = false;  // some message is another AMI client's

  // `lane` overrides the sender's lane ("other" for another client's).
  void Add(const Record& r, const char* run, double t, bool diff, const char* lane = nullptr) {
    if (!diff && drawn_ >= kMaxDrawn) {
      ++left_out;
      return;
    }
    std::string fields = "[";
    for (const auto& [name, value] : Fields(r)) {
      if (fields.size() > 1) fields += ",";
      fields += "[" + Json(name) + "," + Json(value) + "]";
    }
    fields += "]";
    other |= lane != nullptr;
    Push(lane ? lane : Lane(r), run, t, Title(r), fields, Bytes(r), diff);
  }
  void AddRow(const TableChange& c, const char* run) {
    std::string fields = "[[\"before\"," + Json(c.before.empty() ? "(none)" : c.before) +
                         "],[\"after\"," + Json(c.after.empty() ? "(none)" : c.after) + "]]";
    Push("db", run, c.at, "t_extension " + c.exten, fields, c.after, false);
  }
  void AddRows(const Rows& rows, const char* run, double t, const std::string& title) {
    std::string fields = "[", text;
    for (const auto& [exten, row] : rows) {
      if (fields.size() > 1) fields += ",";
      fields += "[" + Json(exten) + "," + Json(RowText(row)) + "]";
      text += RowText(row) + "\n";
    }
    Push("db", run, t, title, fields + "]", text, false);
  }
  std::string Take() { return "[" + out_ + "]"; }

 private:
  void Push(const char* lane, const char* run, double t, const std::string& title,
            const std::string& fields, const std::string& bytes, bool diff) {
    ++drawn_;
    if (!out_.empty()) out_ += ",\n";
    out_ += fmt::format(
        "{{\"lane\":\"{}\",\"run\":\"{}\",\"t\":{:.6f},\"title\":{},\"fields\":{},"
        "\"bytes\":{},\"diff\":{}}}",
        lane, run, t, Json(title), fields, Json(bytes), diff ? "true" : "false");
  }
  std::string out_;
  size_t drawn_ = 0;
};

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>stcreplay: @TITLE@</title>
<style>
body { font: 13px/1.4 sans-serif; margin: 12px; color: #222; }
h1 { font-size: 16px; margin: 0 0 4px; }
#summary { margin: 0 0 8px; }
#summary.differs { color: #b00020; font-weight: bold; }
#timeline { position: relative; overflow-x: auto; border: 1px solid #ccc; }
#canvas { position: relative; }
.lane { position: relative; border-bottom: 1px solid #ddd; }
.lane .name { position: sticky; left: 0; display: inline-block; width: 90px; font-weight: bold;
  background: #f4f4f4; height: 100%; padding-left: 4px; z-index: 2; }
.row { position: absolute; left: 96px; right: 0; height: 26px; }
.row.replayed { background: #f7fbff; }
.row .label { position: absolute; left: -2px; font-size: 10px; color: #888; }
.row .empty { position: absolute; left: 60px; top: 6px; font-size: 11px; color: #999; }
.msg { position: absolute; top: 7px; width: 9px; height: 12px; border-radius: 2px;
  background: #4a78c2; cursor: pointer; }
.msg.gap { background: repeating-linear-gradient(45deg, #fff, #fff 2px, #e08a00 2px, #e08a00 4px);
  outline: 1px dashed #e08a00; }
.msg.other { background: #bbb; } .lane[data-lane=other] .name { color: #999; }
.msg.stc { background: #2e8b57; } .msg.pbx { background: #8a5cc2; } .msg.db { background: #c28a2e; }
.msg.diff { background: #d0021b; outline: 2px solid #ffb3bd; height: 16px; top: 5px; z-index: 1; }
.axis { position: relative; height: 18px; margin-left: 96px; font-size: 10px; color: #666; }
.tick { position: absolute; border-left: 1px solid #bbb; padding-left: 2px; height: 18px; }
#tip { position: fixed; display: none; background: #fffff0; border: 1px solid #999; padding: 4px 6px;
  font: 12px monospace; white-space: pre; pointer-events: none; z-index: 10; max-width: 70em; }
#bytes { font: 12px monospace; white-space: pre-wrap; background: #f6f6f6; border: 1px solid #ccc;
  padding: 6px; min-height: 2em; }
#differences li { color: #b00020; }
</style></head>
<body>
<h1>@TITLE@</h1>
<p id="summary"></p>
<div id="timeline"><div id="canvas"></div></div>
<h2 style="font-size:14px">Differences</h2>
<ul id="differences"></ul>
<h2 style="font-size:14px">Bytes (click a message)</h2>
<div id="bytes"></div>
<div id="tip"></div>
<script id="data" type="application/json">@DATA@</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const lanes = [["stc", "STC"], ["gateway", "gateway"], ["pbx", "PBX"], ["db", "database"]];
  // Other AMI clients' connections: shown greyed, never replayed.
  if (data.other) lanes.push(["other", "other AMI"]);
  const runs = data.replayed ? ["captured", "replayed"] : ["captured"];
  const t0 = data.start, t1 = Math.max(data.end, data.start + 1);
  const width = Math.max(1200, Math.min(20000, (t1 - t0) * 120));
  const x = (t) => ((t - t0) / (t1 - t0)) * width;
  const canvas = document.getElementById("canvas");
  canvas.style.width = (width + 120) + "px";
  const summary = document.getElementById("summary");
  summary.textContent = data.summary;
  if (data.differs) summary.className = "differs";
  const axis = document.createElement("div");
  axis.className = "axis";
  const step = Math.max(1, Math.pow(10, Math.floor(Math.log10((t1 - t0) / 5 || 1))));
  for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
    const tick = document.createElement("span");
    tick.className = "tick";
    tick.style.left = x(t) + "px";
    tick.textContent = t.toFixed(step < 1 ? 1 : 0) + " s";
    axis.appendChild(tick);
  }
  canvas.appendChild(axis);
  const rowOf = {};
  for (const [id, name] of lanes) {
    const lane = document.createElement("div");
    lane.className = "lane";
    lane.dataset.lane = id;
    lane.style.height = (26 * runs.length) + "px";
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    lane.appendChild(label);
    runs.forEach((run, i) => {
      const row = document.createElement("div");
      row.className = "row " + run;
      row.dataset.run = run;
      row.style.top = (26 * i) + "px";
      const l = document.createElement("span");
      l.className = "label";
      l.textContent = run;
      row.appendChild(l);
      lane.appendChild(row);
      rowOf[id + "/" + run] = row;
    });
    canvas.appendChild(lane);
  }
  const tip = document.getElementById("tip");
  const bytes = document.getElementById("bytes");
  const list = document.getElementById("differences");
  const describe = (m) => m.title + " at " + m.t.toFixed(3) + " s (" + m.run + ")\n" +
      m.fields.map((f) => f[0] + ": " + f[1]).join("\n");
  data.items.forEach((m) => {
    const row = rowOf[m.lane + "/" + m.run];
    if (!row) return;
    const el = document.createElement("div");
    el.className = "msg " + m.lane + (m.diff ? " diff" : "") + (m.title === "Gap" ? " gap" : "");
    el.style.left = x(m.t) + "px";
    el.addEventListener("mouseenter", (e) => {
      tip.textContent = describe(m);
      tip.style.display = "block";
      tip.style.left = (e.clientX + 12) + "px";
      tip.style.top = (e.clientY + 12) + "px";
    });
    el.addEventListener("mouseleave", () => { tip.style.display = "none"; });
    el.addEventListener("click", () => { bytes.textContent = describe(m) + "\n\n" + m.bytes; });
    row.appendChild(el);
    if (m.diff) {
      const li = document.createElement("li");
      li.textContent = m.t.toFixed(3) + " s, " + m.run + " only: " + m.title + " " +
          m.fields.map((f) => f[0] + "=" + f[1]).join(" ");
      list.appendChild(li);
    }
  });
  for (const key in rowOf) {
    if (rowOf[key].querySelector(".msg")) continue;
    const note = document.createElement("span");
    note.className = "empty";
    note.textContent = key.startsWith("db/") && key.endsWith("/captured")
        ? "(a capture of the AMI and STC ports holds no database traffic)" : "(nothing)";
    rowOf[key].appendChild(note);
  }
  if (!list.firstChild) {
    const li = document.createElement("li");
    li.style.color = "#2e8b57";
    li.textContent = data.replayed ? "none" : "(no replay: show)";
    list.appendChild(li);
  }
  document.body.dataset.ready = "1";
})();
</script>
</body></html>
)PAGE";

void ReplaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) {
    s.replace(at, what.size(), with);
  }
}

std::string HtmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool WriteTimeline(const std::string& path, const Capture& capture, const RunResult* run,
                   const Comparison* comparison) {
  Items items;
  double start = 0, end = 0;
  for (size_t i = 0; i < capture.records.size(); ++i) {
    const Record& r = capture.records[i];
    end = std::max(end, r.time);
    bool diff = comparison && comparison->captured_only.contains(static_cast<int>(i));
    items.Add(r, "captured", r.time, diff, OfOtherClient(capture, r) ? "other" : nullptr);
  }
  std::string summary = fmt::format("{}: {} messages on {} connections", capture.summary.link,
                                    capture.records.size(), capture.summary.streams.size());
  if (run) {
    for (const auto& r : run->sent) start = std::min(start, r.at);
    for (const auto& r : run->received) start = std::min(start, r.at);
    for (const auto& s : run->sent) items.Add(s.record, "replayed", s.at, false);
    for (size_t i = 0; i < run->received.size(); ++i) {
      const auto& r = run->received[i];
      end = std::max(end, r.at);
      items.Add(r.record, "replayed", r.at,
                comparison && comparison->replayed_only.contains(static_cast<int>(i)));
    }
    items.AddRows(run->start, "replayed", start, "t_extension at the start");
    for (const auto& c : run->changes) items.AddRow(c, "replayed");
    summary += fmt::format("; replayed with t_extension {}: {}", run->table_source,
                           comparison && comparison->differs ? "the replay DIFFERS from the capture"
                                                             : "the replay matches the capture");
  }
  if (items.left_out > 0) {
    summary += fmt::format(" ({} messages past the first {} not drawn)", items.left_out, kMaxDrawn);
  }
  std::string data = fmt::format(
      "{{\"start\":{:.6f},\"end\":{:.6f},\"replayed\":{},\"differs\":{},\"other\":{},"
      "\"summary\":{},\"items\":{}}}",
      start, end, run ? "true" : "false", comparison && comparison->differs ? "true" : "false",
      items.other ? "true" : "false", Json(summary), items.Take());
  std::string page = kPage;
  ReplaceAll(page, "@TITLE@", HtmlText(run ? "the capture and its replay" : "the capture"));
  ReplaceAll(page, "@DATA@", data);
  std::ofstream out(path, std::ios::binary);
  out << page;
  return static_cast<bool>(out.flush());
}

}  // namespace stcreplay
