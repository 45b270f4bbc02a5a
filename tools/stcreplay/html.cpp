/*
 * Writes a capture, and a replay if there is one, as a single HTML page with a clickable timeline.
 * WriteTimeline feeds records and table changes to Items, which numbers each distinct text once
 * and builds compact JSON; that JSON is then put into the page template, whose script unpacks it
 * and draws lanes, rows and markers. The array layout in Push and the lane names are thus a
 * contract between the C++ and the script. Captured messages are added before replayed ones, so
 * they use up the drawing limit first, and Items::Take is called only after the last addition.
 */
#include "tools/stcreplay/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "tools/stcreplay/daemons.h"
#include "tools/stcreplay/describe.h"

namespace stcreplay {
namespace {

// A JSON string that is also safe inside a <script> element: "<", ">" and
// "&" are escaped too, so no text from the capture can end the element.
std::string Json(std::string_view s) {
  std::string out = "\"";
  // Works byte by byte; bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is.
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
        // JSON.parse turns the escape back into "<", so the page shows the original character.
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
  // These names must match the lane ids in the page's script: a message whose lane has no row
  // there is not drawn. Console and database messages have one lane for both directions, while AMI
  // and STC messages sit with their sender.
  if (r.proto == Proto::kStc) return r.dir == Dir::kFromDaemon ? "gateway" : "stc";
  if (r.proto == Proto::kConsole) return "console";
  if (r.proto == Proto::kDb) return "db";
  return r.dir == Dir::kFromDaemon ? "gateway" : "pbx";
}

// A browser draws this many markers in reasonable time; a longer capture
// keeps its differences and its first messages.
constexpr size_t kMaxDrawn = 200000;

// The page's messages, compact: every text (titles, header names and
// values, bytes) once in a table, each message an array of indices into
// it, and AMI bytes left for the page to rebuild from the fields. A long
// capture's headers repeat (Privilege, Context, states): the page stays
// a fraction of the capture's text.
class Items {
 public:
  // Messages that Add skipped at the limit. WriteTimeline puts the number in the summary, so a
  // shortened timeline says so.
  size_t left_out = 0;
  bool other = false;  // some message is another AMI client's

