// Serves the page folder on 127.0.0.1 the way the window shell does: GET only, "/" is
// index.html with a bridge script put into its head ahead of the page's scripts. Here
// the bridge is the fake backend, reachable from the tests as `window.fake`.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeBackend, OPERATIONS } from './fake-backend.mjs';

const FRONTEND = fileURLToPath(new URL('../../../frontend/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

const BRIDGE = `<script>
const OPERATIONS = ${JSON.stringify(OPERATIONS)};
${FakeBackend.toString()}
window.fake = new FakeBackend();
window.backend = { App: window.fake.app };
</script>`;

export async function startPageServer() {
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    if (req.method !== 'GET') {
      res.writeHead(405).end();
      return;
    }
    const file = path.endsWith('/') ? 'index.html' : decodeURIComponent(path.slice(1));
    const full = normalize(join(FRONTEND, file));
    if (!full.startsWith(FRONTEND)) {
      res.writeHead(404).end();
      return;
    }
    try {
      let body = await readFile(full);
      if (file === 'index.html') body = body.toString('utf8').replace('<head>', `<head>\n${BRIDGE}`);
      res.writeHead(200, { 'Content-Type': TYPES[extname(full)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
