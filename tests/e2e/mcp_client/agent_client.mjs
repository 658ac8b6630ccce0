// Drives `kelvarin SERVE_FLAG ROOT` (the MCP server shared by Gemini CLI, AGY, OpenClaw, Hermes
// and Jix Runtime) as a real agent's MCP client does, with the TypeScript SDK over the server's
// standard input and output, against the workspace's running resident service.
//
//   node agent_client.mjs KELVARIN SERVE_FLAG ROOT GOLDEN PROVIDER VERSION
//
// GOLDEN holds the expected "tools/list" reply; PROVIDER is the provider id the server speaks
// for. Prints one line per failed check and exits 1 when any failed.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [binary, flag, root, golden, provider, version] = process.argv.slice(2);
const failures = [];

// JSON text with object keys sorted, so that values compare whatever order a parser kept.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

function check(name, got, want) {
  const a = canonical(got);
  const b = canonical(want);
  if (a !== b) failures.push(`${flag} ${name}: got ${a}, want ${b}`);
}

async function callJson(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  return JSON.parse(result.content[0].text);
}

async function refusal(client, name, args) {
  try {
    await client.callTool({ name, arguments: args });
    return "no error";
  } catch (error) {
    if (!(error instanceof McpError)) return `not an McpError: ${error}`;
    return { code: error.code, message: error.message };
  }
}

const transport = new StdioClientTransport({
  command: binary,
  args: [flag, root],
  cwd: root,
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "kelvarin-e2e", version: "1.0.0" });
await client.connect(transport);

check("server", client.getServerVersion(), { name: "kelvarin", version });
check("capabilities", client.getServerCapabilities(), { tools: { listChanged: false } });

const { tools } = await client.listTools();
const want = JSON.parse(readFileSync(golden, "utf8")).result.tools;
check("tool names", tools.map((tool) => tool.name), want.map((tool) => tool.name));
for (const [i, tool] of want.entries()) check(`tool ${tool.name}`, tools[i], tool);

check("first status", await callJson(client, "kelvarin_status", {}),
      { enabled: true, provider, recording_enabled: false });
const started = await callJson(client, "record_session", { action: "start" });
check("record_session start", [started.enabled, started.provider], [true, provider]);
check("recording switch written",
      existsSync(join(root, ".kelvarin", `${provider}-sessions`, "recording.json")), true);
check("status while recording", await callJson(client, "kelvarin_status", {}),
      { enabled: true, provider, recording_enabled: true });
await callJson(client, "disable_kelvarin", {});
check("status after disable", await callJson(client, "kelvarin_status", {}),
      { enabled: false, provider, recording_enabled: true });
const capital = await refusal(client, "record_session", { action: "Start" });
check("record_session Start",
      [capital.code, String(capital.message).includes("action must be start, stop, or status")],
      [-32602, true]);

const fact = `The ${provider} nightly export runs at 02:30 from the reporting replica`;
const added = await callJson(client, "add_memory", {
  content: fact,
  request_id: `sdk-${provider}`,
  session_id: `sdk-session-${provider}`,
});
check("add_memory", [added.success, added.session_id], [true, `sdk-session-${provider}`]);
const found = await callJson(client, "search", { query: `${provider} nightly export replica` });
const hit = (found.results || []).find((result) => result.content.includes(fact));
check("search finds the memory", hit !== undefined, true);
if (hit !== undefined) {
  const memory = await callJson(client, "get_memory", { memory_id: hit.id });
  check("memory owner", memory.user_id, "mcp");
}
const post = await callJson(client, "board_post", {
  content: "Parser fix is ready for review",
  request_id: `post-${provider}`,
  session_id: `sdk-session-${provider}`,
});
check("board post provider", post.provider, provider);

const unknown = await refusal(client, "no_such_tool", {});
check("unknown tool", [unknown.code, String(unknown.message).includes("unknown tool")],
      [-32602, true]);

await client.close();
for (const failure of failures) console.log(failure);
process.exit(failures.length === 0 ? 0 : 1);
