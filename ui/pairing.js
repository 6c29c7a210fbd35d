// The settings window's page: paired devices, printers and pairing, all through the agent's
// settings commands. The page reaches the agent only through the command bridge that the
// window injects; it opens no connection of its own.
'use strict';

const POLL_INTERVAL_MS = 2000;
const PRINTER_POLL_INTERVAL_MS = 5000;
const COUNTDOWN_TICK_MS = 1000;
const COPY_CONFIRMATION_MS = 1500;
const DEFAULT_ROLE = 'receipt';
const DEFAULT_PORT = 9100;

const DEFAULT_DEVICE_LABEL = 'Dovrel Web App';
const BRIDGE_MISSING =
  'The command bridge is not available — open this page in the Dovrel Print Agent window.';

let pairingExpiresAt = 0;
let currentPairingCode = '';
let countdownTimer = null;
let devicesPollTimer = null;
let printersPollTimer = null;
let discoveredUsbPrinters = [];
let editingPrinterId = '';
// What the copy button comes back to, while a confirmation or a failure is on show.
let copyButtonText = null;
let copyButtonTimer = null;

function bridgeInvoke(command, args) {
  const bridge = window.__DOVREL__;
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') {
    return Promise.reject(new Error(BRIDGE_MISSING));
  }
  try {
    return Promise.resolve(bridge.core.invoke(command, args || {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

function el(id) {
  return document.getElementById(id);
}

// A failure arrives as an Error (a missing bridge) or as the agent's plain error text.
function failureText(error, fallback) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

function isObject(value) {
  return value !== null && typeof value === 'object';
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className, text, onClick) {
  const node = element('button', className, text);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

// --- polls -----------------------------------------------------------------------------

function startDevicePolling() {
  if (devicesPollTimer !== null) return;
  devicesPollTimer = setInterval(pollDevices, POLL_INTERVAL_MS);
}

// Nothing tells the page when the web app completes pairing: a device more than were on show
// while a code is shown is that pairing, so the code has served.
async function pollDevices() {
  const shown = el('devices-list').children.length;
  const devices = await refreshDevices();
  if (devices && devices.length > shown && !el('pairing-code-box').hidden) hidePairingCode();
}

function stopDevicePolling() {
  if (devicesPollTimer === null) return;
  clearInterval(devicesPollTimer);
  devicesPollTimer = null;
}

function startPrinterPolling() {
  if (printersPollTimer !== null) return;
  printersPollTimer = setInterval(refreshPrinters, PRINTER_POLL_INTERVAL_MS);
}

function stopPrinterPolling() {
  if (printersPollTimer === null) return;
  clearInterval(printersPollTimer);
  printersPollTimer = null;
}

function onVisibilityChange() {
  if (document.visibilityState === 'visible') {
    // The web app may have paired while the window was hidden and no poll ran: this refresh is
    // the first to see the device, so it closes the code the way a poll does.
    pollDevices();
    refreshPrinters();
    refreshUsbPrinters();
    startDevicePolling();
    startPrinterPolling();
  } else if (document.visibilityState === 'hidden') {
    stopDevicePolling();
    stopPrinterPolling();
  }
}

// --- devices ---------------------------------------------------------------------------

async function refreshDevices() {
  let devices;
  try {
    devices = await bridgeInvoke('list_paired_devices', {});
  } catch (error) {
    return undefined;
  }
  if (!Array.isArray(devices)) return undefined;
  renderDevices(devices);
  return devices;
}

function renderDevices(devices) {
  const list = el('devices-list');
  list.replaceChildren();
  el('devices-empty').hidden = devices.length !== 0;

  const pill = el('status-pill');
  if (devices.length === 0) {
    pill.textContent = 'Not paired';
    pill.className = 'pill pill-unpaired';
  } else {
    pill.textContent = devices.length === 1 ? 'Paired' : 'Paired (' + devices.length + ')';
    pill.className = 'pill pill-paired';
  }

  for (const device of devices) list.append(deviceRow(isObject(device) ? device : {}));
}

function deviceRow(device) {
  const row = element('li', 'device-row');
  const info = element('div', 'device-info');
  info.append(element('div', 'device-label', device.label || DEFAULT_DEVICE_LABEL));
  const shop = device.shopId ? 'Shop: ' + device.shopId + ' · ' : '';
  info.append(element('div', 'device-meta', shop + 'Last used ' + formatRelativeTime(device.lastUsedAtMs)));
  row.append(info, button('btn-revoke', 'Revoke', () => revokeDevice(device.deviceId)));
  return row;
}

function formatRelativeTime(ms) {
  if (!ms) return 'never';
  const s = Math.floor((Date.now() - ms) / 1000);
  if (s < 60) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ago';
  const h = Math.floor(m / 60);
  if (h < 24) return h + 'h ago';
  return Math.floor(h / 24) + 'd ago';
}

async function revokeDevice(deviceId) {
  try {
    await bridgeInvoke('revoke_device', { deviceId });
  } catch (error) {
    // A revoke that did not happen leaves the device in the list, which says enough.
  }
  await refreshDevices();
}

// --- pairing ---------------------------------------------------------------------------

function showPairingError(text) {
  const error = el('pairing-error');
  error.textContent = text;
  error.hidden = false;
}

async function startPairing() {
  el('pairing-error').hidden = true;
  const start = el('start-pairing-btn');
  start.disabled = true;
  let view;
  try {
    view = await bridgeInvoke('start_pairing', {});
    if (!isObject(view) || typeof view.pairingCode !== 'string' || !Number.isFinite(view.expiresAtMs)) {
      throw new Error('no pairing code in the answer');
    }
  } catch (error) {
    start.disabled = false;
    showPairingError('Could not start pairing — is the agent running correctly?');
    return;
  }
  pairingExpiresAt = view.expiresAtMs;
  currentPairingCode = view.pairingCode;
  el('pairing-code').textContent = currentPairingCode;
  el('pairing-code-box').hidden = false;
  resetQrBox();
  startCountdown();
}

function startCountdown() {
  stopCountdown();
  el('pairing-countdown').textContent = formatCountdown(pairingExpiresAt - Date.now());
  countdownTimer = setInterval(() => {
    const left = pairingExpiresAt - Date.now();
    if (left <= 0) hidePairingCode();
    else el('pairing-countdown').textContent = formatCountdown(left);
  }, COUNTDOWN_TICK_MS);
}

function formatCountdown(ms) {
  const t = Math.max(0, Math.floor(ms / 1000));
  return Math.floor(t / 60) + ':' + String(t % 60).padStart(2, '0');
}

function stopCountdown() {
  if (countdownTimer === null) return;
  clearInterval(countdownTimer);
  countdownTimer = null;
}

function hidePairingCode() {
  stopCountdown();
  el('pairing-code-box').hidden = true;
  el('start-pairing-btn').disabled = false;
  currentPairingCode = '';
  resetQrBox();
}

// For pages without the asynchronous clipboard (it needs a secure context): the document's
// copy command on a selected, invisible text area.
function copyThroughTextArea(text) {
  const focused = document.activeElement;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.append(area);
  try {
    area.select();
    if (!document.execCommand('copy')) throw new Error('the copy command was refused');
  } finally {
    area.remove();
    if (focused && typeof focused.focus === 'function') focused.focus();
  }
}

async function copyPairingCode() {
  if (!currentPairingCode) return;
  const copy = el('copy-code-btn');
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(currentPairingCode);
    } else {
      copyThroughTextArea(currentPairingCode);
    }
  } catch (error) {
    showCopyOutcome(copy, 'Copy failed', false, 'Copy');
    return;
  }
  showCopyOutcome(copy, 'Copied!', true);
}

// Shows the outcome of a copy for a while, then the text the button had before. A copy while
// another's outcome is on show keeps that earlier text, or the button would come back reading
// "Copied!" or "Copy failed"; a failure always comes back to `restText`.
function showCopyOutcome(copy, text, copied, restText) {
  clearTimeout(copyButtonTimer);
  if (restText !== undefined) copyButtonText = restText;
  else if (copyButtonText === null) copyButtonText = copy.textContent;
  copy.textContent = text;
  copy.classList.toggle('copied', copied);
  copyButtonTimer = setTimeout(() => {
    copy.textContent = copyButtonText;
    copy.classList.remove('copied');
    copyButtonText = null;
  }, COPY_CONFIRMATION_MS);
}

async function toggleQrCode() {
  if (!el('qr-box').hidden) {
    resetQrBox();
    return;
  }
  if (!currentPairingCode) return;
  const show = el('show-qr-btn');
  show.disabled = true;
  const code = currentPairingCode;
  const expiresAt = pairingExpiresAt;
  let url;
  try {
    url = await bridgeInvoke('generate_pairing_qr', { pairingCode: code, expiresAtMs: expiresAt });
    if (typeof url !== 'string') throw new Error('no image in the answer');
  } catch (error) {
    url = null;
  }
  // The code may have been used up or replaced meanwhile: its picture, which carries the code
  // and its expiry, must not stand for another pairing attempt, nor its failure be said under
  // another code. Closing or replacing the code has reset the QR button already, and a request
  // for the new code may be out: the answer leaves the page alone.
  if (code !== currentPairingCode || expiresAt !== pairingExpiresAt) return;
  show.disabled = false;
  if (url === null) {
    showPairingError('Could not generate a QR code for this pairing code.');
    return;
  }
  el('qr-image').src = url;
  el('qr-box').hidden = false;
  show.textContent = 'Hide QR code';
}

function resetQrBox() {
  el('qr-box').hidden = true;
  el('qr-image').removeAttribute('src');
  const show = el('show-qr-btn');
  show.textContent = 'Show QR code';
  show.disabled = false;
}

// --- printers --------------------------------------------------------------------------

async function refreshPrinters() {
  const empty = el('printers-empty');
  let printers;
  try {
    printers = await bridgeInvoke('list_printers', {});
    if (!Array.isArray(printers)) throw new Error('no printer list in the answer');
  } catch (error) {
    empty.textContent = 'Could not load printers right now.';
    empty.hidden = false;
    return [];
  }
  const list = el('printers-list');
  list.replaceChildren();
  empty.textContent = 'No printers registered yet.';
  empty.hidden = printers.length !== 0;
  for (const printer of printers) list.append(printerRow(isObject(printer) ? printer : {}));
  return printers;
}

function printerName(printer) {
  return printer.label || printer.role || printer.id || '';
}

function printerRow(printer) {
  const row = element('li', 'printer-row');
  const info = element('div', 'printer-info');
  const title = (printer.role || 'printer') + ' · ' + (printer.label || printer.id || '');
  info.append(element('div', 'printer-label', title));
  const meta = printerTargetLabel(printer.target) + ' · ' + printerStatusLabel(printer.status);
  info.append(element('div', 'printer-meta', meta));

  const actions = element('div', 'printer-actions');
  const test = button('btn-secondary', 'Print test', () => printTest(printer, test));
  const remove = button('btn-revoke', 'Remove', () => removePrinter(printer, remove));
  actions.append(button('btn-secondary', 'Edit', () => setFormFromPrinter(printer)), test, remove);
  row.append(info, actions);
  return row;
}

function printerTargetLabel(target) {
  if (!isObject(target)) return 'Unknown target';
  if (target.type === 'usb') return 'USB queue: ' + (target.queue_name || 'Unknown queue');
  if (target.type === 'tcp') {
    const host = target.host || 'unknown host';
    const port = target.port === undefined || target.port === null ? 'unknown port' : target.port;
    return 'TCP: ' + host + ':' + port;
  }
  return 'Unknown target';
}

function printerStatusLabel(status) {
  if (!isObject(status)) return 'unknown';
  if (status.state === 'online') return 'online';
  if (status.state === 'offline') return 'offline · ' + (status.reason || 'unreachable');
  return 'unknown';
}

async function printTest(printer, testButton) {
  testButton.disabled = true;
  try {
    const status = await bridgeInvoke('check_printer_now', { id: printer.id });
    if (isObject(status) && status.state === 'offline') {
      throw new Error(status.reason || 'printer is offline');
    }
    await bridgeInvoke('print_test_receipt', { printerRole: printer.role || DEFAULT_ROLE });
    setPrinterFormMessage('Test receipt sent to "' + printerName(printer) + '".', false);
  } catch (error) {
    setPrinterFormMessage('Could not print test receipt: ' + failureText(error, 'unknown error'), true);
  } finally {
    testButton.disabled = false;
  }
  await refreshPrinters();
}

async function removePrinter(printer, removeButton) {
  removeButton.disabled = true;
  try {
    await bridgeInvoke('remove_printer', { id: printer.id });
    if (editingPrinterId && editingPrinterId === printer.id) resetPrinterForm();
    setPrinterFormMessage('Removed "' + printerName(printer) + '"', false);
  } catch (error) {
    setPrinterFormMessage('Could not remove printer: ' + failureText(error, 'unknown error'), true);
  } finally {
    removeButton.disabled = false;
  }
  await refreshPrinters();
}

async function refreshUsbPrinters() {
  let result;
  try {
    result = await bridgeInvoke('discover_usb_printers', {});
  } catch (error) {
    result = [];
  }
  discoveredUsbPrinters = Array.isArray(result)
    ? result.filter((entry) => isObject(entry) && typeof entry.queueName === 'string')
    : [];
  renderUsbDiscoveryOptions(discoveredUsbPrinters);
}

function renderUsbDiscoveryOptions(printers) {
  const select = el('usb-queue-select');
  select.replaceChildren();
  const first = printers.length > 0 ? 'Choose a discovered queue' : 'No USB printers discovered';
  select.append(new Option(first, ''));
  for (const printer of printers) {
    const text = printer.queueName + (printer.isDefault === true ? ' (default)' : '');
    select.append(new Option(text, printer.queueName));
  }
  if (printers.length === 0) return;
  const typed = el('usb-queue-name');
  const match = printers.find((printer) => printer.queueName === typed.value);
  select.value = (match || printers[0]).queueName;
  if (!typed.value) typed.value = select.value;
}

// --- the printer form ------------------------------------------------------------------

function setPrinterFormMessage(text, isError) {
  const message = el('printer-form-msg');
  message.textContent = text || '';
  message.className = isError ? 'form-msg form-msg-error' : 'form-msg';
}

function targetType() {
  return el('printer-target-type').value || 'usb';
}

function syncPrinterTargetFields() {
  const type = targetType();
  el('usb-target-fields').hidden = type !== 'usb';
  el('tcp-target-fields').hidden = type !== 'tcp';
}

function setSavePrinterButtonText() {
  el('save-printer-btn').textContent = editingPrinterId ? 'Save changes' : 'Add printer';
}

function resetPrinterForm() {
  editingPrinterId = '';
  el('printer-role').value = DEFAULT_ROLE;
  el('printer-label').value = '';
  el('printer-target-type').value = 'usb';
  el('usb-queue-name').value = '';
  el('tcp-host').value = '';
  el('tcp-port').value = String(DEFAULT_PORT);
  syncPrinterTargetFields();
  setSavePrinterButtonText();
}

function setFormFromPrinter(printer) {
  editingPrinterId = printer.id || '';
  el('printer-role').value = printer.role || DEFAULT_ROLE;
  el('printer-label').value = printer.label || '';
  const target = printer.target;
  if (isObject(target)) {
    const type = target.type || 'usb';
    el('printer-target-type').value = type;
    if (type === 'usb') {
      el('usb-queue-name').value = target.queue_name || '';
    } else if (type === 'tcp') {
      el('tcp-host').value = target.host || '';
      const port = target.port === undefined || target.port === null ? DEFAULT_PORT : target.port;
      el('tcp-port').value = String(port);
    }
  }
  syncPrinterTargetFields();
  setSavePrinterButtonText();
  setPrinterFormMessage('Editing printer "' + printerName(printer) + '"', false);
}

// The first field that is wrong, in the form's order, or the target to send.
function readPrinterTarget(type) {
  if (type === 'tcp') {
    const host = el('tcp-host').value.trim();
    const port = Number.parseInt(el('tcp-port').value || String(DEFAULT_PORT), 10);
    if (!host) return { error: 'Enter the printer host.' };
    if (!Number.isFinite(port) || port <= 0 || port > 65535) {
      return { error: 'Enter a valid port number.' };
    }
    return { target: { type: 'tcp', host, port } };
  }
  const queueName = (el('usb-queue-name').value || el('usb-queue-select').value).trim();
  if (!queueName) return { error: 'Choose or type a USB queue name.' };
  return { target: { type: 'usb', queue_name: queueName } };
}

async function savePrinter(event) {
  event.preventDefault();
  const role = el('printer-role').value.trim();
  const label = el('printer-label').value.trim();
  const type = targetType();
  if (!role) {
    setPrinterFormMessage('Enter a printer role.', true);
    return;
  }
  if (!label) {
    setPrinterFormMessage('Enter a printer label.', true);
    return;
  }
  const { target, error } = readPrinterTarget(type);
  if (error) {
    setPrinterFormMessage(error, true);
    return;
  }

  const save = el('save-printer-btn');
  save.disabled = true;
  // The mode of this save: the form may be put into another mode while the call is out.
  const editing = editingPrinterId;
  setPrinterFormMessage(editing ? 'Saving changes…' : 'Adding printer…', false);
  try {
    if (editing) {
      await bridgeInvoke('update_printer', { id: editing, label, target });
      setPrinterFormMessage('Printer updated.', false);
    } else {
      await bridgeInvoke('add_printer', { role, label, target });
      setPrinterFormMessage('Printer added.', false);
    }
  } catch (failure) {
    setPrinterFormMessage(failureText(failure, 'Could not save printer.'), true);
    save.disabled = false;
    return;
  }
  resetPrinterForm();
  await refreshPrinters();
  save.disabled = false;
}

// --- start -----------------------------------------------------------------------------

function on(id, type, handler) {
  const node = el(id);
  if (node) node.addEventListener(type, handler);
}

function startPrinterUi() {
  refreshPrinters();
  refreshUsbPrinters();
  startPrinterPolling();
}

function start() {
  on('start-pairing-btn', 'click', startPairing);
  on('copy-code-btn', 'click', copyPairingCode);
  on('show-qr-btn', 'click', toggleQrCode);
  on('printer-target-type', 'change', syncPrinterTargetFields);
  on('usb-queue-select', 'change', () => {
    const chosen = el('usb-queue-select').value;
    if (chosen) el('usb-queue-name').value = chosen;
  });
  on('refresh-printers-btn', 'click', () => refreshPrinters());
  on('discover-printers-btn', 'click', () => refreshUsbPrinters());
  on('printer-form', 'submit', savePrinter);

  syncPrinterTargetFields();
  setSavePrinterButtonText();
  refreshDevices();
  startPrinterUi();
  startDevicePolling();
  document.addEventListener('visibilitychange', onVisibilityChange);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
