// Drives `kelvarin --claude-code-serve ROOT` as a real agent's MCP client does, with the
// TypeScript SDK over the server's standard input and output.
//
//   node client.mjs KELVARIN ROOT
//
// Prints one line per failed check and exits 1 when any failed.
import { statSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

import { check, failures, finish } from "./checks.mjs";

const [binary, root] = process.argv.slice(2);

// The JSON value a tool's text result holds.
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
  args: ["--claude-code-serve", root],
  cwd: root,
  stderr: "inherit",
});
const client = new Client({ name: "kelvarin-e2e", version: "1.0.0" });
await client.connect(transport);

const { tools } = await client.listTools();
check("tool names", tools.map((tool) => tool.name), [
  "search", "info", "list_memories", "record_session", "enable_kelvarin", "disable_kelvarin",
  "kelvarin_status", "board_open", "board_list", "board_info", "board_post", "board_read",
  "board_get", "board_search", "add_memory", "get_memory", "delete_memory", "update_kelvarin",
]);

check("first status", (await callJson(client, "kelvarin_status", {})).display,
      "Kelvarin:ON | Record:OFF");
await callJson(client, "enable_kelvarin", {});
await callJson(client, "disable_kelvarin", {});
check("status after enable and disable", (await callJson(client, "kelvarin_status", {})).display,
      "Kelvarin:OFF | Record:ON");
const recording = join(root, ".kelvarin", "claude-sessions", "recording.json");
check("recording.json mode", (statSync(recording).mode & 0o777).toString(8), "600");

const added = await callJson(client, "add_memory", {
  content: "The nightly export runs at 02:30 from the reporting replica",
  request_id: "sdk-1",
  session_id: "sdk-session",
});
check("add_memory", [added.success, added.session_id], [true, "sdk-session"]);
const found = await callJson(client, "search", { query: "nightly export reporting replica" });
check("search finds the memory",
      found.results.some((hit) => hit.content.includes("02:30")), true);
const info = await callJson(client, "info", {});
check("info transport", info.server && info.server.transport, "ipc");

const unknown = await refusal(client, "no_such_tool", {});
check("unknown tool", [unknown.code, String(unknown.message).includes("unknown tool")],
      [-32602, true]);
const capitals = await refusal(client, "record_session", { action: "START" });
check("record_session START",
      [capitals.code, String(capitals.message).includes("action must be start, stop, or status")],
      [-32602, true]);

await client.close();
finish();
