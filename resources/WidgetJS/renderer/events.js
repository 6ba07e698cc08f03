// Event records for the host. Moves, wheels and scrolls are coalesced: within one animation frame
// only the latest of each type and target goes out (wheel deltas add up).
export const allowedTypes = new Set([
  "click", "dblclick", "contextmenu",
  "pointerdown", "pointerup", "pointermove", "pointerover", "pointerout", "pointerenter", "pointerleave", "pointercancel",
  "mousedown", "mouseup", "mousemove", "mouseover", "mouseout", "mouseenter", "mouseleave",
  "wheel", "keydown", "keyup", "input", "change", "focus", "blur", "focusin", "focusout", "submit", "scroll",
  "transitionend", "animationend",
]);

export const coalescedTypes = new Set(["pointermove", "mousemove", "wheel", "scroll"]);

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// idOf: node -> widget id or undefined. The target is the nearest node on the path with an id.
export function eventRecord(e, idOf) {
  let target = 0;
  const path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
  for (const n of path) {
    const id = idOf(n);
    if (id !== undefined) {
      target = id;
      break;
    }
  }
  const ev = { type: e.type, target };
  if (e.type === "click" || e.type === "dblclick") ev.detail = num(e.detail);
  if ("clientX" in e) {
    ev.x = num(e.clientX);
    ev.y = num(e.clientY);
    ev.button = num(e.button);
    ev.buttons = num(e.buttons);
  }
  if ("pointerType" in e) {
    ev.pointerType = String(e.pointerType);
    ev.pointerId = num(e.pointerId);
  }
  if ("key" in e) {
    ev.key = String(e.key);
    ev.code = String(e.code);
    ev.repeat = !!e.repeat;
  }
  if ("altKey" in e) {
    ev.altKey = !!e.altKey;
    ev.ctrlKey = !!e.ctrlKey;
    ev.metaKey = !!e.metaKey;
    ev.shiftKey = !!e.shiftKey;
  }
  if ("deltaX" in e) {
    ev.deltaX = num(e.deltaX);
    ev.deltaY = num(e.deltaY);
  }
  const t = e.target;
  if (t && (e.type === "input" || e.type === "change")) {
    if ("value" in t && typeof t.value === "string") ev.value = t.value;
    if ("checked" in t && typeof t.checked === "boolean") ev.checked = t.checked;
    if ("selectedIndex" in t && typeof t.selectedIndex === "number") ev.selectedIndex = t.selectedIndex;
  }
  ev.timeStamp = num(e.timeStamp);
  return ev;
}

// Holds coalescable records until flush(); others pass at once, after anything held (order kept).
export function createCoalescer(send) {
  let held = [];
  return {
    push(record, trusted) {
      if (coalescedTypes.has(record.type)) {
        const i = held.findIndex((h) => h.record.type === record.type && h.record.target === record.target);
        if (i >= 0) {
          const old = held[i].record;
          if (record.type === "wheel") {
            record.deltaX += old.deltaX || 0;
            record.deltaY += old.deltaY || 0;
          }
          held.splice(i, 1);
        }
        held.push({ record, trusted });
        return true;
      }
      this.flush();
      send(record, trusted);
      return false;
    },
    flush() {
      const out = held;
      held = [];
      for (const h of out) send(h.record, h.trusted);
    },
    get pending() {
      return held.length;
    },
  };
}

// Whether a preventDefault key list covers this event: "<type>:*" or "<type>:<id>" of a node on its path.
export function prevents(keys, type, pathIds) {
  if (keys.has(type + ":*")) return true;
  for (const id of pathIds) if (keys.has(type + ":" + id)) return true;
  return false;
}
