// The sandbox runtime: the dispatch entry the engine calls, the op buffer and its flushes, widget
// scripts, page events, timers, frames, storage, console and the widget SDK. `host` holds the host
// functions captured before the engine hides them; `g` is the global object the widget sees.
import { createAnimations } from "./animation.js";
import { createBinaryEncoder } from "./binary.js";
import { createCanvas } from "./canvas.js";
import { createDOM } from "./dom.js";
import { createEvents } from "./events.js";
import { installIntl } from "./intl.js";
import { describeThrown } from "./thrown.js";
import { installUtilities } from "./utilities.js";
import {
  CapturedPromise,
  ErrorClass,
  RangeErrorClass,
  TypeErrorClass,
  aIndexOf,
  aJoin,
  aPush,
  aSlice,
  aSort,
  aSplice,
  call,
  defineProperty,
  dict,
  floor,
  isArray,
  isFinite_,
  ownKeys,
  parseJSON,
  promiseResolve,
  promiseThen,
  sLower,
  sSlice,
  sStarts,
  stringify,
  setRepairListener,
  toJSON,
  wellFormed,
} from "./prims.js";

export const maxOpsPerBatch = 1000;
const maxRequestId = 2147483647;
// The bridge drops a request with other data unanswered, so its Promise would never settle.
const maxRequestDataBytes = 64;
const storageAreaLimit = 4096;
const listenable = dict();
for (const t of (
  "click dblclick contextmenu pointerdown pointerup pointermove pointerover pointerout pointerenter pointerleave " +
  "pointercancel mousedown mouseup mousemove mouseover mouseout mouseenter mouseleave wheel keydown keyup input " +
  "change focus blur focusin focusout submit scroll transitionend animationend"
).split(" "))
  listenable[t] = true;
const nonBubbling = { focus: true, blur: true, mouseenter: true, mouseleave: true, pointerenter: true, pointerleave: true, scroll: true };
const indirectEval = eval;

