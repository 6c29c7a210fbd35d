// Serves the settings page's three files from ui/ on 127.0.0.1 under the content security
// policy that the settings window sends with them, and keeps the path of every request.
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');
export const PAGE_FILES = ['index.html', 'styles.css', 'pairing.js'];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// The window's own schemes: where the pages and their assets come from inside the program.
const ASSET_SCHEME = 'asset:';
const APP_SCHEME = 'dovrel:';

// The hash source of the page script: its text with LF line ends.
export function scriptHashSource() {
  const text = fs.readFileSync(path.join(UI_DIR, 'pairing.js'), 'utf8').replace(/\r\n/g, '\n');
  return `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

export function contentSecurityPolicy() {
  return [
    `default-src 'self' ${ASSET_SCHEME} ${APP_SCHEME}`,
    "connect-src 'self'",
    `img-src 'self' ${ASSET_SCHEME} ${APP_SCHEME} data:`,
    `script-src 'self' ${scriptHashSource()}`,
    "style-src 'self'",
    "object-src 'none'",
    "frame-ancestors 'none'",
    "base-uri 'none'",
    "form-action 'self'",
  ].join('; ');
}

export class PageServer {
  static async start() {
    const server = new PageServer();
    server.http.listen(0, '127.0.0.1');
    await once(server.http, 'listening');
    server.origin = `http://127.0.0.1:${server.http.address().port}`;
    return server;
  }

  constructor() {
    this.requests = [];
    const policy = contentSecurityPolicy();
    this.http = http.createServer((request, response) => {
      const name = new URL(request.url, 'http://page').pathname.slice(1) || 'index.html';
      this.requests.push(`/${name}`);
      if (!PAGE_FILES.includes(name)) {
        response.writeHead(404, { 'content-type': 'text/plain' });
        response.end('not found');
        return;
      }
      response.writeHead(200, {
        'content-type': TYPES[path.extname(name)],
        'content-security-policy': policy,
        'cache-control': 'no-store',
      });
      response.end(fs.readFileSync(path.join(UI_DIR, name)));
    });
  }

  url() {
    return `${this.origin}/index.html`;
  }

  async stop() {
    this.http.closeAllConnections();
    this.http.close();
  }
}
