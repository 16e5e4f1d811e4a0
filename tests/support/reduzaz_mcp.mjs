// A knowledge service (the canon's search surface) built with the official
// MCP SDK: a stateless Streamable HTTP server on 127.0.0.1 that answers
// every "tools/call" as its script file says.
//
//   node reduzaz_mcp.mjs <json|sse> <script.json>
//
// "json" answers each call with one JSON body, "sse" with an event stream.
// The script is read afresh on every call: an object mapping a tool name to
// {"result": <tool result>} or {"error": {"code", "message"}} (sent as a
// JSON-RPC error member); a tool it does not name is a JSON-RPC error too.
// Every request body is appended to <script.json>.requests (one line each).
// Prints {"url": ...} once listening; ends when standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const nodeDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'zeledge', 'node');
const require = createRequire(path.join(nodeDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Server } = await load('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { CallToolRequestSchema, McpError } = await load('@modelcontextprotocol/sdk/types.js');

const [mode, scriptPath] = process.argv.slice(2);
if (!['json', 'sse'].includes(mode) || !scriptPath) {
  process.stderr.write('usage: reduzaz_mcp.mjs <json|sse> <script.json>\n');
  process.exit(2);
}

function build() {
  const server = new Server({ name: 'reduzaz-fake', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
    const entry = script[request.params.name];
    if (!entry) {
      throw new McpError(-32602, `Tool ${request.params.name} not found`);
    }
    if (entry.error) {
      throw new McpError(entry.error.code, entry.error.message);
    }
    return entry.result;
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  let body = '';
  req.setEncoding('utf8');
  for await (const chunk of req) {
    body += chunk;
  }
  fs.appendFileSync(`${scriptPath}.requests`, `${JSON.stringify({ headers: req.headers, body })}\n`);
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
