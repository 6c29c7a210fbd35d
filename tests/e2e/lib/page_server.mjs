// Serves the settings page's three files from ui/ on 127.0.0.1 under the content security
// policy that the settings window sends with them, and keeps the path of every request.
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { HARNESS } from './agent.mjs';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');
export const PAGE_FILES = ['index.html', 'styles.css', 'pairing.js'];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// The policy that the settings window sends with one page of its page set, written by the
// shell's own code (the harness prints it): the tests' pages run under the window's policy,
// not under a copy of it.
export function contentSecurityPolicy(name) {
  return execFileSync(HARNESS, ['--page-policy', `/${name}`], { encoding: 'utf8' }).trim();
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
    const policies = Object.fromEntries(PAGE_FILES.map((name) => [name, contentSecurityPolicy(name)]));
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
        'content-security-policy': policies[name],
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
