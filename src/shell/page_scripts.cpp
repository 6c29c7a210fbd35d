/*
 * Holds the two scripts injected into the shell's own pages. The bridge script sets up
 * window.__DOVREL__ with core.invoke, which packs a command call into a message for the
 * dovrel_bridge handler. The opener script adds to that object and does nothing when it is
 * missing, so it has to run after the bridge script.
 */
#include "shell/page_scripts.hpp"

namespace dovrel::shell {

// Byte arguments, an ArrayBuffer or any typed-array view, go as base64. They are converted 0x8000
// bytes at a time so that fromCharCode.apply is never handed an oversized argument list. Other
// arguments go as JSON: an undefined args is sent as "{}", and a value JSON cannot write, such as
// a function, is sent as "null". __DOVREL__ cannot be written over or redefined.
std::string_view bridge_script() {
  // The handler, JSON and the promise methods are taken once, so that a page replacing
  // globals later cannot change how calls travel.
  return R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.dovrel_bridge;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toBase64 = window.btoa.bind(window);
  const fromCharCodes = String.fromCharCode;
  const plain = (error) => (error instanceof Error ? error.message : error);
  const bytesOf = (args) => {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  };
  const base64Of = (bytes) => {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += fromCharCodes.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(binary);
  };
  const invoke = (name, args) => {
    let message;
    try {
      const bytes = bytesOf(args);
      if (bytes) {
        message = { name: String(name), bytes: base64Of(bytes) };
      } else {
        const json = args === undefined ? "{}" : stringify(args);
        message = { name: String(name), json: json === undefined ? "null" : json };
      }
    } catch (error) {
      return Promise.reject(plain(error));
    }
    return post(message).then(
      (reply) => parse(reply),
      (error) => {
        throw plain(error);
      });
  };
  Object.defineProperty(window, "__DOVREL__", {
    value: { core: Object.freeze({ invoke }) },
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
}

// openUrl converts its argument with String before sending it under "shell.opener.open_url", so an
// object arrives as its string form. The opener property itself is frozen and enumerable.
std::string_view opener_script() {
  return R"js((() => {
  "use strict";
  const bridge = window.__DOVREL__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  Object.defineProperty(bridge, "opener", {
    value: Object.freeze({ openUrl: (url) => invoke("shell.opener.open_url", { url: String(url) }) }),
    enumerable: true,
  });
})();
)js";
}

}  // namespace dovrel::shell
