// The page: receives the host's messages, keeps the widget's document, reports events, sizes, frames,
// query answers, paint limits and violations. Built over a window and document so tests can pass fakes.
import { runCanvas } from "./canvas.js";
import { allowedTypes, createCoalescer, eventRecord, prevents } from "./events.js";
import { createLimitCounter, makesCompositorBox } from "./limits.js";
import { invoke, prop } from "./dom.js";
import { createTree } from "./ops.js";
import { answerQuery } from "./queries.js";
import { rootRule, safeAreaDeclarations, themeDeclarations } from "./theme.js";

export const maxViolations = 20;
const activationTypes = new Set(["pointerdown", "mousedown"]);

export function createPage(win, doc, postText) {
  // Captured now, so nothing the document does later can swap them.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const raf = win.requestAnimationFrame ? win.requestAnimationFrame.bind(win) : (f) => win.setTimeout(() => f(Date.now()), 16);
  const Path = win.Path2D;

  let frozen = false;
  let policy = "compat";
  let violations = 0;
  let lastSize = "";
  let sizeScheduled = false;
  let readyPosted = false;
  const listening = new Map();
  let preventKeys = new Set();
  const resizeTargets = new Map();
  let resizeObserver = null;
  let pendingResize = new Map();
  let theme = { decl: [] };
  let inset = { decl: safeAreaDeclarations({}) };
  const tree = createTree(doc);
  const limits = createLimitCounter((m) => post(m));

  const post = (message) => {
    if (frozen) return;
    postText(stringify(message));
  };
  const violation = (detail) => {
    if (violations >= maxViolations) return;
    violations++;
    post({ type: "violation", detail: String(detail).slice(0, 500) });
  };

  const baseStyle = invoke(doc, "createElement", "style");
  baseStyle.textContent = "html{height:auto}";
  const themeStyle = invoke(doc, "createElement", "style");
  const applyRoot = () => {
    themeStyle.textContent = rootRule(theme.decl.concat(inset.decl));
  };
  applyRoot();

  const coalescer = createCoalescer((ev, trusted) => post({ type: "event", ev, trusted }));
  let coalesceScheduled = false;
  const onEvent = (e) => {
    if (frozen) return;
    const pathIds = [];
    for (const n of typeof e.composedPath === "function" ? e.composedPath() : [e.target]) {
      const id = tree.idOf(n);
      if (id !== undefined) pathIds.push(id);
    }
    if (prevents(preventKeys, e.type, pathIds)) e.preventDefault();
    if (!listening.has(e.type)) return;
    if (coalescer.push(eventRecord(e, tree.idOf), !!e.isTrusted) && !coalesceScheduled) {
      coalesceScheduled = true;
      raf(() => {
        coalesceScheduled = false;
        coalescer.flush();
      });
    }
  };

  // No navigation is ever attempted: links and forms are the widget's to handle.
  const stopNavigation = (e) => {
    if (e.type === "submit") {
      e.preventDefault();
      return;
    }
    const a = e.target && prop(e.target, "closest") ? invoke(e.target, "closest", "a") : null;
    if (a) e.preventDefault();
  };

  const onPress = (e) => {
    if (!e.isTrusted || frozen) return;
    if (activationTypes.has(e.type)) post({ type: "gesture", x: false, y: false, hold: false });
    else post({ type: "release" });
  };

  function listen(types) {
    if (!Array.isArray(types)) return violation("listen: not a list");
    const wanted = new Set();
    const wantedResize = new Set();
    for (const t of types) {
      if (typeof t !== "string") continue;
      if (t.startsWith("resize:")) wantedResize.add(Number(t.slice(7)));
      else if (allowedTypes.has(t)) wanted.add(t);
    }
    for (const t of [...listening.keys()]) {
      if (!wanted.has(t)) {
        invoke(doc, "removeEventListener", t, onEvent, true);
        listening.delete(t);
      }
    }
    for (const t of wanted) {
      if (!listening.has(t)) {
        invoke(doc, "addEventListener", t, onEvent, { capture: true, passive: false });
        listening.set(t, true);
      }
    }
    observeResizes(wantedResize);
  }

  function observeResizes(wanted) {
    if (!win.ResizeObserver) return;
    if (!resizeObserver) {
      resizeObserver = new win.ResizeObserver((entries) => {
        for (const entry of entries) {
          const id = tree.idOf(entry.target);
          if (id === undefined) continue;
          const r = entry.contentRect;
          pendingResize.set(id, { id, width: r.width, height: r.height, x: r.x, y: r.y });
        }
        raf(() => {
          if (!pendingResize.size) return;
          const out = [...pendingResize.values()];
          pendingResize = new Map();
          post({ type: "resize", entries: out });
        });
      });
    }
    for (const [id, node] of [...resizeTargets]) {
      if (!wanted.has(id)) {
        resizeObserver.unobserve(node);
        resizeTargets.delete(id);
      }
    }
    for (const id of wanted) {
      const node = tree.nodeOf(id);
      if (node && prop(node, "nodeType") === 1 && !resizeTargets.has(id)) {
        resizeObserver.observe(node);
        resizeTargets.set(id, node);
      }
    }
  }

  function measure() {
    const body = prop(doc, "body");
    let bottom = 0;
    let painted = false;
    if (body) {
      const r = invoke(body, "getBoundingClientRect");
      const cs = win.getComputedStyle(body);
      bottom = Math.ceil(r.bottom + (parseFloat(cs.marginBottom) || 0));
      painted = r.width > 0 && r.height > 0;
    }
    return { height: bottom, innerWidth: win.innerWidth, innerHeight: win.innerHeight, dpr: win.devicePixelRatio || 1, painted };
  }

  function scheduleAfterBatch() {
    if (sizeScheduled) return;
    sizeScheduled = true;
    raf(() => {
      sizeScheduled = false;
      if (frozen) return;
      const size = measure();
      const text = stringify(size);
      if (text !== lastSize) {
        lastSize = text;
        post(Object.assign({ type: "size" }, size));
      }
      if (policy === "strict") {
        const styles = [];
        const body = prop(doc, "body");
        for (const el of body ? invoke(body, "querySelectorAll", "*") : [])
          if (makesCompositorBox(el)) styles.push(win.getComputedStyle(el));
        limits.check(styles);
      }
    });
  }

  function freeze(reason) {
    const overlay = invoke(doc, "createElement", "div");
    overlay.setAttribute(
      "style",
      "position:fixed;inset:0;display:flex;align-items:center;justify-content:center;pointer-events:none;" +
        "background:rgba(128,128,128,.6);font:13px system-ui,sans-serif;color:#fff;z-index:2147483647",
    );
    overlay.textContent = typeof reason === "string" ? reason : "";
    invoke(prop(doc, "documentElement"), "appendChild", overlay);
    frozen = true;
    for (const t of listening.keys()) invoke(doc, "removeEventListener", t, onEvent, true);
    listening.clear();
  }

  // A widget that boots again on a new engine starts from an empty document.
  function reset() {
    listen([]);
    preventKeys = new Set();
    pendingResize = new Map();
    tree.clear();
    lastSize = "";
    scheduleAfterBatch();
  }

  function handle(m) {
    switch (m.type) {
      case "ops": {
        const problems = tree.apply(m.ops, { runCanvas: (el, cmds, state, nodeOf) => runCanvas(el, cmds, state, nodeOf, (d) => (d === undefined ? new Path() : new Path(d))) });
        for (const p of problems) violation(p);
        scheduleAfterBatch();
        return;
      }
      case "theme":
        theme = { decl: themeDeclarations(m.theme) };
        applyRoot();
        return;
      case "safeArea":
        inset = { decl: safeAreaDeclarations(m.inset) };
        applyRoot();
        return;
      case "policy":
        policy = m.policy === "strict" ? "strict" : "compat";
        return;
      case "listen":
        return listen(m.types);
      case "preventDefault":
        preventKeys = new Set(Array.isArray(m.keys) ? m.keys.filter((k) => typeof k === "string") : []);
        return;
      case "requestFrame":
        raf((time) => post({ type: "frame", time }));
        return;
      case "query": {
        const answer = () => post({ type: "result", qid: m.qid, result: answerQuery(win, doc, tree, m.query) });
        if (m.qid === -1) raf(answer);
        else answer();
        return;
      }
      case "anim":
        return;
      case "frozen":
        return freeze(m.reason);
      case "reset":
        return reset();
      default:
        violation("unknown message type");
    }
  }

  return {
    receive(json) {
      if (frozen) return;
      try {
        const m = parse(json);
        if (!m || typeof m !== "object" || typeof m.type !== "string") return violation("message without a type");
        handle(m);
      } catch (e) {
        violation("receive: " + (e && e.message ? e.message : "error"));
      }
    },
    start() {
      const head = prop(doc, "head");
      invoke(head, "appendChild", baseStyle);
      invoke(head, "appendChild", themeStyle);
      invoke(doc, "addEventListener", "click", stopNavigation, true);
      invoke(doc, "addEventListener", "submit", stopNavigation, true);
      for (const t of ["pointerdown", "pointerup", "pointercancel"]) invoke(doc, "addEventListener", t, onPress, true);
      invoke(doc, "addEventListener", "securitypolicyviolation", (e) =>
        violation("blocked " + e.violatedDirective + " " + String(e.blockedURI).slice(0, 120)));
      if (win.matchMedia) {
        const mq = win.matchMedia("(prefers-color-scheme: dark)");
        const changed = () => post({ type: "media" });
        if (mq.addEventListener) mq.addEventListener("change", changed);
      }
      const ready = () => {
        if (readyPosted) return;
        readyPosted = true;
        post({ type: "ready" });
      };
      if (prop(doc, "readyState") === "loading") invoke(doc, "addEventListener", "DOMContentLoaded", ready);
      else ready();
    },
    get frozen() {
      return frozen;
    },
    tree,
  };
}
