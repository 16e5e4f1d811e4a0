// Starts the zeledge programs the Node tests talk to, and reads the ports
// the core announces on standard error.
import { spawn } from 'node:child_process';
import path from 'node:path';

export const binaryDir = process.env.ZELEDGE_BINARY_DIR;
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}
export const zeledge = path.join(binaryDir, 'zeledge');

// `zeledge serve --demo` on free ports; resolves once both faces are up.
export function startCore(extraArgs = [], env = {}) {
  const child = spawn(zeledge, ['serve', '--demo', '--ui-port', '0', '--mcp-port', '0', ...extraArgs], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, ...env },
  });
  let err = '';
  let up = false;
  const ended = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the core did not come up: ${err}`));
    }, 20000);
    ended.then(({ code }) => {
      if (!up) {
        clearTimeout(timer);
        reject(new Error(`the core ended with ${code}: ${err}`));
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      err += chunk;
      const ui = err.match(/UI {4}(http:\/\/127\.0\.0\.1:(\d+))/);
      const mcp = err.match(/MCP {3}127\.0\.0\.1:(\d+)/);
      const key = err.match(/key {3}(.*)\n/);
      if (ui && mcp && key && !up) {
        up = true;
        clearTimeout(timer);
        resolve({
          child,
          url: ui[1],
          uiPort: Number(ui[2]),
          mcpPort: Number(mcp[1]),
          stderr: () => err,
          stop: () => {
            child.kill('SIGTERM');
            return ended;
          },
        });
      }
    });
  });
}
