// The resident service's dashboard: polls the service's status and query telemetry every five
// seconds (and on Refresh) and shows them in three views chosen by the URL fragment: the overview
// (health, queries, agent integrations), the workspace index and the agent providers with their
// stores and recent events. The token, when the service wants one, is kept in local storage.
import {
  el, formatAgo, formatCount, formatTime, renderEventList,
} from "./event-detail.js";

const TOKEN_KEY = "kelvarin-dashboard-token";
const POLL_MS = 5000;
// A request that has not been answered by then is given up, so that polling goes on.
const REQUEST_TIMEOUT_MS = 15000;
const VIEWS = ["overview", "index", "providers"];
const STATES = {
  active: { label: "active", cls: "state-active" },
  idle: { label: "idle", cls: "state-idle" },
  not_observed: { label: "not observed", cls: "state-none" },
};

const $ = (id) => document.getElementById(id);

// Events the reader opened, kept across refreshes.
const openEvents = new Set();
let refreshing = false;
let lastStatus = null;

// ---- token --------------------------------------------------------------------------------------

// The token as the service expects it: trimmed, without a leading "Bearer" (any letter case) and
// the white space after it.
export function normalizeToken(raw) {
  return String(raw ?? "").trim().replace(/^bearer(?:\s+|$)/i, "").trim();
}

function storedToken() {
  try {
    return normalizeToken(window.localStorage.getItem(TOKEN_KEY));
  } catch {
    return "";  // storage unavailable (private mode, file URL): the field still works
  }
}

function storeToken(token) {
  try {
    if (token) {
      window.localStorage.setItem(TOKEN_KEY, token);
    } else {
      window.localStorage.removeItem(TOKEN_KEY);
    }
  } catch {
    // Not kept across reloads, but used for this page's requests.
  }
}

function currentToken() {
  return normalizeToken($("token-input").value);
}

// ---- fetching -----------------------------------------------------------------------------------

class HttpError extends Error {
  constructor(path, status, detail) {
    super(`${path} answered ${status}${detail ? `: ${detail}` : ""}`);
    this.status = status;
  }
}

async function fetchJson(path) {
  const headers = { Accept: "application/json" };
  const token = currentToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const signal = typeof AbortSignal.timeout === "function"
    ? AbortSignal.timeout(REQUEST_TIMEOUT_MS) : undefined;
  const response = await fetch(path, { cache: "no-store", headers, signal });
  if (!response.ok) {
    let detail = "";
    try {
      const body = await response.json();
      if (body && typeof body.detail === "string") detail = body.detail;
    } catch {
      // a body that is not JSON adds nothing
    }
    throw new HttpError(path, response.status, detail);
  }
  return response.json();
}

function showBanner(text, kind) {
  $("banner-text").textContent = text;
  $("banner").className = `banner banner-${kind}`;
  $("banner").hidden = false;
}

function hideBanner() {
  $("banner").hidden = true;
}

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  $("refresh-button").disabled = true;
  try {
    const [status, series] = await Promise.all([
      fetchJson("/api/status"), fetchJson("/api/timeseries")]);
    lastStatus = status;
    render(status, series);
    hideBanner();
    $("updated-at").textContent = `Updated ${formatTime(Date.now())}`;
  } catch (error) {
    if (error instanceof HttpError && error.status === 401) {
      const asked = !$("banner").hidden && $("banner").classList.contains("banner-auth");
      showBanner("This service requires a token: enter its server token above and press Save.",
        "auth");
      if (!asked) $("token-input").focus();  // once, not at every poll
    } else if (error instanceof DOMException && error.name === "TimeoutError") {
      showBanner("The service did not answer in time; the data shown may be out of date.",
        "error");
    } else if (error instanceof HttpError && error.status === 403) {
      showBanner(`The service refused the request (${error.message}).`, "error");
    } else {
      const message = error instanceof Error ? error.message : String(error);
      showBanner(`Could not load the dashboard data: ${message}`, "error");
    }
    if (lastStatus) {
      $("updated-at").textContent = "Showing the last data received";
    } else {
      $("updated-at").textContent = "No data received yet";
      $("health-status").textContent = "no data";
    }
  } finally {
    refreshing = false;
    $("refresh-button").disabled = false;
  }
}

// ---- formatting ---------------------------------------------------------------------------------

function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

function formatMs(value) {
  const n = Number(value) || 0;
  return n >= 100 ? `${Math.round(n)} ms` : `${Number(n.toFixed(1))} ms`;
}

function formatRate(value) {
  const n = Number(value) || 0;
  return `${Number((n * 100).toFixed(1))}%`;
}