  // `lane` overrides the sender's lane ("other" for another client's).
  void Add(const Record& r, const char* run, double t, bool diff, const char* lane = nullptr) {
    // Differences pass even when the limit is reached: with 200000 items drawn, a matching message
    // is only counted in left_out, but a differing one is still added. The total can therefore
    // exceed kMaxDrawn. Table rows go straight to Push and are not held back either, though they
    // count towards the limit.
    if (!diff && drawn_ >= kMaxDrawn) {
      ++left_out;
      return;
    }
    // Comes after the limit check, so the page gets the extra lane only when some message in it is
    // really drawn.
    other |= lane != nullptr;
    // AMI bytes are the fields as wire lines: rebuilt by the page.
    const bool rebuilt = r.proto == Proto::kAmi && !r.greeting && !r.gap;
    // A greeting or a gap has no header lines to rebuild from, so its text is stored like a
    // frame's or a statement's.
    const std::string bytes = rebuilt ? std::string() : Bytes(r);
    Push(lane ? lane : Lane(r), run, t, Title(r), Fields(r), rebuilt ? nullptr : &bytes, diff,
         r.stream);
  }
  void AddRow(const TableChange& c, const char* run) {
    // Serves as the item's bytes. For a removed row it is empty, while the "after" field says
    // "(none)".
    const std::string after = c.after;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"before", c.before.empty() ? "(none)" : c.before},
        {"after", c.after.empty() ? "(none)" : c.after}};
    // No stream is passed, so the item gets connection 0, which the page treats as a row without a
    // "#N" label.
    Push("db", run, c.at, "t_extension " + c.exten, fields, &after, false);
  }
  // Makes one marker for the whole table, with a field for each row and the same rows as lines of
  // text for the bytes view. An empty table still gets its marker, only without fields.
  void AddRows(const Rows& rows, const char* run, double t, const std::string& title) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string text;
    for (const auto& [exten, row] : rows) {
      fields.emplace_back(exten, RowText(row));
      text += RowText(row) + "\n";
    }
    Push("db", run, t, title, fields, &text, false);
  }
  // {"strings":[...],"lanes":[...],
  //  "items":[[t,lane,run,diff,title,[name,value,...],bytes,connection]...]}
  std::string Take() const {
    // Returns object members without the surrounding braces, because WriteTimeline places them
    // inside its own object. A text's position in this array is the number Intern gave it, so the
    // order must not be changed here.
    std::string out = "\"strings\":[";
    for (size_t i = 0; i < strings_.size(); ++i) {
      if (i) out += ",\n";
      out += Json(*strings_[i]);
    }
    out += "],\"lanes\":[";
    // Lane names are written without escaping. That holds because they are fixed words from this
    // code; a name taken from a capture would have to go through Json.
    for (size_t i = 0; i < lanes_.size(); ++i) out += (i ? ",\"" : "\"") + lanes_[i] + "\"";
    return out + "],\"items\":[" + items_ + "]";
  }

 private:
  // Gives each distinct text a number, counting from 0. "Event" may get 0 and "Hangup" 1, and a
  // second "Event" gets 0 again without being stored twice. The size is taken before the text is
  // added, so it equals the position push_back then fills. The pointers stay valid as the map
  // grows, since std::map does not move its entries, but a copied Items would still point into the
  // original's map.
  size_t Intern(const std::string& text) {
    auto [it, added] = index_.try_emplace(text, strings_.size());
    if (added) strings_.push_back(&it->first);
    return it->second;
  }
  // Numbers lanes in order of first use; the order on the page comes from the script's own list.
  // There are only a few, so a linear search is enough.
  size_t LaneIndex(const char* lane) {
    auto it = std::find(lanes_.begin(), lanes_.end(), lane);
    if (it != lanes_.end()) return static_cast<size_t>(it - lanes_.begin());
    lanes_.emplace_back(lane);
    return lanes_.size() - 1;
  }
  template <typename Fields>
  void Push(const char* lane, const char* run, double t, const std::string& title,
            const Fields& fields, const std::string* bytes, bool diff, int stream = 0) {
    // Counted here and not in Add, so table rows are included.
    ++drawn_;
    if (!items_.empty()) items_ += ",\n";
    // The script reads these by position: time, lane number, run, difference flag, title number,
    // then the field list. Run must be 0 or 1, as it indexes runNames in the script, so any `run`
    // other than "replayed" counts as captured. Six decimals keep microseconds.
    fmt::format_to(std::back_inserter(items_), "[{:.6f},{},{},{},{},[", t, LaneIndex(lane),
                   std::string_view(run) == "replayed" ? 1 : 0, diff ? 1 : 0, Intern(title));
    bool first = true;
    for (const auto& [name, value] : fields) {
      // Names and values alternate in one flat array, and the script steps through it two at a
      // time. Either Intern call may run first: that changes which numbers are given out, not what
      // they refer to.
      fmt::format_to(std::back_inserter(items_), "{}{},{}", first ? "" : ",", Intern(name),
                     Intern(value));
      first = false;
    }
    // -1 tells the script to rebuild the bytes from the fields, which it does for any negative
    // number. An empty text is different: it has a number of its own and is shown as empty. The
    // cast gives both branches one signed type.
    fmt::format_to(std::back_inserter(items_), "],{},{}]",
                   bytes ? static_cast<long>(Intern(*bytes)) : -1L, stream);
  }

  std::string items_;
  // Owns the texts; strings_ only points at its keys, so no entry may be erased while an Items is
  // in use.
  std::map<std::string, size_t> index_;
  std::vector<const std::string*> strings_;  // in index_, by number
  std::vector<std::string> lanes_;
  size_t drawn_ = 0;
};

