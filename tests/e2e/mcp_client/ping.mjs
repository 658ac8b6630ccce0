// Sends the base protocol's ping to `kelvarin --claude-code-serve ROOT` with the TypeScript SDK,
// which accepts only an empty result.
//
//   node ping.mjs KELVARIN ROOT
//
// Exits 0 when the ping was answered as the SDK expects, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, root] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["--claude-code-serve", root],
  cwd: root,
  stderr: "inherit",
});
const client = new Client({ name: "kelvarin-e2e-ping", version: "1.0.0" });
try {
  await client.connect(transport);
  const result = await client.ping();
  if (JSON.stringify(result) !== "{}") {
    console.log(`ping: got ${JSON.stringify(result)}, want {}`);
    process.exitCode = 1;
  }
} catch (error) {
  console.log(`ping failed: ${error}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
