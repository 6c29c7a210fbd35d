"use strict";

function bridgeInvoke(name, args) {
  const bridge = window.__DOVREL__;
  if (!bridge || !bridge.core) {
    return Promise.reject(new Error("The command bridge is not available"));
  }
  return bridge.core.invoke(name, args);
}

async function refreshPrinters() {
  const empty = document.getElementById("printers-empty");
  const list = document.getElementById("printers-list");
  try {
    const printers = await bridgeInvoke("list_printers", {});
    list.replaceChildren();
    empty.textContent = "No printers registered yet.";
    empty.hidden = printers.length !== 0;
    for (const printer of printers) {
      const row = document.createElement("li");
      row.textContent = printer.label || printer.id;
      list.append(row);
    }
  } catch (error) {
    empty.textContent = "Could not load printers right now.";
    empty.hidden = false;
  }
}

refreshPrinters();
