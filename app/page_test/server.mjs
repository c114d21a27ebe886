// The page's local origin for the browser tests: app/ui/ and the generated page folder served
// together on 127.0.0.1, as the program serves its embedded table. Every answer carries the
// page's security policy as a header; a path that names no file is answered as the program
// does: the path with ".html", then with "/index.html", and finally "/index.html" itself.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// The page's policy, exactly as the program puts it on the page.
export const POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; " +
    "img-src 'self' art: http://art.localhost data:; font-src 'self'; " +
    "media-src 'self' art: http://art.localhost blob:; " +
    "connect-src 'self' art: http://art.localhost";

// What the tests add to it: any string handed to an HTML sink (innerHTML and its kin) is refused
// and reported, and no script may make a policy that would let one through.
export const TEST_POLICY = `${POLICY}; require-trusted-types-for 'script'; trusted-types 'none'`;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

// The file a page path names in the first root that has it, or null. Only plain paths inside a
// root are looked up: no "..", no empty or dotted segments.
function find(roots, key) {
  const segments = key.split('/').slice(1);
  if (segments.some((s) => s === '' || s === '.' || s === '..' || s.includes('\\'))) return null;
  for (const root of roots) {
    const file = path.join(root, ...segments);
    try {
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not in this root
    }
  }
  return null;
}

// Starts the origin. `roots`: folders in lookup order; `extra`: page paths ("/x.html") mapped
// to contents served in place of files, for tests that need a changed copy of a page;
// `policy`: the header's value; `host`: the origin's host, a name the browser takes to this
// machine (127.0.0.1 itself, or a name under "localhost"). Resolves to {origin, close()}.
export async function startServer({roots, extra = {}, policy = TEST_POLICY, host = '127.0.0.1'}) {
  const server = http.createServer((request, response) => {
    let key;
    try {
      key = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    const answer = (body, ext) => {
      response.writeHead(200, {
        'Content-Type': TYPES[ext] || 'application/octet-stream',
        'Content-Security-Policy': policy,
        'Cache-Control': 'no-store',
      });
      response.end(body);
    };
    for (const candidate of [key, `${key}.html`, `${key.replace(/\/$/, '')}/index.html`,
                             '/index.html']) {
      if (Object.prototype.hasOwnProperty.call(extra, candidate)) {
        answer(extra[candidate], path.extname(candidate));
        return;
      }
      const file = find(roots, candidate);
      if (file) {
        answer(fs.readFileSync(file), path.extname(file));
        return;
      }
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  return {
    origin: `http://${host}:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