function formatPerSecond(value) {
  const n = Number(value) || 0;
  return n >= 10 ? n.toFixed(1) : n.toFixed(2);
}

function metric(label, value, note, cls) {
  return el("div", { class: `metric ${cls || ""}`.trim() },
    el("div", { class: "metric-label", text: label }),
    el("div", { class: "metric-value", text: value }),
    note ? el("div", { class: "metric-note", text: note }) : null);
}

function statePill(state) {
  const known = STATES[state] || { label: String(state || "unknown"), cls: "state-none" };
  return el("span", {
    class: `pill ${known.cls}`, data: { state: state || "" }, text: known.label,
  });
}

function table(columns, rows, emptyText) {
  if (rows.length === 0) return el("p", { class: "empty", text: emptyText });
  return el("table", { class: "table" },
    el("thead", {}, el("tr", {}, columns.map((c) =>
      el("th", { class: c.num ? "num" : null, text: c.title })))),
    el("tbody", {}, rows.map((row) => el("tr", {}, columns.map((c, i) => {
      const value = row[i];
      return el("td", { class: c.num ? "num" : null },
        value instanceof Node ? value : String(value ?? "–"));
    })))));
}

function replace(id, ...nodes) {
  $(id).replaceChildren(...nodes.filter((n) => n !== null && n !== undefined));
}

// ---- overview -----------------------------------------------------------------------------------

function renderHealth(status) {
  const healthy = status.status === "healthy";
  const pill = $("health-status");
  pill.textContent = status.status || "unknown";
  pill.className = `pill ${healthy ? "state-active" : "state-warn"}`;
  $("health-version").textContent = status.version ? `version ${status.version}` : "";
  $("health-uptime").textContent = formatDuration(status.uptime_seconds);
  $("health-started").textContent = formatTime(status.telemetry?.started_at_ms);
  $("health-records").textContent = formatCount(status.index?.record_count);
  $("health-lag").textContent = formatCount(status.index?.revision_lag);
}

function renderQueries(telemetry) {
  const s = telemetry?.query_summary || {};
  $("queries-window").textContent = telemetry?.window_seconds
    ? `· last ${formatDuration(telemetry.window_seconds)} of traffic` : "";
  replace("query-metrics",
    metric("Requests", formatCount(s.requests), `${formatPerSecond(s.requests_per_second)} / s`),
    metric("Errors", formatCount(s.errors), formatRate(s.error_rate),
      s.errors > 0 ? "metric-bad" : ""),
    metric("Empty results", formatCount(s.empty_results), formatRate(s.empty_result_rate)),
    metric("p50 latency", formatMs(s.p50_ms)),
    metric("p95 latency", formatMs(s.p95_ms)));
}