// The page template. @TITLE@ stands in it twice and @DATA@ once, inside an element the browser
// does not run; the script parses that text itself. Capture text reaches the page through
// textContent, not as markup, and new code should keep to that. The content policy allows inline
// style and script but no network loads, so the page must stay in one piece. The starting zoom
// fits the capture into 1200 to 20000 pixels: 5 s gives 240 pixels a second, 100 s gives 120 and
// 1000 s gives 20, and zooming out stops there.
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
#differences li { color: #b00020; cursor: pointer; }
#controls { margin: 0 0 6px; font-size: 12px; } #controls label { margin-right: 6px; }
#controls button { margin-right: 4px; font-size: 12px; }
.msg.current { outline: 3px solid #000; z-index: 3; }
</style></head>
<body>
<h1>@TITLE@</h1>
<p id="summary"></p>
<div id="controls"></div>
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
  // Each message comes as [t, lane, run, diff, title, [name, value, ...],
  // bytes], texts as indices into data.strings; AMI bytes are rebuilt.
  const S = data.strings;
  const runNames = ["captured", "replayed"];
  const messages = data.items.map((a) => {
    const fields = [];
    for (let i = 0; i < a[5].length; i += 2) fields.push([S[a[5][i]], S[a[5][i + 1]]]);
    return {t: a[0], lane: data.lanes[a[1]], run: runNames[a[2]], diff: a[3] === 1,
            title: S[a[4]], fields: fields, rawBytes: a[6], stream: a[7]};
  });
  const bytesOf = (m) => m.rawBytes >= 0 ? S[m.rawBytes]
      : m.fields.map((f) => f[1].split("\n").map((v) => f[0] + ": " + v + "\\r\\n\n").join(""))
          .join("") + "\\r\\n";
  const lanes = [["stc", "STC"], ["gateway", "gateway"], ["pbx", "PBX"], ["db", "database"]];
  // bridgewatch's console link, when the capture holds it.
  if (data.lanes.includes("console")) lanes.splice(2, 0, ["console", "console link"]);
  // Other AMI clients' connections: shown greyed, never replayed.
  if (data.other) lanes.push(["other", "other AMI"]);
  const runs = data.replayed ? ["captured", "replayed"] : ["captured"];
  const t0 = data.start, t1 = Math.max(data.end, data.start + 1);
  // The zoom: pixels per second, from the whole capture in view up.
  const fit = Math.max(1200, Math.min(20000, (t1 - t0) * 120)) / (t1 - t0);
  let scale = fit;
  const x = (t) => (t - t0) * scale;
  const canvas = document.getElementById("canvas");
  const summary = document.getElementById("summary");
  summary.textContent = data.summary;
  if (data.differs) summary.className = "differs";
  const axis = document.createElement("div");
  axis.className = "axis";
  canvas.appendChild(axis);
  // Ticks at least 90 px apart at 1, 2 or 5 times a power of ten seconds,
  // drawn anew at each zoom.
  const drawAxis = () => {
    axis.textContent = "";
    const raw = 90 / scale;
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((k) => k * p).find((v) => v >= raw);
    const digits = Math.max(0, -Math.floor(Math.log10(step)));
    for (let t = Math.ceil(t0 / step) * step; t <= t1 + step / 2; t += step) {
      const tick = document.createElement("span");
      tick.className = "tick";
      tick.style.left = x(t) + "px";
      tick.textContent = t.toFixed(digits) + " s";
      axis.appendChild(tick);
    }
  };
  // One row per connection in each lane and run (#N as show numbers it;
  // the replay's connections of one kind share a row), and a row for a run
  // with nothing in the lane.
  const rowOf = {};
  const rowKey = (m) => m.lane + "/" + m.run + "/" + m.stream;
  const connections = {};  // lane -> run -> [stream...]
  for (const m of messages) {
    const byRun = connections[m.lane] = connections[m.lane] || {};
    const list = byRun[m.run] = byRun[m.run] || [];
    if (!list.includes(m.stream)) list.push(m.stream);
  }
  for (const [id, name] of lanes) {
    const lane = document.createElement("div");
    lane.className = "lane";
    lane.dataset.lane = id;
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    lane.appendChild(label);
    let rows = 0;
    for (const run of runs) {
      const streams = ((connections[id] || {})[run] || [0]).slice().sort((a, b) => a - b);
      for (const stream of streams) {
        const row = document.createElement("div");
        row.className = "row " + run;
        row.dataset.run = run;
        row.style.top = (26 * rows++) + "px";
        const l = document.createElement("span");
        l.className = "label";
        l.textContent = run + (stream && run === "captured" ? " #" + stream : "");
        row.appendChild(l);
        lane.appendChild(row);
        rowOf[id + "/" + run + "/" + stream] = row;
      }
    }
    lane.style.height = (26 * rows) + "px";
    canvas.appendChild(lane);
  }
  const tip = document.getElementById("tip");
  const bytes = document.getElementById("bytes");
  const list = document.getElementById("differences");
  const describe = (m) => m.title + " at " + m.t.toFixed(3) + " s (" + m.run + ")\n" +
      m.fields.map((f) => f[0] + ": " + f[1]).join("\n");
  // A message's kind for the filter: Action, Response, Event, the frame's
  // name or what else its title begins with.
  const kindOf = (m) => m.title.split(" ")[0];
  const drawn = [];  // {m, el, row}
  messages.forEach((m) => {
    const row = rowOf[rowKey(m)];
    if (!row) return;
    const el = document.createElement("div");
    el.className = "msg " + m.lane + (m.diff ? " diff" : "") + (m.title === "Gap" ? " gap" : "");
    m.el = el;
    drawn.push({m: m, el: el, row: row});
    el.addEventListener("mouseenter", (e) => {
      tip.textContent = describe(m);
      tip.style.display = "block";
      tip.style.left = (e.clientX + 12) + "px";
      tip.style.top = (e.clientY + 12) + "px";
    });
    el.addEventListener("mouseleave", () => { tip.style.display = "none"; });
    el.addEventListener("click", () => { bytes.textContent = describe(m) + "\n\n" + bytesOf(m); });
    row.appendChild(el);
    if (m.diff) {
      const li = document.createElement("li");
      li.textContent = m.t.toFixed(3) + " s, " + m.run + " only: " + m.title + " " +
          m.fields.map((f) => f[0] + "=" + f[1]).join(" ");
      // A click on a difference brings its marker into view and marks it.
      li.addEventListener("click", () => {
        for (const old of document.querySelectorAll(".msg.current")) old.classList.remove("current");
        el.classList.add("current");
        el.scrollIntoView({block: "nearest", inline: "center"});
        el.click();
      });
      list.appendChild(li);
    }
  });
  // Markers stay apart: one closer than 11 px to the one before it in its
  // row (messages of one millisecond) is put 11 px on; zooming in spreads
  // them by their times again. Hidden ones take no place.
  const byRow = new Map();
  for (const d of drawn) {
    if (!byRow.has(d.row)) byRow.set(d.row, []);
    byRow.get(d.row).push(d);
  }
  for (const list of byRow.values()) list.sort((a, b) => a.m.t - b.m.t);
  const hidden = new Set();  // "lane:NAME" and "kind:NAME" turned off
  const layout = () => {
    let right = 0;
    for (const list of byRow.values()) {
      let last = -Infinity;
      for (const d of list) {
        const off = hidden.has("lane:" + d.m.lane) || hidden.has("kind:" + kindOf(d.m));
        d.el.style.display = off ? "none" : "";
        if (off) continue;
        const at = Math.max(x(d.m.t), last + 11);
        d.el.style.left = at + "px";
        last = at;
        right = Math.max(right, at);
      }
    }
    canvas.style.width = (Math.max(x(t1), right) + 140) + "px";
    drawAxis();
  };
  // The controls: zoom about the middle of the view, and the filter.
  const controls = document.getElementById("controls");
  const timeline = document.getElementById("timeline");
  const zoom = (factor) => {
    const middle = (timeline.scrollLeft + timeline.clientWidth / 2) / scale + t0;
    scale = Math.min(Math.max(fit, scale * factor), 20000);
    layout();
    timeline.scrollLeft = x(middle) - timeline.clientWidth / 2;
  };
  const button = (text, title, action) => {
    const b = document.createElement("button");
    b.textContent = text;
    b.title = title;
    b.addEventListener("click", action);
    controls.appendChild(b);
    return b;
  };
  button("zoom in", "twice the time resolution", () => zoom(2)).id = "zoom-in";
  button("zoom out", "half the time resolution", () => zoom(0.5)).id = "zoom-out";
  button("whole", "the whole capture in view", () => zoom(0)).id = "zoom-fit";
  timeline.addEventListener("wheel", (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    zoom(e.deltaY < 0 ? 1.25 : 0.8);
  }, {passive: false});
  const filter = (prefix, names) => {
    const group = document.createElement("span");
    group.className = "filter";
    group.textContent = prefix === "lane" ? " party:" : " kind:";
    for (const name of names) {
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = true;
      box.dataset.filter = prefix + ":" + name;
      box.addEventListener("change", () => {
        box.checked ? hidden.delete(box.dataset.filter) : hidden.add(box.dataset.filter);
        layout();
      });
      label.appendChild(box);
      label.appendChild(document.createTextNode(name));
      group.appendChild(label);
    }
    controls.appendChild(group);
  };
  filter("lane", lanes.map((l) => l[0]).filter((id) => drawn.some((d) => d.m.lane === id)));
  filter("kind", [...new Set(drawn.map((d) => kindOf(d.m)))].sort());
  layout();
  for (const key in rowOf) {
    if (rowOf[key].querySelector(".msg")) continue;
    const note = document.createElement("span");
    note.className = "empty";
    note.textContent = key.startsWith("db/captured/")
        ? "(a capture of the AMI and STC ports holds no database traffic)" : "(nothing)";
    rowOf[key].appendChild(note);
  }
  if (!list.firstChild) {
    const li = document.createElement("li");
    li.style.color = "#2e8b57";
    li.textContent = data.replayed ? "none" : "(no replay: show)";
    list.appendChild(li);
  }
  document.body.dataset.readyMs = String(Math.round(performance.now()));
  document.body.dataset.ready = "1";
})();
</script>
</body></html>
)PAGE";

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again and the loop ends. `what` must not be empty, as an empty text is found at every
// position.
void ReplaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) {
    s.replace(at, what.size(), with);
  }
}

