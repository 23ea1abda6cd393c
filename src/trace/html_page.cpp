// The timeline page: one lane per branch or thread, one bar per span coloured by kind, children
// drawn below their parents, details on click, run totals, failures marked. Bars are positioned
// divs built in batches between animation frames, so a trace of many thousand spans stays usable.
#include "trace/html_page.h"

#include <algorithm>

#include "modules/json.h"

namespace lirn {

namespace {

// The page up to the point where the span data goes in: it ends inside an open JSON script
// element, so the data must follow directly and kPageTail must come after that. The content policy
// blocks everything from outside the page and allows inline styles and scripts, so any addition
// has to be inline as well. The script in kPageTail finds its elements by the ids given here and
// sets the class names styled here, so a renamed id or class has to change in both strings.
const char* const kPageHead = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>Lirn trace</title>
<style>
body{font:13px system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{padding:8px 14px;background:#263238;color:#eceff1;display:flex;gap:18px;align-items:center}
header h1{font-size:15px;margin:0}
header button{font:inherit;padding:2px 9px}
main{display:flex;height:calc(100vh - 40px)}
#left{flex:1;overflow:auto;border-right:1px solid #ccc;min-width:0}
#right{width:380px;overflow:auto;padding:8px 12px;background:#fff}
#legend span{display:inline-block;margin-right:10px}
#legend i{display:inline-block;width:10px;height:10px;margin-right:3px;vertical-align:middle}
.lane{position:relative;border-bottom:1px solid #ddd;display:flex}
.lane-name{position:sticky;left:0;z-index:2;width:110px;flex:none;background:#eceff1;padding:3px 6px;font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.lane-track{position:relative;flex:1}
.bar{position:absolute;height:15px;min-width:2px;box-sizing:border-box;border-radius:2px;font-size:11px;line-height:15px;color:#fff;white-space:nowrap;overflow:hidden;padding-left:3px;cursor:pointer;opacity:.92}
.bar:hover{opacity:1;outline:1px solid #000}
.bar.selected{outline:2px solid #000;z-index:1}
.bar.failed{border:2px solid #b71c1c;background-image:repeating-linear-gradient(45deg,transparent 0 4px,rgba(183,28,28,.45) 4px 8px)}
table{border-collapse:collapse;margin:6px 0 12px;width:100%}
td,th{border-bottom:1px solid #eee;padding:2px 5px;text-align:left;vertical-align:top;word-break:break-word}
th{background:#f3f3f3}
td.num{text-align:right}
pre{white-space:pre-wrap;background:#f5f5f5;padding:6px;max-height:260px;overflow:auto}
.error{color:#b71c1c;font-weight:600}
h2{font-size:14px;margin:12px 0 4px}
#failures li{cursor:pointer;color:#b71c1c}
</style></head><body>
<header><h1>Lirn trace</h1><span id="headline"></span>
<span>zoom <button id="zoom-out">&minus;</button> <button id="zoom-in">+</button></span>
<span id="legend"></span></header>
<main><div id="left"><div id="timeline"></div></div>
<div id="right"><h2>Details</h2><div id="details">Click a bar to see its span.</div>
<h2>Totals</h2><div id="totals"></div><h2>Failures</h2><ul id="failures"></ul></div></main>
<script type="application/json" id="trace-data">)PAGE";

// Closes the data element, then parses and draws it. Spans are sorted by start, longer first on a
// tie, so a parent that encloses its child gets its depth first: with a parent at 0 lasting 100
// and a child at 0 lasting 40 in one lane, the child gets depth 1 and its bar sits at 1 * 18 + 2 =
// 20 px. Span text enters the page through textContent or text nodes, so it is never read as
// markup. The failure list leaves out a failed span that has a failed child, so it names where an
// error began. The PAGE delimiter is needed because the script itself contains a parenthesis
// followed by a quote.
const char* const kPageTail = R"PAGE(</script>
<script>
"use strict";
(function () {
  const COLORS = {run: "#546e7a", flow: "#8d6e63", agent: "#3949ab", task: "#00897b", model: "#d81b60",
    parallel: "#ef6c00", branch: "#f9a825", module: "#43a047", sleep: "#9e9e9e", graph: "#6d4c41",
    pipeline: "#00acc1"};
  const ROW = 18;
  const spans = JSON.parse(document.getElementById("trace-data").textContent);
  const byId = new Map(spans.map((s, i) => [s.id, i]));
  const t0 = spans.reduce((m, s) => Math.min(m, s.start), Infinity);
  const tEnd = spans.reduce((m, s) => Math.max(m, s.start + s.dur), 0);
  const total = Math.max(tEnd - t0, 1);
  const el = (tag, text, cls) => { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; if (cls) e.className = cls; return e; };
  const ms = ns => (ns / 1e6).toFixed(ns < 1e7 ? 3 : 1) + " ms";
  const color = kind => COLORS[kind] || "#757575";

  // Depth inside the lane: a span sits one row below its parent when both run on the same lane.
  const order = spans.map((_, i) => i).sort((a, b) => spans[a].start - spans[b].start || spans[b].dur - spans[a].dur);
  const depth = new Array(spans.length).fill(0);
  const laneOrder = [];
  const laneRows = new Map();
  for (const i of order) {
    const s = spans[i];
    const p = byId.get(s.parent);
    if (p !== undefined && spans[p].lane === s.lane) depth[i] = depth[p] + 1;
    if (!laneRows.has(s.lane)) { laneRows.set(s.lane, 0); laneOrder.push(s.lane); }
    laneRows.set(s.lane, Math.max(laneRows.get(s.lane), depth[i] + 1));
  }

  const timeline = document.getElementById("timeline");
  const tracks = new Map();
  for (const lane of laneOrder) {
    const row = el("div", undefined, "lane");
    row.append(el("div", lane, "lane-name"));
    const track = el("div", undefined, "lane-track");
    track.style.height = (laneRows.get(lane) * ROW + 4) + "px";
    row.append(track);
    timeline.append(row);
    tracks.set(lane, track);
  }

  function makeBar(i) {
    const s = spans[i];
    const bar = el("div", s.name, "bar" + (s.error !== null ? " failed" : ""));
    bar.dataset.index = i;
    bar.dataset.kind = s.kind;
    bar.style.left = ((s.start - t0) / total * 100) + "%";
    bar.style.width = (s.dur / total * 100) + "%";
    bar.style.top = (depth[i] * ROW + 2) + "px";
    bar.style.background = color(s.kind);
    bar.title = s.name + " (" + ms(s.dur) + ")";
    return bar;
  }

  // Bars go in a few thousand at a time, so the page answers while a large trace is drawn.
  const BATCH = 2000;
  let next = 0;
  function drawBatch() {
    const groups = new Map();
    const end = Math.min(next + BATCH, order.length);
    for (; next < end; next++) {
      const i = order[next];
      const lane = spans[i].lane;
      if (!groups.has(lane)) groups.set(lane, document.createDocumentFragment());
      groups.get(lane).append(makeBar(i));
    }
    for (const [lane, fragment] of groups) tracks.get(lane).append(fragment);
    if (next < order.length) requestAnimationFrame(drawBatch); else document.body.dataset.ready = "true";
  }
  drawBatch();

  let zoom = 1;
  function setZoom(z) { zoom = Math.min(Math.max(z, 1), 4096); timeline.style.width = (zoom * 100) + "%"; }
  document.getElementById("zoom-in").onclick = () => setZoom(zoom * 2);
  document.getElementById("zoom-out").onclick = () => setZoom(zoom / 2);

  function row(table, key, value, cls) {
    const tr = el("tr");
    tr.append(el("th", key), el("td", value, cls));
    table.append(tr);
  }
  const CONTENT = ["gen_ai.prompt", "gen_ai.completion"];
  let selected = null;
  function show(i) {
    const s = spans[i];
    if (selected) selected.classList.remove("selected");
    selected = timeline.querySelector('.bar[data-index="' + i + '"]');
    if (selected) selected.classList.add("selected");
    const details = document.getElementById("details");
    details.replaceChildren();
    const table = el("table");
    table.id = "span-details";
    row(table, "name", s.name);
    row(table, "kind", s.kind);
    row(table, "lane", s.lane);
    row(table, "start", "+" + ms(s.start - t0));
    row(table, "duration", ms(s.dur));
    row(table, "status", s.error === null ? "ok" : "error", s.error === null ? "" : "error");
    if (s.error !== null) row(table, "error", s.error, "error");
    if (s.source) row(table, "source", s.source);
    row(table, "span id", s.id);
    if (s.parent) row(table, "parent id", s.parent);
    for (const [key, value] of Object.entries(s.attrs)) if (!CONTENT.includes(key)) row(table, key, String(value));
    details.append(table);
    for (const key of CONTENT) {
      if (s.attrs[key] === undefined) continue;
      details.append(el("h2", key === "gen_ai.prompt" ? "Prompt" : "Answer"));
      const pre = el("pre", String(s.attrs[key]));
      pre.dataset.content = key;
      details.append(pre);
    }
  }
  timeline.addEventListener("click", event => {
    const bar = event.target.closest(".bar");
    if (bar) show(Number(bar.dataset.index));
  });

  // Totals by kind and by model.
  const kinds = new Map();
  const models = new Map();
  let failed = 0;
  for (const s of spans) {
    const k = kinds.get(s.kind) || {count: 0, failed: 0, ns: 0};
    k.count++; k.ns += s.dur; if (s.error !== null) { k.failed++; failed++; }
    kinds.set(s.kind, k);
    if (s.kind === "model") {
      const name = (s.attrs["gen_ai.system"] || "?") + "/" + (s.attrs["gen_ai.request.model"] || "?");
      const m = models.get(name) || {calls: 0, input: 0, output: 0, tokens: 0};
      m.calls++;
      m.input += Number(s.attrs["gen_ai.usage.input_tokens"] || 0);
      m.output += Number(s.attrs["gen_ai.usage.output_tokens"] || 0);
      m.tokens += Number(s.attrs["lirn.usage.tokens"] || 0);
      models.set(name, m);
    }
  }
  function table(headers, rows) {
    const t = el("table");
    const head = el("tr");
    for (const h of headers) head.append(el("th", h));
    t.append(head);
    for (const r of rows) {
      const tr = el("tr");
      r.forEach((v, n) => tr.append(el("td", String(v), n > 0 ? "num" : "")));
      t.append(tr);
    }
    return t;
  }
  const totals = document.getElementById("totals");
  const kindTable = table(["kind", "spans", "failed", "total time"],
    [...kinds].sort().map(([k, v]) => [k, v.count, v.failed, ms(v.ns)]));
  kindTable.id = "kind-totals";
  totals.append(kindTable);
  if (models.size) totals.append(table(["model", "calls", "input tokens", "output tokens", "tokens"],
    [...models].sort().map(([k, v]) => [k, v.calls, v.input, v.output, v.tokens])));
  const failures = document.getElementById("failures");
  const failedParents = new Set(spans.filter(s => s.error !== null).map(s => s.parent));
  for (const s of spans) {
    if (s.error === null || failedParents.has(s.id)) continue;
    const li = el("li", s.name + " [" + s.lane + "]: " + s.error);
    li.onclick = () => show(byId.get(s.id));
    failures.append(li);
  }
  document.getElementById("headline").textContent = spans.length + " spans, " + laneOrder.length + " lanes, " +
    ms(total) + ", " + failed + " failed";
  const legend = document.getElementById("legend");
  for (const kind of [...kinds.keys()].sort()) {
    const item = el("span");
    const swatch = el("i");
    swatch.style.background = color(kind);
    item.append(swatch, kind);
    legend.append(item);
  }
})();
</script></body></html>
)PAGE";

// Writes one member whose value is always a JSON string; numbers, null and nested objects are
// written by hand in append_span. The comma goes before the member, so `first` must be true for
// the opening member of an object and false for the rest: "kind" with "model" appends
// ,"kind":"model".
void append_text(std::string& out, std::string_view key, const std::string& text, bool first = false) {
    if (!first) out += ',';
    out += '"';
    json_escape_append(out, key);
    out += "\":\"";
    json_escape_append(out, text);
    out += '"';
}

// Writes one span as a JSON object. The member names are what the script in kPageTail reads
// (s.start, s.dur, s.attrs and so on), so both must change together. `origin_ns` must be no later
// than any span's start, or bars would be placed left of the track.
void append_span(std::string& out, const Span& span, int64_t origin_ns) {
    out += '{';
    // Ids travel as strings because the script reads JSON numbers as doubles, which are exact only
    // up to 2^53. Id and parent use the same conversion, so the script can match them by plain
    // equality.
    append_text(out, "id", span_id_text(span.span_id), true);
    // A parent id that belongs to no span in the list is harmless to the layout: the script's
    // lookup finds nothing and the bar stays in the top row of its lane.
    append_text(out, "parent", span_id_text(span.parent_id));
    append_text(out, "name", span.name);
    append_text(out, "kind", span.kind);
    // The script groups bars by this text, so spans without a lane share one row block with any
    // lane that is really called "main".
    append_text(out, "lane", span.lane.empty() ? "main" : span.lane);
    // Nanoseconds from the trace's first span: exact in a script's numbers for runs of up to 104 days.
    out += ",\"start\":" + std::to_string(span.start_ns - origin_ns) + ",\"dur\":" + std::to_string(span.end_ns - span.start_ns);
    // The script tests for null, not for empty text, so a span that failed without a message is
    // still drawn and counted as failed.
    if (span.failed) append_text(out, "error", span.error); else out += ",\"error\":null";
    std::string source = span.file;
    if (!source.empty() && span.line > 0) source += ":" + std::to_string(span.line);
    append_text(out, "source", source);
    out += ",\"attrs\":{";
    // Attribute values are all written as text, so the script turns token counts back with
    // Number() before adding them up. The prompt and completion attributes are found by key and
    // shown in blocks of their own below the table. Should a key occur twice, the script's parser
    // keeps the last value.
    for (size_t i = 0; i < span.attributes.size(); ++i) {
        append_text(out, span.attributes[i].key, span_value_text(span.attributes[i].value), i == 0);
    }
    out += "}}";
}

}  // namespace

// Builds the whole page in memory: the spans become one JSON array, which is then placed between
// the two fixed parts. An empty list still gives a working page, since the script treats a total
// below 1 as 1 and reports 0 spans.
std::string trace_html_page(const std::vector<Span>& spans) {
    int64_t origin_ns = spans.empty() ? 0 : spans.front().start_ns;
    // The list need not be sorted by start, so the minimum is searched for; a child listed ahead
    // of its parent would otherwise give negative starts. The line above reads front() only when
    // there is one.
    for (const Span& span : spans) origin_ns = std::min(origin_ns, span.start_ns);
    std::string data = "[";
    for (size_t i = 0; i < spans.size(); ++i) {
        // The line break puts each span on its own line of the page source; a JSON parser skips
        // it.
        if (i > 0) data += ",\n";
        append_span(data, spans[i], origin_ns);
    }
    data += "]";
    std::string page = kPageHead;
    // The extra 8192 bytes leave room for the tail. This is only an estimate: each '<' grows from
    // one character to six below, and the string simply reallocates if the space runs out.
    page.reserve(page.size() + data.size() + 8192);
    // '<' appears only inside JSON strings, where its escape reads the same and cannot close the script.
    for (char c : data) {
        if (c == '<') page += "\\u003c"; else page += c;
    }
    page += kPageTail;
    return page;
}

}  // namespace lirn
