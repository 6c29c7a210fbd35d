// The settings window's commands as the harness runs them through the dispatcher: a test
// receipt reaches a real TCP printer, and the answers have the page's forms.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Agent, TEST_RECEIPT } from './lib/agent.mjs';
import { TcpSink } from './lib/client.mjs';

describe('settings commands', () => {
  let sink;
  let agent;

  before(async () => {
    sink = await TcpSink.start();
    agent = await Agent.start({
      printers: [
        { id: 'p-1', role: 'receipt', label: 'Front', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } },
      ],
    });
  });
  after(async () => {
    await agent.stop();
    await sink.stop();
  });

  test('a test receipt is queued and reaches the printer as its 120 bytes', async () => {
    assert.equal(TEST_RECEIPT.length, 120);
    const queued = await agent.settings('print_test_receipt', { printerRole: ' receipt ' });
    assert.deepEqual(Object.keys(queued.ok), [
      'id', 'printerId', 'role', 'status', 'attempts', 'maxAttempts', 'lastError', 'jobKind', 'createdAtMs', 'updatedAtMs',
    ]);
    assert.equal(queued.ok.printerId, 'p-1');
    assert.equal(queued.ok.jobKind, 'test_receipt');

    const [delivered] = await sink.waitFor(1);
    assert.deepEqual(delivered, TEST_RECEIPT);
    const history = await agent.settings('list_job_history', { limit: 1 });
    assert.equal(history.ok[0].id, queued.ok.id);
  });

  test('failures come back as plain texts', async () => {
    assert.deepEqual(await agent.settings('print_test_receipt', { printerRole: 'Receipt' }), {
      error: "no printer is registered for role 'Receipt'",
    });
    assert.deepEqual(await agent.settings('add_printer', { role: 'kitchen', label: 'Back' }), {
      error: 'invalid args `target` for command `add_printer`: command add_printer missing required key target',
    });
    assert.deepEqual(await agent.settings('List_printers'), { error: 'Command List_printers not found' });
  });

  test('printers and pairing answer the page forms', async () => {
    const added = await agent.settings('add_printer', {
      role: 'kitchen',
      label: 'Back',
      target: { type: 'usb', queue_name: 'Kitchen' },
    });
    assert.deepEqual(Object.keys(added.ok), ['id', 'role', 'label', 'target', 'status']);
    const listed = await agent.settings('list_printers');
    assert.deepEqual(listed.ok.map((p) => p.role), ['receipt', 'kitchen']);
    assert.deepEqual(await agent.settings('remove_printer', { id: added.ok.id }), { ok: null });

    const started = await agent.settings('start_pairing');
    assert.deepEqual(Object.keys(started.ok), ['pairingCode', 'expiresAtMs']);
    assert.deepEqual(await agent.settings('list_paired_devices'), { ok: [] });
  });
});
