// A real MCP client (the official TypeScript SDK) against our servers: the
// standard-stream server started as a child, and the core's TCP wire through
// a small transport over a socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startCore, zeledge } from './core.mjs';

const TOOLS = ['edge_status', 'edge_relations', 'edge_records', 'edge_review', 'edge_disclose',
  'demo_counterparty_records'];

// Newline-delimited JSON-RPC over one TCP socket: the framing of the stdio
// transport on another wire.
class SocketTransport {
  constructor(host, port) {
    this.host = host;
    this.port = port;
    this.buffer = '';
  }

  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect({ host: this.host, port: this.port }, () => resolve());
      this.socket.setEncoding('utf8');
      this.socket.once('error', reject);
      this.socket.on('data', (chunk) => {
        this.buffer += chunk;
        let nl;
        while ((nl = this.buffer.indexOf('\n')) >= 0) {
          const line = this.buffer.slice(0, nl);
          this.buffer = this.buffer.slice(nl + 1);
          if (line.trim()) {
            try {
              this.onmessage?.(JSON.parse(line));
            } catch (e) {
              this.onerror?.(e);
            }
          }
        }
      });
      this.socket.on('close', () => this.onclose?.());
    });
  }

  send(message) {
    return new Promise((resolve) => this.socket.write(`${JSON.stringify(message)}\n`, () => resolve()));
  }

  async close() {
    this.socket?.end();
  }
}

function parsed(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

// The same conversation on either wire: six tools, the counterparty's
// records from the demo tool, and a review that finds the short delivery.
async function exercise(client) {
  const version = client.getServerVersion();
  assert.deepEqual(version, { name: 'zeledge', version: '0.2.0' });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object');
  }

  const status = parsed(await client.callTool({ name: 'edge_status', arguments: {} }));
  assert.equal(status.member_id, 'urn:zeledge:member:co01');
  assert.deepEqual(status.sealed_periods, ['2026-07']);
  assert.equal(status.verifies, true);

  const counterparty = parsed(await client.callTool({ name: 'demo_counterparty_records', arguments: {} }));
  assert.ok(Array.isArray(counterparty) && counterparty.length > 0);
  assert.ok(counterparty.every((r) => r.member_id === 'urn:zeledge:member:co02'));

  const relations = parsed(await client.callTool({ name: 'edge_relations', arguments: {} }));
  assert.equal(relations.length, 1);
  const review = await client.callTool({
    name: 'edge_review',
    arguments: { relation_ref: relations[0].relation_ref, counterparty_records: counterparty },
  });
  assert.equal(review.isError, false);
  const report = parsed(review);
  assert.equal(report.agreed, false);
  const statuses = report.disagreements.map((d) => d.status);
  assert.ok(statuses.includes('SHORTFALL'), `disagreements: ${JSON.stringify(statuses)}`);
  assert.match(report.text, /SHORTFALL/);

  const refused = await client.callTool({ name: 'edge_seal', arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(parsed(refused), 'unknown tool: edge_seal');
}

test('the SDK client talks to `zeledge mcp --demo` over standard streams', async () => {
  const transport = new StdioClientTransport({ command: zeledge, args: ['mcp', '--demo'], stderr: 'pipe' });
  const client = new Client({ name: 'zeledge-node-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    await exercise(client);
  } finally {
    await client.close();
  }
});

test('the SDK client talks to the core over TCP', async () => {
  const core = await startCore();
  try {
    const client = new Client({ name: 'zeledge-node-test', version: '1.0.0' });
    await client.connect(new SocketTransport('127.0.0.1', core.mcpPort));
    try {
      await exercise(client);
    } finally {
      await client.close();
    }
  } finally {
    const ended = await core.stop();
    assert.equal(ended.code, 0);
  }
});
