// Drives the memory tools of `kelvarin --claude-code-serve ROOT` with the TypeScript SDK against
// the workspace's running resident service, as an agent that names no session does: a memory
// written with only its required arguments is listed and found, a board post without board_id
// lands on the session's own board, and correcting one of two copies of a fact leaves the
// correction as the only statement of it that a search offers.
//
//   node memory_tools.mjs KELVARIN ROOT
//
// Prints one line per failed check and exits 1 when any failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { check, failures, finish } from "./checks.mjs";

const [binary, root] = process.argv.slice(2);

// The JSON value a tool's text result holds; a tool error is a failed check and null.
async function callJson(client, name, args) {
  try {
    const result = await client.callTool({ name, arguments: args });
    return JSON.parse(result.content[0].text);
  } catch (error) {
    failures.push(`${name} ${JSON.stringify(args)}: ${error}`);
    return null;
  }
}

const transport = new StdioClientTransport({
  command: binary,
  args: ["--claude-code-serve", root],
  cwd: root,
  stderr: "inherit",
});
const client = new Client({ name: "kelvarin-e2e-memory-tools", version: "1.0.0" });
await client.connect(transport);

// Only the required arguments: no hook has marked a session active in this workspace.
const added = await callJson(client, "add_memory", {
  content: "The nightly export runs at 02:30 from the reporting replica",
  request_id: "sdk-plain-1",
});
check("add_memory succeeds", added && added.success, true);
const session = added && added.session_id;
check("the server's own session", /^claude-mcp-server-\d+-\d+$/.test(String(session)), true);
const listed = await callJson(client, "list_memories", {});
check("list_memories counts it", listed && listed.count, 1);
check("list_memories shows it",
      listed && listed.memories.some((m) => m.content.includes("02:30") && m.group_id === session),
      true);
const found = await callJson(client, "search", { query: "nightly export reporting replica" });
check("search finds it", found && found.results.some((hit) => hit.content.includes("02:30")), true);
// A second write without a session lands in the same one.
const again = await callJson(client, "add_memory", {
  content: "Release notes are drafted on Mondays",
  request_id: "sdk-plain-2",
});
check("one session per server", again && again.session_id, session);

// Board tools without board_id use the session's own board.
const post = await callJson(client, "board_post", { content: "export moved", request_id: "p-1" });
check("board_post without board_id", post && post.content, "export moved");
const read = await callJson(client, "board_read", {});
check("board_read without board_id", read && read.posts.map((p) => p.content), ["export moved"]);

// Two copies of one fact, then a correction of one of them.
const fact = "The payments team owns the billing service.";
const first = await callJson(client, "add_memory", { content: fact, request_id: "fact-1" });
const second = await callJson(client, "add_memory", { content: fact, request_id: "fact-2" });
const firstId = first && first.adjudication && first.adjudication.doc_ids[0];
const secondId = second && second.adjudication && second.adjudication.doc_ids[0];
check("the second copy confirms the first",
      second && second.adjudication.decisions.map((d) => [d.kind, d.other_doc_id]),
      [["confirms", firstId]]);
const owners = (answer) =>
  answer ? answer.results.filter((hit) => hit.content.includes("owns the billing service")) : [];
const before = owners(await callJson(client, "search", { query: "who owns the billing service" }));
check("the fact is current before the correction",
      before.length > 0 && before.every((hit) =>
        [firstId, secondId].includes(hit.id) && hit.semantic_status === "current"), true);
const corrected = await callJson(client, "add_memory", {
  content: "The platform team owns the billing service.",
  request_id: "fact-3",
  supersedes_id: firstId,
});
const correctionId = corrected && corrected.adjudication && corrected.adjudication.doc_ids[0];
const after = owners(await callJson(client, "search", { query: "who owns the billing service" }));
check("only the correction is found, as current",
      after.map((hit) => [hit.id, hit.semantic_status]), [[correctionId, "current"]]);
// A question about the past still finds the old statement, as historical (the two copies say
// the same, so the search shows one of them).
const past = owners(await callJson(client, "search", { query: "billing service owner history" }));
const old = past.filter((hit) => hit.id !== correctionId);
check("a question about the past sees the old fact",
      old.length > 0 && old.every((hit) => [firstId, secondId].includes(hit.id)), true);
check("as historical", [...new Set(old.map((hit) => hit.semantic_status))], ["historical"]);
const copy = await client.callTool({ name: "get_memory", arguments: { memory_id: secondId } })
  .then(() => "found", (error) => String(error.message));
check("the retired copy is no longer a live memory", copy.includes("memory not found"), true);
const listedAfter = await callJson(client, "list_memories", {});
check("list_memories counts every write", listedAfter && listedAfter.count, 5);

await client.close();
finish();
