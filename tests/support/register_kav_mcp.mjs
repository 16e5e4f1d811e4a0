// A register-KAV read surface built with the official MCP SDK: a stateless
// Streamable HTTP server on 127.0.0.1 with the tools "my_pending_intents" and
// "program_pulse". It stands in for the outside register in tests.
//
//   node register_kav_mcp.mjs <json|sse> <intents.json>
//
// "json" answers each call with one JSON body, "sse" with an event stream.
// The intents file is read afresh on every call: an object mapping member
// identifiers to their intent rows, so a test changes what the register
// holds by rewriting it. Every request body is appended to
// <intents.json>.requests (one line each), so a test sees exactly what was
// sent. Prints {"url": ...} once listening; ends when standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The one npm package tree of the tests lives beside the Node tests.
const nodeDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'zeledge', 'node');
const require = createRequire(path.join(nodeDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { z } = await load('zod');

const [mode, intentsPath] = process.argv.slice(2);
if (!['json', 'sse'].includes(mode) || !intentsPath) {
  process.stderr.write('usage: register_kav_mcp.mjs <json|sse> <intents.json>\n');
  process.exit(2);
}

function text(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }] };
}

function build() {
  const server = new McpServer({ name: 'register-kav-fake', version: '1.0.0' });
  server.registerTool(
    'my_pending_intents',
    { description: 'Signing intents awaiting a member', inputSchema: { member_id: z.string() } },
    async ({ member_id }) => {
      const all = JSON.parse(fs.readFileSync(intentsPath, 'utf8'));
      return text({ intents: all[member_id] ?? [] });
    },
  );
  server.registerTool('program_pulse', { description: 'The programme pulse' }, async () =>
    text({ round: 7, open_booths: 3 }),
  );
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  let body = '';
  req.setEncoding('utf8');
  for await (const chunk of req) {
    body += chunk;
  }
  fs.appendFileSync(`${intentsPath}.requests`, `${JSON.stringify({ headers: req.headers, body })}\n`);
  // Stateless: one server and one transport per request, no session kept.
  const server = build();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: mode === 'json',
  });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, JSON.parse(body));
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ url: `http://127.0.0.1:${httpServer.address().port}/mcp` })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