// Bars of requests per five-second bucket (errors on top in red) and a line of p95 latency on
// its own scale.
function renderChart(series) {
  const points = Array.isArray(series?.query_series) ? series.query_series : [];
  if (points.length === 0) {
    replace("query-chart",
      el("p", { class: "empty", text: "No queries in the telemetry window." }));
    return;
  }
  const W = 1000;
  const H = 200;
  const pad = { left: 44, right: 52, top: 12, bottom: 26 };
  const plotW = W - pad.left - pad.right;
  const plotH = H - pad.top - pad.bottom;
  const maxRequests = Math.max(1, ...points.map((p) => Number(p.requests) || 0));
  const maxLatency = Math.max(1, ...points.map((p) => Number(p.p95_ms) || 0));
  const step = plotW / points.length;
  const barW = Math.max(1, Math.min(24, step * 0.7));
  const y = (v) => pad.top + plotH - (v / maxRequests) * plotH;
  const yLat = (v) => pad.top + plotH - (v / maxLatency) * plotH;
  const svg = { svg: true };

  const bars = points.map((p, i) => {
    const x = pad.left + i * step + (step - barW) / 2;
    const total = Number(p.requests) || 0;
    const errors = Math.min(total, Number(p.errors) || 0);
    const title = `${formatTime(p.start_ms)}: ${formatCount(total)} requests, ` +
      `${formatCount(errors)} errors, p50 ${formatMs(p.p50_ms)}, p95 ${formatMs(p.p95_ms)}`;
    return el("g", { ...svg, class: "bar" },
      el("title", { ...svg, text: title }),
      el("rect", { ...svg, class: "bar-ok", x: x.toFixed(1), y: y(total).toFixed(1),
        width: barW.toFixed(1), height: (y(0) - y(total)).toFixed(1) }),
      errors > 0 ? el("rect", { ...svg, class: "bar-error", x: x.toFixed(1),
        y: y(errors).toFixed(1), width: barW.toFixed(1),
        height: (y(0) - y(errors)).toFixed(1) }) : null);
  });
  const line = points.map((p, i) =>
    `${(pad.left + i * step + step / 2).toFixed(1)},${yLat(Number(p.p95_ms) || 0).toFixed(1)}`);
  const first = points[0];
  const last = points[points.length - 1];

  replace("query-chart", el("svg", {
    class: "chart-svg", viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": "Requests and p95 latency per five-second interval",
  },
  el("line", { ...svg, class: "axis", x1: pad.left, y1: y(0), x2: W - pad.right, y2: y(0) }),
  el("line", { ...svg, class: "grid", x1: pad.left, y1: y(maxRequests), x2: W - pad.right,
    y2: y(maxRequests) }),
  el("text", { ...svg, class: "axis-label", x: pad.left - 6, y: y(maxRequests) + 4,
    "text-anchor": "end", text: formatCount(maxRequests) }),
  el("text", { ...svg, class: "axis-label", x: pad.left - 6, y: y(0) + 4, "text-anchor": "end",
    text: "0" }),
  el("text", { ...svg, class: "axis-label latency-label", x: W - pad.right + 6,
    y: yLat(maxLatency) + 4, text: formatMs(maxLatency) }),
  bars,
  points.length > 1
    ? el("polyline", { ...svg, class: "latency-line", points: line.join(" ") })
    : el("circle", { ...svg, class: "latency-dot", cx: line[0].split(",")[0],
      cy: line[0].split(",")[1], r: 3 }),
  el("text", { ...svg, class: "axis-label", x: pad.left, y: H - 6,
    text: formatTime(first.start_ms) }),
  points.length > 1 ? el("text", { ...svg, class: "axis-label", x: W - pad.right, y: H - 6,
    "text-anchor": "end", text: formatTime(last.start_ms) }) : null),
  el("div", { class: "legend" },
    el("span", { class: "legend-item legend-requests", text: "requests" }),
    el("span", { class: "legend-item legend-errors", text: "errors" }),
    el("span", { class: "legend-item legend-latency", text: "p95 latency" })));
}

function renderIntegrationTable(integrations) {
  const columns = [
    { title: "Agent" }, { title: "State" }, { title: "Last event" }, { title: "Last seen" },
    { title: "Events", num: true }, { title: "Active sessions", num: true },
    { title: "Retrievals", num: true }, { title: "Captures", num: true },
    { title: "Stores", num: true },
  ];
  const rows = integrations.map((i) => [
    el("a", { class: "agent-link", href: "#providers", text: i.provider }),
    statePill(i.state),
    i.last_event ?? "–",
    i.last_seen_ms ? formatAgo(i.last_seen_ms) : "never",
    formatCount(i.events_total),
    formatCount(i.sessions_active),
    formatCount(i.retrieval_events),
    formatCount(i.capture_events),
    formatCount(Array.isArray(i.indexes) ? i.indexes.length : 0),
  ]);
  const node = table(columns, rows, "No agent integrations reported.");
  if (node.tagName === "TABLE") {
    node.classList.add("integrations");
    [...node.tBodies[0].rows].forEach((tr, n) => {
      tr.dataset.provider = integrations[n].provider;
      tr.dataset.state = integrations[n].state;
    });
  }
  replace("integration-table", node);
}

// ---- index --------------------------------------------------------------------------------------

function renderIndex(index) {
  if (!index) {
    replace("index-metrics", el("p", { class: "empty", text: "No store information." }));
    replace("snapshot-summary");
    replace("segment-table");
    return;
  }
  replace("index-metrics",
    metric("Source documents", formatCount(index.source_document_count)),
    metric("Records", formatCount(index.record_count)),
    metric("Store revision", formatCount(index.store_revision)),
    metric("Snapshot revision", formatCount(index.snapshot_revision)),
    metric("Revision lag", formatCount(index.revision_lag),
      index.revision_lag > 0 ? "snapshot behind the store" : "snapshot current",
      index.revision_lag > 0 ? "metric-warn" : ""),
    metric("Unpublished changes", index.dirty ? "yes" : "no", null,
      index.dirty ? "metric-warn" : ""));
  const snapshot = index.snapshot;
  if (!snapshot) {
    replace("snapshot-summary",
      el("p", { class: "empty", text: "The store has no published snapshot yet." }));
    replace("segment-table");
    return;
  }
  replace("snapshot-summary", el("dl", { class: "facts facts-inline" },
    el("dt", { text: "Layout" }), el("dd", { text: snapshot.layout }),
    el("dt", { text: "Segments" }), el("dd", { text: formatCount(snapshot.segment_count) }),
    el("dt", { text: "Documents" }),
    el("dd", { text: formatCount(snapshot.global_document_count) })));
  const segments = Array.isArray(snapshot.segments) ? snapshot.segments : [];
  replace("segment-table", table([
    { title: "Segment" }, { title: "Documents", num: true }, { title: "Terms", num: true },
    { title: "Entities", num: true }, { title: "Topics", num: true },
    { title: "Local memories", num: true },
  ], segments.map((s) => [
    el("code", { text: s.segment_id }),
    formatCount(s.document_count),
    formatCount(s.profile_term_count),
    formatCount(s.profile_entity_count),
    formatCount(s.profile_topic_count),
    formatCount(s.profile_local_memory_count),
  ]), "The snapshot has no segments."));
}

