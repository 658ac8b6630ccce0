// Rendering of agent lifecycle events for the dashboard: a one-line summary per event that opens
// onto its details (tool call with arguments and response, prompt, final answer, memory
// retrieval, token usage). Everything an agent sent is shown as text, never parsed as markup.

// Builds an element: `props` sets the class ("class"), text ("text"), data attributes ("data")
// and plain attributes (anything else; false, null and undefined leave one out); children are
// nodes, texts or nested arrays, with null and undefined skipped.
export function el(tag, props = {}, ...children) {
  const node = tag === "svg" || props.svg
    ? document.createElementNS("http://www.w3.org/2000/svg", tag)
    : document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false || key === "svg") continue;
    if (key === "class") {
      node.setAttribute("class", value);
    } else if (key === "text") {
      node.textContent = String(value);
    } else if (key === "data") {
      for (const [name, v] of Object.entries(value)) node.dataset[name] = String(v);
    } else {
      node.setAttribute(key, value === true ? "" : String(value));
    }
  }
  appendChildren(node, children);
  return node;
}

function appendChildren(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) {
      appendChildren(node, child);
    } else if (child instanceof Node) {
      node.appendChild(child);
    } else {
      node.appendChild(document.createTextNode(String(child)));
    }
  }
}

const numberFormat = new Intl.NumberFormat("en-US");

// A count with thousands separators; "–" for null or undefined.
export function formatCount(value) {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return "–";
  return numberFormat.format(Number(value));
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// A time in milliseconds since the epoch as local "YYYY-MM-DD HH:MM:SS"; "–" when unknown.
export function formatTime(ms) {
  if (!ms) return "–";
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return "–";
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// How long ago a time was, coarsely ("12 s ago", "4 min ago", "3 h ago", "2 d ago").
export function formatAgo(ms, now = Date.now()) {
  if (!ms) return "never";
  const seconds = Math.max(0, Math.floor((now - Number(ms)) / 1000));
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return `${Math.floor(seconds / 86400)} d ago`;
}

// A preview that holds JSON is shown indented; anything else (also a preview cut short, which no
// longer parses) as it is.
export function prettyText(text) {
  if (typeof text !== "string") return "";
  const trimmed = text.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      return JSON.stringify(JSON.parse(trimmed), null, 2);
    } catch {
      return text;
    }
  }
  return text;
}

const CATEGORY_CLASSES = {
  lifecycle: "cat-lifecycle",
  retrieval: "cat-retrieval",
  capture: "cat-capture",
  compaction: "cat-compaction",
  session: "cat-session",
};

function present(value) {
  return value !== null && value !== undefined && value !== "";
}

function block(title, text, extraClass = "") {
  if (!present(text)) return null;
  return el("div", { class: "detail-block" },
    el("div", { class: "detail-title", text: title }),
    el("pre", { class: `detail-text ${extraClass}`.trim(), text: prettyText(text) }));
}

function tokenUsage(event) {
  const parts = [
    ["input", event.input_tokens],
    ["output", event.output_tokens],
    ["total", event.total_tokens],
    ["cache write", event.cache_creation_input_tokens],
    ["cache read", event.cache_read_input_tokens],
  ].filter(([, value]) => present(value));
  if (parts.length === 0) return null;
  return el("div", { class: "detail-block" },
    el("div", { class: "detail-title", text: "Tokens" }),
    el("div", { class: "token-usage" },
      parts.map(([name, value]) => el("span", { class: "token-part" },
        el("span", { class: "muted", text: `${name} ` }), formatCount(value)))));
}

function toolCall(event) {
  if (!present(event.tool_name) && !present(event.tool_arguments) &&
      !present(event.tool_response_preview)) {
    return null;
  }
  return el("div", { class: "detail-group tool-call" },
    el("div", { class: "detail-heading" },
      "Tool call ", el("code", { class: "tool-name", text: event.tool_name || "(unnamed)" })),
    block("Arguments", event.tool_arguments),
    block("Response", event.tool_response_preview));
}

function retrieval(event) {
  if (!present(event.retrieval_query_preview) && !present(event.retrieved_memory_count) &&
      !present(event.retrieved_memory_details) && !present(event.retrieval_latency_ms)) {
    return null;
  }
  const facts = [];
  if (present(event.retrieved_memory_count)) {
    facts.push(el("span", {}, el("span", { class: "muted", text: "memories " }),
      formatCount(event.retrieved_memory_count)));
  }
  if (present(event.retrieval_latency_ms)) {
    facts.push(el("span", {}, el("span", { class: "muted", text: "latency " }),
      `${formatCount(event.retrieval_latency_ms)} ms`));
  }
  return el("div", { class: "detail-group retrieval" },
    el("div", { class: "detail-heading", text: "Memory retrieval" }),
    facts.length ? el("div", { class: "retrieval-facts" }, facts) : null,
    block("Query", event.retrieval_query_preview),
    block("Retrieved memories", event.retrieved_memory_details));
}

function identity(event) {
  const rows = [
    ["Event id", event.event_id],
    ["Session", event.session_key],
    ["Agent", [event.agent_type, event.agent_id].filter(present).join(" · ")],
    ["Turn", event.turn_id],
    ["Time", formatTime(event.timestamp_ms)],
  ].filter(([, value]) => present(value));
  return el("dl", { class: "facts detail-facts" },
    rows.map(([name, value]) => [el("dt", { text: name }), el("dd", { text: value })]));
}

// The details of one event, shown when its summary is opened.
export function renderEventDetail(event) {
  return el("div", { class: "event-body" },
    identity(event),
    toolCall(event),
    block("Prompt", event.prompt_preview),
    block("Final response", event.stop_response_preview),
    retrieval(event),
    tokenUsage(event));
}

// The one-line summary of an event: time, name, category, tool and session.
export function renderEventSummary(event, now = Date.now()) {
  const category = event.category || "lifecycle";
  return el("summary", { class: "event-summary" },
    el("time", { class: "event-time", datetime: new Date(Number(event.timestamp_ms)).toISOString(),
      title: formatTime(event.timestamp_ms), text: formatAgo(event.timestamp_ms, now) }),
    el("span", { class: "event-name", text: event.event }),
    el("span", { class: `chip ${CATEGORY_CLASSES[category] || "cat-lifecycle"}`, text: category }),
    present(event.tool_name) ? el("code", { class: "event-tool", text: event.tool_name }) : null,
    el("span", { class: "event-session muted", title: "session", text: event.session_key }));
}

// The newest `limit` events (the list arrives oldest first), newest first. Events whose id is in
// `openIds` start open, and opening or closing one updates the set, so that a refresh keeps what
// the reader opened.
export function renderEventList(events, openIds, limit = 25) {
  const list = Array.isArray(events) ? events.slice(-limit).reverse() : [];
  if (list.length === 0) {
    return el("p", { class: "empty", text: "No events recorded." });
  }
  const now = Date.now();
  return el("ol", { class: "event-list" }, list.map((event) => {
    const id = `${event.provider}/${event.event_id}`;
    const details = el("details", { class: "event", open: openIds.has(id), data: { eventId: id } },
      renderEventSummary(event, now), renderEventDetail(event));
    details.addEventListener("toggle", () => {
      if (details.open) openIds.add(id); else openIds.delete(id);
    });
    return el("li", {}, details);
  }));
}