export function createSandbox(host, g) {
  const send = (kind, arg) => host.host(kind, arg === undefined ? "" : wellFormed(arg));
  // Lone surrogates reach the page as U+FFFD; the widget hears of it once.
  let repairReported = false;
  setRepairListener(() => {
    if (repairReported) return;
    repairReported = true;
    host.host("diag", "invalid-utf16:the widget's text held lone surrogates; they were replaced with U+FFFD");
  });

  let config = {};
  let ops = [];
  let visible = true;
  let readyState = "loading";
  let viewport = { innerWidth: 0, innerHeight: 0, dpr: 1 };
  const listenCounts = dict();
  let formControls = 0;
  let lastListen = "[]";
  const pdKeys = dict();
  pdKeys["submit:*"] = true;
  let lastPd = null;
  const scriptQueue = [];
  let scriptHead = 0;
  let currentScript = null;
  let focused = null;
  let rectCache = dict();
  let cacheHits = 0;
  let reportedHits = 0;

  // Errors of widget code: logged like an uncaught error, described as the engine describes one that
  // reaches it, and the caller goes on.
  function errorText(error) {
    try {
      return "Uncaught " + describeThrown(error);
    } catch (e) {
      return "Uncaught exception";
    }
  }
  function reportError(error) {
    send("log", "error:" + errorText(error));
  }
  const guard = (fn, self, args) => {
    try {
      return call(fn, self, args);
    } catch (error) {
      reportError(error);
      return undefined;
    }
  };

  // Op buffer.
  const binaryEncoder = createBinaryEncoder();
  function sendOps(batch) {
    rectCache = dict();
    const binary = typeof host.hostOps === "function" && aIndexOf(state.features, "binaryOps") >= 0;
    for (let start = 0; start < batch.length; start += maxOpsPerBatch) {
      if (binary) {
        const part = aSlice(batch, start, start + maxOpsPerBatch);
        const encoded = binaryEncoder.encode(part);
        host.hostOps(encoded.words, encoded.strings);
        continue;
      }
      let text = "[";
      const end = start + maxOpsPerBatch < batch.length ? start + maxOpsPerBatch : batch.length;
      for (let k = start; k < end; k++) text += (k > start ? "," : "") + toJSON(batch[k]);
      send("ops", text + "]");
    }
  }
  function flush() {
    if (ops.length) {
      const batch = ops;
      ops = [];
      sendOps(batch);
    }
    canvas.flush(typeof host.hostCanvas === "function" && aIndexOf(state.features, "canvasWords") >= 0);
    const anim = animations.take();
    if (anim) send("anim", anim);
    const listen = listenText();
    if (listen !== lastListen) {
      lastListen = listen;
      send("listen", listen);
    }
    const pd = toJSON(aSort(ownKeys(pdKeys)));
    if (pd !== lastPd) {
      lastPd = pd;
      send("pd", pd);
    }
    commitStorage();
    if (cacheHits !== reportedHits) {
      reportedHits = cacheHits;
      send("stat", toJSON({ cacheHits, missed: 0 }));
    }
  }
  function listenText() {
    const types = [];
    const keys = ownKeys(listenCounts);
    for (let k = 0; k < keys.length; k++) if (listenCounts[keys[k]] > 0 && listenable[keys[k]]) aPush(types, keys[k]);
    const ids = ownKeys(observed);
    for (let k = 0; k < ids.length; k++) if (observed[ids[k]] > 0 && dom.byId(+ids[k])) aPush(types, "resize:" + ids[k]);
    if (formControls > 0) {
      if (!(listenCounts.input > 0)) aPush(types, "input");
      if (!(listenCounts.change > 0)) aPush(types, "change");
    }
    return toJSON(aSort(types));
  }

  const now = () => {
    const t = host.host("now", "");
    return typeof t === "number" ? t : 0;
  };

  // The window's own listener record: the parent of the document on every event path.
  const windowRec = { id: 0, kind: 0, listeners: [], parent: null, node: g, attrs: [], kids: [] };
  let events;
  const dom = createDOM({
    // A long run of changes goes out in full batches as it grows, so the buffer stays small.
    emit: (op) => {
      aPush(ops, op);
      if (ops.length >= maxOpsPerBatch) {
        const batch = ops;
        ops = [];
        sendOps(batch);
      }
    },
    queueScript: (r) => aPush(scriptQueue, r),
    listenerAdded: (type, r, passive) => {
      listenCounts[type] = (listenCounts[type] || 0) + 1;
      if (type === "wheel" && passive === false && r.id) pdKeys["wheel:" + (r.id > 1 ? r.id : "*")] = true;
    },
    listenerRemoved: (type) => {
      listenCounts[type] = (listenCounts[type] || 1) - 1;
    },
    formControlCreated: () => formControls++,
    reportError,
    soon: (fn) => promiseThen(promiseResolve(undefined), () => guard(fn, undefined, [])),
    fire: (r, type) => events.dispatch(r, new events.classes.Event(type)),
    dispatchEvent: (r, event) => events.dispatch(r, event),
    makeEvent: (type, init) => new events.classes.MouseEvent(type, init),
    setFocus: (r) => (focused = r),
    focus: () => focused,
    readyState: () => readyState,
    visible: () => visible,
    currentScript: () => currentScript,
    rect: (r) => rectOf(r),
    box: (r) => boxOf(r),
    client: (r) => clientOf(r),
    mutated: (type, r, detail) => mutated(type, r, detail),
    canvasContext: (r, kind) => canvas.context(r, kind),
    canvasResized: (r) => canvas.resized(r),
    animate: (r, keyframes, options) => animations.animate(r, keyframes, options),
    animationsOf: (r) => animations.of(r),
  });
  const animations = createAnimations({
    now,
    later: (fn, ms) => {
      const id = armTimer(fn, ms, [], false);
      return () => clearTimer(id);
    },
    toJSON,
    reportError,
    makeEvent: (type) => new events.classes.Event(type),
  });
  const canvas = createCanvas({
    record: (node) => dom.record(node),
    query,
    size: (r, name, fallback) => {
      const v = dom.attr(r, name);
      const n = v === null ? fallback : floor(+v);
      return isFinite_(n) && n >= 0 ? n : fallback;
    },
    connected: (r) => dom.connected(r),
    stage: (key, words, text) => host.hostCanvas(key, words, wellFormed(text)),
    sendOps: (list) => sendOps(list),
  });
  const parentOf = (r) => (r === dom.docRec ? windowRec : r === windowRec ? null : r.parent);
  events = createEvents({
    now,
    nodeOf: (r) => (r ? r.node : null),
    parentOf,
    prevented: (type, r) => {
      if (type === "submit") return;
      pdKeys[type + ":" + (r.id > 1 ? r.id : "*")] = true;
    },
    removeListener: (r, l) => dom.removeListener(r, l.type, l.fn, l.capture),
    reportError,
  });
  const E = events.classes;
  const fire = (r, type, init) => events.dispatch(r, new E.Event(type, init || {}));

  // Layout queries: flushed first so the page measures what the widget built.
  function query(q) {
    flush();
    const answer = host.host("query", toJSON(q));
    try {
      const v = parseJSON(typeof answer === "string" ? answer : "null");
      return v && typeof v === "object" && !("error" in v) ? v : null;
    } catch (e) {
      return null;
    }
  }
  // One layout answer per element and kind until the next ops: pending ops change the layout, so they
  // go first, and drop the cache.
  function measured(key, measure) {
    if (ops.length) flush();
    let box = rectCache[key];
    if (box) cacheHits++;
    else {
      box = measure();
      rectCache[key] = box;
    }
    return box;
  }

  function rectOf(r) {
    const [x, y, width, height] = measured(r.id, () => {
      const a = dom.connected(r) ? query({ q: "rects", ids: [r.id] }) : null;
      const rect = a && isArray(a.rects) && isArray(a.rects[0]) ? a.rects[0] : [0, 0, 0, 0];
      return [+rect[0] || 0, +rect[1] || 0, +rect[2] || 0, +rect[3] || 0];
    });
    return { x, y, width, height, left: x, top: y, right: x + width, bottom: y + height };
  }

  // The offset box: left and top from the offset parent's padding edge, and that parent's record
  // (null for the body, a fixed element, one not rendered, or a parent the widget does not own); width
  // and height of the border box, untransformed.
  function boxOf(r) {
    return measured(r.id + ":box", () => {
      const a = dom.connected(r) ? query({ q: "box", id: r.id }) : null;
      const parent = a && typeof a.offsetParent === "number" ? dom.byId(a.offsetParent) : null;
      const at = (name) => (a ? +a[name] || 0 : 0);
      return { left: at("offsetLeft"), top: at("offsetTop"), width: at("offsetWidth"), height: at("offsetHeight"), parent: parent || null };
    });
  }

  // The client box: the padding box without scrollbars, as the page measures it.
  function clientOf(r) {
    return measured(r.id + ":client", () => {
      const a = dom.connected(r) ? query({ q: "scroll", id: r.id }) : null;
      return { width: a ? +a.clientWidth || 0 : 0, height: a ? +a.clientHeight || 0 : 0 };
    });
  }

  // Computed style values, asked per property and cached like rects.
  function computedStyle(node) {
    const r = dom.st(node);
    const value = (name) => {
      name = "" + name;
      if (ops.length) flush();
      const key = r.id + " " + name;
      const cached = rectCache[key];
      if (cached !== undefined) {
        cacheHits++;
        return cached;
      }
      const a = dom.connected(r) ? query({ q: "style", id: r.id, props: [name] }) : null;
      const v = a && a.values && typeof a.values[name] === "string" ? a.values[name] : "";
      rectCache[key] = v;
      return v;
    };
    const kebab = (k) => k.replace(/[A-Z]/g, (m) => "-" + m.toLowerCase());
    return new Proxy(
      { getPropertyValue: value },
      { get: (t, k) => (k === "getPropertyValue" ? value : typeof k === "string" ? value(kebab(k)) : undefined) },
    );
  }
  function matchMedia(text) {
    const media = "" + text;
    const a = query({ q: "matchMedia", query: media });
    const matches = !!(a && a.matches === true);
    return { media, matches, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, onchange: null };
  }

  // MutationObserver, local to the sandbox: records are delivered in a microtask.
  const mutationObservers = [];
  let deliveryQueued = false;
  class MutationObserver {
    constructor(callback) {
      if (typeof callback !== "function") throw new TypeErrorClass("MutationObserver: the callback is not a function");
      defineProperty(this, "__state", { value: { callback, targets: [], records: [] } });
    }
    observe(node, options) {
      const r = dom.st(node);
      const o = options || {};
      const opts = {
        childList: !!o.childList,
        attributes: !!(o.attributes || o.attributeOldValue || o.attributeFilter),
        characterData: !!(o.characterData || o.characterDataOldValue),
        subtree: !!o.subtree,
        attributeOldValue: !!o.attributeOldValue,
        characterDataOldValue: !!o.characterDataOldValue,
        filter: isArray(o.attributeFilter) ? o.attributeFilter.map((x) => "" + x) : null,
      };
      if (!opts.childList && !opts.attributes && !opts.characterData)
        throw new TypeErrorClass("MutationObserver: options must ask for childList, attributes or characterData");
      const state = this.__state;
      for (let k = 0; k < state.targets.length; k++)
        if (state.targets[k].r === r) {
          state.targets[k].opts = opts;
          return;
        }
      aPush(state.targets, { r, opts });
      if (aIndexOf(mutationObservers, this) < 0) aPush(mutationObservers, this);
    }
    disconnect() {
      this.__state.targets.length = 0;
      this.__state.records.length = 0;
    }
    takeRecords() {
      const records = this.__state.records;
      return aSplice(records, 0, records.length);
    }
  }
  function mutated(type, r, detail) {
    for (let o = 0; o < mutationObservers.length; o++) {
      const state = mutationObservers[o].__state;
      for (let k = 0; k < state.targets.length; k++) {
        const { r: target, opts } = state.targets[k];
        if (!opts[type]) continue;
        let hit = target === r;
        if (!hit && opts.subtree) for (let a = r.parent; a && !hit; a = a.parent) hit = a === target;
        if (!hit) continue;
        if (type === "attributes" && opts.filter && aIndexOf(opts.filter, detail.name) < 0) continue;
        const keepOld = type === "attributes" ? opts.attributeOldValue : type === "characterData" ? opts.characterDataOldValue : false;
        aPush(state.records, {
          type,
          target: r.node,
          addedNodes: detail.added ? [detail.added.node] : [],
          removedNodes: detail.removed ? [detail.removed.node] : [],
          previousSibling: null,
          nextSibling: null,
          attributeName: type === "attributes" ? detail.name : null,
          oldValue: keepOld ? detail.old : null,
        });
        if (!deliveryQueued) {
          deliveryQueued = true;
          promiseThen(promiseResolve(undefined), deliverMutations);
        }
        break;
      }
    }
  }
  function deliverMutations() {
    deliveryQueued = false;
    for (let o = 0; o < mutationObservers.length; o++) {
      const observer = mutationObservers[o];
      const records = observer.takeRecords === MutationObserver.prototype.takeRecords ? observer.__state.records : [];
      if (!records.length) continue;
      const list = aSplice(records, 0, records.length);
      guard(observer.__state.callback, observer, [list, observer]);
    }
  }

  // ResizeObserver: the page watches "resize:<id>" targets and reports their content boxes.
  const resizeObservers = [];
  const observed = dict();
  class ResizeObserver {
    constructor(callback) {
      if (typeof callback !== "function") throw new TypeErrorClass("ResizeObserver: the callback is not a function");
      defineProperty(this, "__state", { value: { callback, targets: [] } });
      aPush(resizeObservers, this);
    }
    observe(node) {
      const r = dom.st(node);
      const targets = this.__state.targets;
      if (aIndexOf(targets, r) >= 0) return;
      aPush(targets, r);
      observed[r.id] = (observed[r.id] || 0) + 1;
    }
    unobserve(node) {
      const r = dom.st(node);
      const targets = this.__state.targets;
      const k = aIndexOf(targets, r);
      if (k < 0) return;
      targets.splice(k, 1);
      observed[r.id]--;
    }
    disconnect() {
      const targets = this.__state.targets;
      for (let k = 0; k < targets.length; k++) observed[targets[k].id]--;
      targets.length = 0;
    }
  }
  function resized(arg) {
    let entries;
    try {
      entries = parseJSON(arg);
    } catch (e) {
      return;
    }
    if (!isArray(entries)) return;
    for (let o = 0; o < resizeObservers.length; o++) {
      const observer = resizeObservers[o];
      const { callback, targets } = observer.__state;
      const list = [];
      for (let k = 0; k < entries.length; k++) {
        const e = entries[k];
        const r = e && typeof e === "object" ? dom.byId(e.id) : null;
        if (!r || aIndexOf(targets, r) < 0) continue;
        const num = (v) => (typeof v === "number" && isFinite_(v) ? v : 0);
        const [x, y, width, height] = [num(e.x), num(e.y), num(e.width), num(e.height)];
        const box = [{ inlineSize: width, blockSize: height }];
        aPush(list, {
          target: r.node,
          contentRect: { x, y, width, height, top: y, left: x, right: x + width, bottom: y + height },
          contentBoxSize: box,
          borderBoxSize: box,
        });
      }
      if (list.length) guard(callback, observer, [list, observer]);
    }
  }

  // Widget scripts.
  const jsTypes = { "": true, "text/javascript": true, "application/javascript": true, module: true, "text/ecmascript": true };
  function nextScript() {
    while (scriptHead < scriptQueue.length) {
      const r = scriptQueue[scriptHead];
      scriptQueue[scriptHead++] = undefined;
      const type = sLower(dom.attr(r, "type") || "");
      if (!jsTypes[type]) continue;
      currentScript = type === "module" ? null : r;
      const src = dom.attr(r, "src");
      const desc = { __proto__: null, id: r.id };
      if (src !== null) desc.src = src;
      else desc.code = dom.textOf(r);
      if (type === "module") desc.type = "module";
      r.running = true;
      return toJSON(desc);
    }
    scriptQueue.length = scriptHead = 0;
    return "";
  }
  function scriptDone(arg) {
    let ok = true;
    let id = 0;
    try {
      const v = parseJSON(arg);
      id = v[0];
      ok = v[1] === true;
    } catch (e) {}
    currentScript = null;
    const r = dom.byId(id);
    if (r && r.running) {
      r.running = false;
      fire(r, ok ? "load" : "error");
    }
  }

  // Timers: ids from 1, never reused; the engine arms them.
  const timers = dict();
  let timerSeq = 0;
  let activeTimers = 0;
  let warnedTimers = false;
  function armTimer(fn, delay, args, interval) {
    const id = ++timerSeq;
    if (typeof fn !== "function") {
      const code = "" + fn;
      fn = () => indirectEval(code);
    }
    delay = +delay;
    if (!isFinite_(delay) || delay < 0) delay = 0;
    if (interval && delay < 4) delay = 4;
    const maxTimers = typeof config.maxTimers === "number" ? config.maxTimers : 64;
    if (activeTimers >= maxTimers) {
      if (!warnedTimers) {
        warnedTimers = true;
        send("log", "warn:more than " + maxTimers + " timers are pending; new timers do not fire");
      }
      return id;
    }
    activeTimers++;
    timers[id] = { fn, args, delay, interval };
    send("timer", "[" + id + "," + delay + "]");
    return id;
  }
  function clearTimer(id) {
    id = +id;
    if (!timers[id]) return;
    delete timers[id];
    activeTimers--;
    send("clearTimer", "" + id);
  }
  function timerFired(arg) {
    const id = +arg;
    const t = timers[id];
    if (!t) return;
    if (t.interval) send("timer", "[" + id + "," + t.delay + "]");
    else {
      delete timers[id];
      activeTimers--;
    }
    guard(t.fn, g, t.args);
  }

  // Animation frames: one frame request for any number of callbacks.
  let frameCallbacks = [];
  let frameSeq = 0;
  let frameRequested = false;
  function requestFrame(fn) {
    if (typeof fn !== "function") throw new TypeErrorClass("requestAnimationFrame: the callback is not a function");
    const id = ++frameSeq;
    aPush(frameCallbacks, { id, fn });
    if (!frameRequested) {
      frameRequested = true;
      send("raf", "");
    }
    return id;
  }
  function cancelFrame(id) {
    for (let k = 0; k < frameCallbacks.length; k++) if (frameCallbacks[k].id === id) frameCallbacks[k].fn = null;
  }
  function runFrame() {
    frameRequested = false;
    const list = frameCallbacks;
    frameCallbacks = [];
    const t = now();
    for (let k = 0; k < list.length; k++) if (list[k].fn) guard(list[k].fn, g, [t]);
  }

  // Storage: both areas start from the boot preload; changed areas are committed whole at flush.
  const areas = { local: dict(), session: dict() };
  const dirty = { local: false, session: false };
  const utf8Length = (s) => {
    let n = 0;
    for (let k = 0; k < s.length; k++) {
      const c = s.charCodeAt(k);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && k + 1 < s.length && (s.charCodeAt(k + 1) & 0xfc00) === 0xdc00) {
        n += 4;
        k++;
      } else n += 3;
    }
    return n;
  };
  function commitStorage() {
    if (!dirty.local && !dirty.session) return;
    const commit = dict();
    const names = ["local", "session"];
    for (let n = 0; n < names.length; n++) {
      const name = names[n];
      if (dirty[name]) {
        const copy = {};
        const keys = ownKeys(areas[name]);
        for (let k = 0; k < keys.length; k++) defineProperty(copy, keys[k], { value: areas[name][keys[k]], enumerable: true });
        commit[name] = copy;
        dirty[name] = false;
      }
    }
    send("storage", toJSON(commit));
  }
  class Storage {
    constructor(name) {
      defineProperty(this, "__area", { value: name });
    }
  }
  const area = (self) => {
    const name = self === localStorage ? "local" : self === sessionStorage ? "session" : null;
    if (!name) throw new TypeErrorClass("Illegal invocation");
    return name;
  };
  Object.assign(Storage.prototype, {
    getItem(key) {
      const v = areas[area(this)]["" + key];
      return v === undefined ? null : v;
    },
    setItem(key, value) {
      const name = area(this);
      key = wellFormed("" + key);
      value = wellFormed("" + value);
      let size = 0;
      const a = areas[name];
      const keys = ownKeys(a);
      for (let k = 0; k < keys.length; k++) if (keys[k] !== key) size += utf8Length(keys[k]) + utf8Length(a[keys[k]]);
      if (size + utf8Length(key) + utf8Length(value) > storageAreaLimit) {
        const error = new ErrorClass("Setting the value of '" + key + "' exceeded the quota.");
        error.name = "QuotaExceededError";
        throw error;
      }
      if (a[key] === value) return;
      a[key] = value;
      dirty[name] = true;
    },
    removeItem(key) {
      const name = area(this);
      key = "" + key;
      if (areas[name][key] === undefined) return;
      delete areas[name][key];
      dirty[name] = true;
    },
    clear() {
      const name = area(this);
      if (!ownKeys(areas[name]).length) return;
      areas[name] = dict();
      dirty[name] = true;
    },
    key(i) {
      const keys = ownKeys(areas[area(this)]);
      return keys[i] === undefined ? null : keys[i];
    },
  });
  defineProperty(Storage.prototype, "length", {
    get() {
      return ownKeys(areas[area(this)]).length;
    },
  });
  const localStorage = new Storage("local");
  const sessionStorage = new Storage("session");

  // The widget SDK.
  const pending = dict();
  let requestSeq = 0;
  const sdkListeners = dict();
  const state = {
    data: { chatData: null, publicData: null },
    viewer: null,
    context: { isCopy: false, canQuery: false, isPreview: false, chatType: null, wallet: false },
    theme: { colorScheme: "light", params: {} },
    safeArea: { top: 0, right: 0, bottom: 0, left: 0, cornerLeft: 0, cornerRight: 0 },
    locale: "en-US",
    policy: "strict",
    features: [],
  };
  function bridge(method, args) {
    flush();
    send("bridge", toJSON([method, args]));
  }
  function emitSdk(type, detail) {
    const list = sdkListeners[type];
    if (!list) return;
    const copy = aSlice(list, 0, list.length);
    for (let k = 0; k < copy.length; k++) guard(copy[k], widget, [detail]);
  }
  function asyncCall(build) {
    requestSeq = requestSeq >= maxRequestId ? 1 : requestSeq + 1;
    const id = requestSeq;
    return new CapturedPromise((resolve, reject) => {
      pending[id] = { resolve, reject };
      bridge(build(id)[0], build(id)[1]);
    });
  }
  const text = (v, what) => {
    if (typeof v !== "string") throw new TypeErrorClass(what + " must be a string");
    return v;
  };
  const widget = {
    get data() {
      return { chatData: state.data.chatData, publicData: state.data.publicData };
    },
    get viewer() {
      return state.viewer ? { ...state.viewer } : null;
    },
    get context() {
      return { ...state.context };
    },
    get theme() {
      return { colorScheme: state.theme.colorScheme, params: { ...state.theme.params } };
    },
    get safeArea() {
      return { ...state.safeArea };
    },
    get locale() {
      return state.locale;
    },
    get policy() {
      return state.policy;
    },
    get features() {
      return state.features.slice();
    },
    ready: () => bridge("ready", []),
    openLink: (url) => bridge("openLink", ["" + url]),
    openBriskloLink: (url) => bridge("openBriskloLink", ["" + url]),
    haptic: {
      impact: (style) => bridge("haptic", ["impact", "" + style]),
      notification: (type) => bridge("haptic", ["notification", "" + type]),
      selection: () => bridge("haptic", ["selection"]),
    },
    setResizeAnchor: (anchor) => bridge("setResizeAnchor", ["" + anchor]),
    watchPublicData: (flag) => bridge("watchPublicData", [!!flag]),
    copyText: (value) => bridge("copyText", ["" + value]),
    request(data, options) {
      const d = text(data, "request data");
      const size = utf8Length(d);
      if (size < 1 || size > maxRequestDataBytes) throw new RangeErrorClass("request data must be 1 to 64 UTF-8 bytes");
      const wallet = options && typeof options === "object" && "wallet" in options ? options.wallet : undefined;
      return asyncCall((id) => ["request", wallet === undefined ? [id, d] : [id, d, { wallet: wallet === null ? null : !!wallet }]]);
    },
    wallet: {
      sendTransaction: (tx, data) => asyncCall((id) => ["wallet", [id, "sendTransaction", tx, text(data, "data")]]),
      signData: (payload, data) => asyncCall((id) => ["wallet", [id, "signData", payload, text(data, "data")]]),
    },
    addEventListener(type, fn) {
      if (typeof fn !== "function") return;
      type = "" + type;
      aPush(sdkListeners[type] || (sdkListeners[type] = []), fn);
    },
    removeEventListener(type, fn) {
      const list = sdkListeners["" + type];
      if (!list) return;
      const k = list.indexOf(fn);
      if (k >= 0) list.splice(k, 1);
    },
  };
  function bridgeMessage(arg) {
    let m;
    try {
      m = parseJSON(arg);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== "object") return;
    if (m.type === "data") {
      state.data = { chatData: m.chatData ?? null, publicData: m.publicData ?? null };
      emitSdk("data", widget.data);
      return;
    }
    if (m.type !== "answer") return;
    const p = pending[m.id];
    if (!p) return;
    delete pending[m.id];
    if (typeof m.error === "string") {
      const error = new ErrorClass(m.reason ? m.error + ": " + m.reason : m.error);
      error.code = m.error;
      error.reason = typeof m.reason === "string" ? m.reason : null;
      p.reject(error);
    } else p.resolve(m.result ?? null);
  }

  // Page events: the record names the target by id; form state is mirrored before dispatch.
  function pageEvent(arg) {
    let rec;
    try {
      rec = parseJSON(arg);
    } catch (e) {
      return;
    }
    if (!rec || typeof rec !== "object" || typeof rec.type !== "string") return;
    const type = rec.type;
    const target = (typeof rec.target === "number" && dom.byId(rec.target)) || dom.docRec;
    dom.mirrorFormState(target, rec);
    const num = (v) => (typeof v === "number" && isFinite_(v) ? v : 0);
    const init = {
      __proto__: null,
      bubbles: !nonBubbling[type],
      cancelable: true,
      detail: num(rec.detail),
      clientX: num(rec.x),
      clientY: num(rec.y),
      pageX: num(rec.x),
      pageY: num(rec.y),
      x: num(rec.x),
      y: num(rec.y),
      button: num(rec.button),
      buttons: num(rec.buttons),
      ctrlKey: rec.ctrlKey === true,
      shiftKey: rec.shiftKey === true,
      altKey: rec.altKey === true,
      metaKey: rec.metaKey === true,
      pointerId: num(rec.pointerId),
      pointerType: typeof rec.pointerType === "string" ? rec.pointerType : "",
      key: typeof rec.key === "string" ? rec.key : "",
      code: typeof rec.code === "string" ? rec.code : "",
      repeat: rec.repeat === true,
      deltaX: num(rec.deltaX),
      deltaY: num(rec.deltaY),
    };
    const C =
      type === "wheel" ? E.WheelEvent : sStarts(type, "pointer") ? E.PointerEvent : sStarts(type, "key") ? E.KeyboardEvent
      : type === "click" || type === "dblclick" || type === "contextmenu" || sStarts(type, "mouse") ? E.MouseEvent
      : type === "focus" || type === "blur" || type === "focusin" || type === "focusout" ? E.FocusEvent
      : type === "input" ? E.InputEvent : E.Event;
    const event = new C(type, init);
    events.markTrusted(event);
    if (type === "focus" || type === "focusin") focused = target;
    if ((type === "blur" || type === "focusout") && focused === target) focused = null;
    const allowed = events.dispatch(target, event);
    if (type === "click" && allowed) {
      for (let r = target; r && r.kind === 1; r = r.parent)
        if (r.name === "a") {
          const href = dom.attr(r, "href");
          if (href && sLower(sSlice(href, 0, 8)) === "https://") bridge("openLink", [href]);
          break;
        }
    }
  }

  function applyConfig(c) {
    config = c && typeof c === "object" ? c : {};
    visible = config.visible !== false;
    if (config.viewport && typeof config.viewport === "object") viewport = { ...viewport, ...config.viewport };
    const storage = config.storage && typeof config.storage === "object" ? config.storage : {};
    for (const name of ["local", "session"]) {
      const from = storage[name];
      if (!from || typeof from !== "object") continue;
      const keys = ownKeys(from);
      for (let k = 0; k < keys.length; k++) if (typeof from[keys[k]] === "string") areas[name][keys[k]] = from[keys[k]];
    }
    state.data = { chatData: config.chatData ?? null, publicData: config.publicData ?? null };
    state.viewer = config.viewer && typeof config.viewer === "object" ? config.viewer : null;
    state.context = {
      isCopy: config.isCopy === true,
      canQuery: config.canQuery === true,
      isPreview: config.isPreview === true,
      chatType: typeof config.chatType === "string" ? config.chatType : null,
      wallet: config.wallet === true,
    };
    state.theme = { colorScheme: config.theme === "dark" ? "dark" : "light", params: config.themeParams || {} };
    if (config.contentSafeArea && typeof config.contentSafeArea === "object") state.safeArea = { ...state.safeArea, ...config.contentSafeArea };
    if (typeof config.locale === "string") state.locale = config.locale;
    if (config.policy === "compat") state.policy = "compat";
    if (isArray(config.features)) state.features = config.features.slice();
  }

  // Elements with an id are reachable as globals, as in a browser.
  function exposeNamedElements() {
    const els = dom.idsWithNames();
    for (let k = 0; k < els.length; k++) {
      const id = els[k].id;
      if (!/^[A-Za-z_$][\w$]*$/.test(id) || id in g) continue;
      defineProperty(g, id, {
        get: () => dom.document.getElementById(id),
        set(v) {
          defineProperty(g, id, { value: v, writable: true, configurable: true, enumerable: true });
        },
        configurable: true,
      });
    }
  }

  function boot(arg) {
    let message = {};
    try {
      message = parseJSON(arg);
    } catch (e) {}
    applyConfig(message.config);
    dom.load(typeof message.html === "string" ? message.html : "");
    exposeNamedElements();
  }

  function loaded() {
    readyState = "interactive";
    fire(dom.docRec, "DOMContentLoaded", { bubbles: true });
    readyState = "complete";
    fire(windowRec, "load");
  }

  function parseArg(arg) {
    try {
      const v = parseJSON(arg);
      return v && typeof v === "object" ? v : null;
    } catch (e) {
      return null;
    }
  }

  function dispatch(kind, arg) {
    kind = "" + kind;
    arg = "" + arg;
    switch (kind) {
      case "endTick":
        flush();
        return "";
      case "nextScript":
        flush();
        return nextScript();
      case "scriptDone":
        scriptDone(arg);
        return "";
      case "boot":
        boot(arg);
        return "";
      case "loaded":
        loaded();
        return "";
      case "event":
        pageEvent(arg);
        return "";
      case "frame":
        runFrame();
        return "";
      case "timer":
        timerFired(arg);
        return "";
      case "bridge":
        bridgeMessage(arg);
        return "";
      case "visibility": {
        const v = parseArg(arg);
        if (!v || typeof v.visible !== "boolean" || v.visible === visible) return "";
        visible = v.visible;
        fire(dom.docRec, "visibilitychange", { bubbles: true });
        emitSdk("visibility", { visible });
        return "";
      }
      case "viewport": {
        const v = parseArg(arg);
        if (!v) return "";
        viewport = { innerWidth: +v.innerWidth || 0, innerHeight: +v.innerHeight || 0, dpr: +v.dpr || 1 };
        rectCache = dict();
        fire(windowRec, "resize");
        emitSdk("viewport", { ...viewport });
        return "";
      }
      case "theme": {
        const v = parseArg(arg);
        if (!v) return "";
        state.theme = { colorScheme: v.theme === "dark" ? "dark" : "light", params: v.themeParams || {} };
        rectCache = dict();
        emitSdk("theme", widget.theme);
        return "";
      }
      case "safeArea": {
        const v = parseArg(arg);
        if (!v) return "";
        state.safeArea = { ...state.safeArea, ...v };
        emitSdk("safeArea", widget.safeArea);
        return "";
      }
      case "resize":
        rectCache = dict();
        resized(arg);
        return "";
      case "morph": {
        const v = parseArg(arg);
        if (!v || typeof v.html !== "string" || !dom.morph(v.html)) return "";
        exposeNamedElements();
        return "1";
      }
      default:
        return "";
    }
  }

  // The globals a widget expects of a page.
  const unavailable = (name) => () => {
    throw new TypeErrorClass(name + " is not available in widgets; use widget.request");
  };
  const globals = {
    window: g,
    self: g,
    document: dom.document,
    widget,
    localStorage,
    sessionStorage,
    Storage,
    setTimeout: (fn, delay, ...args) => armTimer(fn, delay, args, false),
    setInterval: (fn, delay, ...args) => armTimer(fn, delay, args, true),
    clearTimeout: clearTimer,
    clearInterval: clearTimer,
    requestAnimationFrame: requestFrame,
    cancelAnimationFrame: cancelFrame,
    queueMicrotask: (fn) => {
      if (typeof fn !== "function") throw new TypeErrorClass("queueMicrotask: the callback is not a function");
      promiseThen(promiseResolve(undefined), () => guard(fn, g, []));
    },
    performance: { now, timeOrigin: 0, mark() {}, measure() {} },
    getComputedStyle: computedStyle,
    ResizeObserver,
    MutationObserver,
    matchMedia,
    console: makeConsole(send),
    addEventListener: (type, fn, options) => dom.addListener(windowRec, "" + type, fn, options),
    removeEventListener: (type, fn, options) => dom.removeListener(windowRec, "" + type, fn, options),
    dispatchEvent: (event) => events.dispatch(windowRec, event),
    fetch: (...args) => CapturedPromise.reject(new TypeErrorClass("fetch is not available in widgets; use widget.request")),
    XMLHttpRequest: class XMLHttpRequest {
      open() {
        unavailable("XMLHttpRequest")();
      }
      send() {
        unavailable("XMLHttpRequest")();
      }
    },
    navigator: { userAgent: "WidgetSandbox", language: "en-US", onLine: false },
    ...dom.classes,
    ...events.classes,
    ...canvas.classes,
    Animation: animations.Animation,
  };
  for (const name in globals) defineProperty(g, name, { value: globals[name], writable: true, configurable: true });
  defineProperty(g, "innerWidth", { get: () => viewport.innerWidth, configurable: true });
  defineProperty(g, "innerHeight", { get: () => viewport.innerHeight, configurable: true });
  defineProperty(g, "devicePixelRatio", { get: () => viewport.dpr, configurable: true });
  defineProperty(globals.navigator, "language", { get: () => state.locale });
  installIntl(send, g, () => state.locale);
  installUtilities(send, g);

  return { dispatch, dom, flush };
}