// ---- providers ----------------------------------------------------------------------------------

function storeTable(indexes) {
  return table([
    { title: "Store" }, { title: "Role" }, { title: "Source documents", num: true },
    { title: "Records", num: true }, { title: "Store rev.", num: true },
    { title: "Snapshot rev.", num: true }, { title: "Segments", num: true },
    { title: "Dirty" },
  ], indexes.map((s) => [
    el("code", { text: s.name }),
    el("span", { class: `chip role-${s.role === "memory" ? "memory" : "mcp"}`, text: s.role }),
    formatCount(s.source_document_count),
    formatCount(s.record_count),
    formatCount(s.store_revision),
    formatCount(s.snapshot_revision),
    s.snapshot ? formatCount(s.snapshot.segment_count) : "–",
    s.dirty ? "yes" : "no",
  ]), "No memory stores of this agent in the workspace.");
}

function renderProvider(integration) {
  const indexes = Array.isArray(integration.indexes) ? integration.indexes : [];
  const events = Array.isArray(integration.events) ? integration.events : [];
  const observed = integration.state !== "not_observed";
  return el("article", {
    class: `card provider ${observed ? "" : "provider-quiet"}`.trim(),
    data: { provider: integration.provider, state: integration.state },
  },
  el("header", { class: "provider-head" },
    el("h2", { class: "card-title", text: integration.provider }),
    statePill(integration.state),
    el("span", { class: "muted provider-note", text: integration.note || "" })),
  observed ? el("div", { class: "metrics metrics-compact" },
    metric("Events", formatCount(integration.events_total)),
    metric("Sessions started", formatCount(integration.sessions_started)),
    metric("Sessions ended", formatCount(integration.sessions_ended)),
    metric("Active sessions", formatCount(integration.sessions_active)),
    metric("Retrievals", formatCount(integration.retrieval_events)),
    metric("Captures", formatCount(integration.capture_events)),
    metric("Last event", integration.last_event ?? "–",
      integration.last_seen_ms ? formatAgo(integration.last_seen_ms) : null, "metric-wide")) : null,
  el("h3", { class: "section-title", text: "Memory stores" }),
  el("div", { class: "table-wrap" }, storeTable(indexes)),
  observed ? el("h3", { class: "section-title",
    text: `Recent events (${formatCount(Math.min(events.length, 25))} of ` +
      `${formatCount(events.length)} retained)` }) : null,
  observed ? renderEventList(events, openEvents) : null);
}

function renderProviders(integrations) {
  replace("provider-list", ...integrations.map(renderProvider));
}

// ---- the whole page -----------------------------------------------------------------------------

function render(status, series) {
  const integrations = Array.isArray(status.integrations) ? status.integrations : [];
  renderHealth(status);
  renderQueries(status.telemetry);
  renderChart(series);
  renderIntegrationTable(integrations);
  renderIndex(status.index);
  renderProviders(integrations);
}

function currentView() {
  const name = window.location.hash.replace(/^#/, "");
  return VIEWS.includes(name) ? name : "overview";
}

function showView() {
  const view = currentView();
  for (const panel of document.querySelectorAll("[data-view-panel]")) {
    panel.hidden = panel.dataset.viewPanel !== view;
  }
  for (const link of document.querySelectorAll(".view-link")) {
    link.classList.toggle("active", link.dataset.view === view);
    if (link.dataset.view === view) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }
  document.body.dataset.view = view;
}

function start() {
  $("token-input").value = storedToken();
  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const token = currentToken();
    $("token-input").value = token;
    storeToken(token);
    refresh();
  });
  $("refresh-button").addEventListener("click", () => refresh());
  window.addEventListener("hashchange", showView);
  showView();
  refresh();
  window.setInterval(refresh, POLL_MS);
}

start();