// Escapes in a single pass, so the "&" of an entity just written is not escaped again: "a<b" gives
// "a&lt;b". It is meant for text placed in markup; data for the script element goes through Json,
// because entities are not decoded there.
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

// `run` is null when only the capture is shown, and without `comparison` no message is marked as
// different. Returns false when the file cannot be opened or written in full.
bool WriteTimeline(const std::string& path, const Capture& capture, const RunResult* run,
                   const Comparison* comparison) {
  Items items;
  // The time axis covers 0 at least. Captured records can only move its end, while the replay can
  // move both.
  double start = 0, end = 0;
  for (size_t i = 0; i < capture.records.size(); ++i) {
    const Record& r = capture.records[i];
    end = std::max(end, r.time);
    // captured_only holds positions in capture.records, so the loop goes by index and the records
    // must not be filtered or reordered before this.
    bool diff = comparison && comparison->captured_only.contains(static_cast<int>(i));
    // Another client's message leaves its sender's lane for "other", whichever direction it went.
    items.Add(r, "captured", r.time, diff, OfOtherClient(capture, r) ? "other" : nullptr);
  }
  std::string summary = fmt::format("{}: {} messages on {} connections", capture.summary.link,
                                    capture.records.size(), capture.summary.streams.size());
  if (run) {
    // Replayed messages may lie before time 0. One at -0.5 moves the start to -0.5, and the page
    // measures every position from there, so no marker falls left of the axis. This has to be
    // settled before AddRows below uses `start`.
    for (const auto& r : run->sent) start = std::min(start, r.at);
    for (const auto& r : run->received) start = std::min(start, r.at);
    // What the replay sent is not marked as a difference: the positions in replayed_only refer to
    // the received messages. Nor does it extend `end`; the page widens its canvas by itself when a
    // marker lies further right.
    for (const auto& s : run->sent) items.Add(s.record, "replayed", s.at, false);
    for (size_t i = 0; i < run->received.size(); ++i) {
      const auto& r = run->received[i];
      end = std::max(end, r.at);
      items.Add(r.record, "replayed", r.at,
                comparison && comparison->replayed_only.contains(static_cast<int>(i)));
    }
    // Placed at the earliest time, so the table's first state comes ahead of its changes in the
    // database lane.
    items.AddRows(run->start, "replayed", start, "t_extension at the start");
    for (const auto& c : run->changes) items.AddRow(c, "replayed");
    summary += fmt::format("; replayed with t_extension {}: {}", run->table_source,
                           comparison && comparison->differs ? "the replay DIFFERS from the capture"
                                                             : "the replay matches the capture");
  }
  // Read only now, when everything has been added and the number is final.
  if (items.left_out > 0) {
    summary += fmt::format(" ({} messages past the first {} not drawn)", items.left_out, kMaxDrawn);
  }
  // Doubled braces are fmt's way of writing a literal brace. The last placeholder has no key
  // because Take returns "strings", "lanes" and "items" with their own. The summary goes through
  // Json as it holds text from the capture and the run.
  std::string data = fmt::format(
      "{{\"start\":{:.6f},\"end\":{:.6f},\"replayed\":{},\"differs\":{},\"other\":{},"
      "\"summary\":{},{}}}",
      start, end, run ? "true" : "false", comparison && comparison->differs ? "true" : "false",
      items.other ? "true" : "false", Json(summary), items.Take());
  // A copy, since the replacements below edit the text in place.
  std::string page = kPage;
  // The title must go in before the data. Json leaves "@" alone, so a captured text containing
  // @TITLE@ would otherwise be replaced inside the JSON. The data itself may hold either marker,
  // as nothing is searched after it is inserted.
  ReplaceAll(page, "@TITLE@", HtmlText(run ? "the capture and its replay" : "the capture"));
  ReplaceAll(page, "@DATA@", data);
  // Binary mode keeps the line ends as they stand on every platform. An existing file at `path` is
  // overwritten.
  std::ofstream out(path, std::ios::binary);
  out << page;
  // The text may still be in the stream's buffer, so a full disk can show up only at the flush. A
  // failed open or write has already set the stream's error state, and the same test reports it.
  return static_cast<bool>(out.flush());
}

}  // namespace stcreplay