// Console methods send "level:message" to the host log.
function makeConsole(send) {
  const inspect = (v, depth) => {
    if (typeof v === "string") return depth ? stringify(v) : v;
    if (v === null || typeof v !== "object") return typeof v === "function" ? "[Function]" : "" + v;
    if (v instanceof ErrorClass) return v.name + ": " + v.message;
    if (depth > 2) return isArray(v) ? "[Array]" : "[Object]";
    const parts = [];
    if (isArray(v)) {
      for (let k = 0; k < v.length && k < 100; k++) aPush(parts, inspect(v[k], depth + 1));
      return "[" + aJoin(parts, ", ") + "]";
    }
    const keys = ownKeys(v);
    for (let k = 0; k < keys.length && k < 100; k++) aPush(parts, keys[k] + ": " + inspect(v[keys[k]], depth + 1));
    return "{" + aJoin(parts, ", ") + "}";
  };
  const line = (args) => {
    const parts = [];
    for (let k = 0; k < args.length; k++) {
      try {
        aPush(parts, inspect(args[k], 0));
      } catch (e) {
        aPush(parts, "[unprintable]");
      }
    }
    return aJoin(parts, " ");
  };
  const method = (level) => (...args) => send("log", level + ":" + line(args));
  return {
    log: method("log"),
    info: method("info"),
    warn: method("warn"),
    error: method("error"),
    debug: method("debug"),
    trace: method("debug"),
    dir: method("log"),
    table: method("log"),
    assert: (ok, ...args) => {
      if (!ok) send("log", "error:Assertion failed" + (args.length ? ": " + line(args) : ""));
    },
  };
}
