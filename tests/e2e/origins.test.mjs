// The Origin gate as clients outside the agent meet it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent } from './lib/agent.mjs';
import { Client, rawExchange } from './lib/client.mjs';

const DEV_A = 'http://127.0.0.1:5173';
const DEV_B = 'http://localhost:3000';

function upgradeRequest(originHeader) {
  return (
    'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
    `${originHeader}\r\n`
  );
}

describe('origin handshake', () => {
  let agent;
  before(async () => {
    agent = await Agent.start({ env: { DOVREL_AGENT_DEV_ORIGINS: ` ${DEV_A} ,, ${DEV_B}  ,` } });
  });
  after(async () => agent.stop());

  test('refused origins get exactly the 403 answer and nothing else', async () => {
    for (const header of [
      'Origin: https://evil.example\r\n',
      `Origin: ${DEV_B}/\r\n`,
      'Origin: https://APP.dovrelcafe.com\r\n',
      'Origin: https://app.dovrelcafe.com:443\r\n',
      '',
    ]) {
      const answer = await rawExchange(agent.port, upgradeRequest(header));
      assert.equal(answer, 'HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed', header);
    }
    await agent.waitForLog('handshake rejected: origin not allowed origin=""');
    assert.equal(agent.countLog('handshake rejected: origin not allowed'), 5);
    assert.equal(agent.countLog('WebSocket connection established'), 0);
  });

  test('the built-in origin and each listed dev origin are let in with the access-control headers', async () => {
    for (const origin of ['https://app.dovrelcafe.com', DEV_A, DEV_B]) {
      const answer = await new Promise((resolve, reject) => {
        const client = new Client(agent.url(), origin);
        client.socket.once('upgrade', (response) => resolve(response));
        client.opened.then(() => client.close(), reject);
      });
      assert.equal(answer.statusCode, 101);
      const names = [];
      for (let i = 0; i < answer.rawHeaders.length; i += 2) names.push(answer.rawHeaders[i]);
      assert.deepEqual(names.slice(0, 6), [
        'Upgrade',
        'Connection',
        'Sec-WebSocket-Accept',
        'access-control-allow-origin',
        'access-control-allow-private-network',
        'access-control-allow-credentials',
      ]);
      assert.equal(answer.headers['access-control-allow-origin'], origin);
      assert.equal(answer.headers['access-control-allow-private-network'], 'true');
      assert.equal(answer.headers['access-control-allow-credentials'], 'true');
    }
    await agent.waitForLog(`handshake accepted: origin allowed origin="${DEV_B}"`);
  });
});
