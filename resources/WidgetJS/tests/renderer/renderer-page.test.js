import assert from "node:assert/strict";
import { test } from "node:test";
import { runCanvas } from "../../renderer/canvas.js";
import { createCoalescer, prevents } from "../../renderer/events.js";
import { createLimitCounter, makesCompositorBox } from "../../renderer/limits.js";
import { createPage, maxViolations } from "../../renderer/page.js";
import { safeAreaDeclarations, themeDeclarations } from "../../renderer/theme.js";
import { makeDocument, makeWindow } from "./fakedom.js";

function makePage() {
  const doc = makeDocument();
  const win = makeWindow();
  const posted = [];
  const page = createPage(win, doc, (text) => posted.push(JSON.parse(text)));
  page.start();
  const send = (m) => page.receive(JSON.stringify(m));
  return { doc, win, posted, page, send, types: () => posted.map((m) => m.type) };
}

const counterOps = [
  { op: "el", id: 2, tag: "html", adopt: "html", attrs: [] },
  { op: "el", id: 4, tag: "body", adopt: "body", attrs: [["class", "w"]] },
  { op: "el", id: 5, tag: "span", attrs: [["id", "n"]] },
  { op: "text", id: 6, data: "0" },
  { op: "ins", parent: 5, id: 6, before: null },
  { op: "ins", parent: 4, id: 5, before: null },
  { op: "el", id: 7, tag: "button", attrs: { type: "button" } },
  { op: "ins", parent: 4, id: 7, before: 5 },
];

test("ready once, then ops build the widget's document under the adopted body", () => {
  const t = makePage();
  assert.deepEqual(t.types(), ["ready"]);
  t.send({ type: "ops", ops: counterOps });
  assert.equal(t.doc.body.show(), 'body(class=w)[button(type=button) span(id=n)["0"]]');
  t.send({ type: "ops", ops: [{ op: "data", id: 6, data: "1" }, { op: "style", id: 5, name: "color", value: "red", important: true }, { op: "attr", id: 7, name: "title", value: "t" }] });
  assert.equal(t.doc.body.show(), 'body(class=w)[button(type=button,title=t) span(id=n){color:red !important}["1"]]');
  t.send({ type: "ops", ops: [{ op: "style", id: 5, name: "color", value: "" }, { op: "rattr", id: 7, name: "title" }] });
  assert.equal(t.doc.body.show(), 'body(class=w)[button(type=button) span(id=n)["1"]]');
  assert.deepEqual(t.types(), ["ready"]);
});

test("limbo holds nodes outside the document; removal forgets the whole subtree", () => {
  const t = makePage();
  t.send({ type: "ops", ops: counterOps });
  t.send({ type: "ops", ops: [{ op: "ins", parent: 0, id: 5, before: null }] });
  assert.equal(t.doc.body.show(), "body(class=w)[button(type=button)]");
  assert.equal(t.page.tree.nodeOf(0).show(), 'div[span(id=n)["0"]]');
  assert.equal(t.page.tree.nodeOf(0).parentNode, null);
  t.send({ type: "ops", ops: [{ op: "rm", id: 5 }] });
  assert.equal(t.page.tree.nodeOf(5), undefined);
  assert.equal(t.page.tree.nodeOf(6), undefined);
  t.send({ type: "ops", ops: [{ op: "data", id: 6, data: "x" }] });
  assert.equal(t.posted.at(-1).type, "violation");
  assert.match(t.posted.at(-1).detail, /unknown node 6/);
});

test("refused ops are violations and do not stop the rest of the batch", () => {
  const cases = [
    [{ op: "el", id: 5, tag: "p", attrs: [] }, /duplicate id 5/],
    [{ op: "ins", parent: 7, id: 6, before: 5 }, /before is not a child/],
    [{ op: "css", id: 5, text: "a{}" }, /not a style element/],
    [{ op: "call", id: 7, method: "remove", args: [] }, /method remove/],
    [{ op: "jump" }, /jump: unknown op/],
    [{ op: "canvas", id: 5, cmds: [] }, /not a canvas/],
  ];
  for (const [bad, detail] of cases) {
    const t = makePage();
    t.send({ type: "ops", ops: counterOps });
    t.send({ type: "ops", ops: [bad, { op: "data", id: 6, data: "after" }] });
    assert.deepEqual(t.types(), ["ready", "violation"], JSON.stringify(bad));
    assert.match(t.posted[1].detail, detail);
    assert.match(t.doc.body.show(), /"after"/);
  }
});

test("a reset empties the widget's document and listeners, and the same ops build it again", () => {
  const t = makePage();
  t.doc.documentElement.setAttribute("lang", "en");
  const extra = [
    { op: "attr", id: 2, name: "dir", value: "rtl" },
    { op: "el", id: 8, tag: "p", attrs: [] },
    { op: "ins", parent: 0, id: 8, before: null },
  ];
  t.send({ type: "ops", ops: counterOps.concat(extra) });
  t.send({ type: "listen", types: ["click"] });
  const clicks = () => t.doc.listeners.filter((l) => l.type === "click").length;
  assert.equal(clicks(), 2);
  t.send({ type: "reset" });
  assert.equal(t.doc.body.show(), "body");
  assert.equal(t.doc.documentElement.getAttribute("dir"), null);
  assert.equal(t.doc.documentElement.getAttribute("lang"), "en");
  // The page's own style elements stay in the head; html keeps head and body.
  assert.equal(t.doc.head.childNodes.length, 2);
  assert.equal(t.doc.documentElement.childNodes.length, 2);
  assert.equal(t.page.tree.nodeOf(0).childNodes.length, 0);
  assert.equal(t.page.tree.size(), 1);
  assert.equal(clicks(), 1);
  t.send({ type: "ops", ops: counterOps });
  assert.equal(t.doc.body.show(), 'body(class=w)[button(type=button) span(id=n)["0"]]');
  assert.deepEqual(t.types().filter((type) => type === "violation"), []);
});

test("messages that are not JSON objects with a type are violations, at most a bounded number", () => {
  const t = makePage();
  for (const text of ["{", "null", "[]", '{"type":3}', '{"type":"nope"}']) t.page.receive(text);
  assert.equal(t.posted.filter((m) => m.type === "violation").length, 5);
  for (let i = 0; i < 100; i++) t.page.receive("garbage");
  assert.equal(t.posted.filter((m) => m.type === "violation").length, maxViolations);
});

test("a frozen page shows the label and posts nothing more", () => {
  const t = makePage();
  t.send({ type: "ops", ops: counterOps });
  t.send({ type: "frozen", reason: "Stopped", fatal: true });
  assert.match(t.doc.documentElement.show(), /div\(style=[^)]*pointer-events:none[^)]*\)/);
  const before = t.posted.length;
  t.send({ type: "query", qid: 3, query: { q: "focus" } });
  t.page.receive("garbage");
  t.win.frame();
  assert.equal(t.posted.length, before);
});

test("size after a batch, once per change; the viewport probe answers after a frame", () => {
  const t = makePage();
  t.send({ type: "ops", ops: counterOps });
  t.send({ type: "query", qid: -1, query: { q: "viewport" } });
  assert.deepEqual(t.types(), ["ready"]);
  t.win.frame();
  assert.deepEqual(t.posted.slice(1), [
    { type: "size", height: 48, innerWidth: 360, innerHeight: 300, dpr: 2, painted: true },
    { type: "result", qid: -1, result: { innerWidth: 360, innerHeight: 300, dpr: 2, height: 40 } },
  ]);
  t.send({ type: "ops", ops: [{ op: "data", id: 6, data: "2" }] });
  t.win.frame();
  assert.equal(t.posted.length, 3);
  t.send({ type: "requestFrame" });
  t.win.frame(99);
  assert.deepEqual(t.posted.at(-1), { type: "frame", time: 99 });
});

test("listened events go out with their nearest widget id; moves coalesce per frame", () => {
  const t = makePage();
  t.send({ type: "ops", ops: counterOps });
  t.send({ type: "listen", types: ["click", "pointermove", "bogus"] });
  assert.equal(t.doc.listeners.some((l) => l.type === "bogus"), false);
  const span = t.page.tree.nodeOf(5);
  const inner = t.doc.createElement("b");
  const ev = (type, extra = {}) => ({ type, isTrusted: true, composedPath: () => [inner, span, t.doc.body], preventDefault() { this.prevented = true; }, target: inner, timeStamp: 1, ...extra });
  t.doc.dispatch(ev("pointermove", { clientX: 1, clientY: 1, pointerType: "mouse", pointerId: 1 }));
  t.doc.dispatch(ev("pointermove", { clientX: 5, clientY: 6, pointerType: "mouse", pointerId: 1 }));
  t.doc.dispatch(ev("click", { detail: 1, clientX: 5, clientY: 6 }));
  const events = t.posted.filter((m) => m.type === "event");
  assert.deepEqual(events.map((m) => [m.ev.type, m.ev.target, m.ev.x]), [["pointermove", 5, 5], ["click", 5, 5]]);
  assert.equal(events[1].ev.detail, 1);
  assert.equal(events[1].trusted, true);
  t.send({ type: "listen", types: [] });
  t.doc.dispatch(ev("click", { detail: 1 }));
  assert.equal(t.posted.filter((m) => m.type === "event").length, 2);
});

test("coalescing keeps the latest of a type and target, sums wheel deltas and keeps order with other events", () => {
  const sent = [];
  const c = createCoalescer((r) => sent.push(r));
  c.push({ type: "wheel", target: 2, deltaX: 1, deltaY: 2 }, true);
  c.push({ type: "pointermove", target: 2, x: 1 }, true);
  c.push({ type: "wheel", target: 2, deltaX: 3, deltaY: 4 }, true);
  c.push({ type: "pointermove", target: 3, x: 9 }, true);
  assert.equal(sent.length, 0);
  c.push({ type: "click", target: 2 }, true);
  assert.deepEqual(sent, [
    { type: "pointermove", target: 2, x: 1 },
    { type: "wheel", target: 2, deltaX: 4, deltaY: 6 },
    { type: "pointermove", target: 3, x: 9 },
    { type: "click", target: 2 },
  ]);
});

test("preventDefault keys match the type with a star or an id on the path", () => {
  const keys = new Set(["wheel:*", "click:5"]);
  const cases = [
    ["wheel", [], true],
    ["click", [6, 5, 4], true],
    ["click", [6, 4], false],
    ["keydown", [5], false],
  ];
  for (const [type, path, want] of cases) assert.equal(prevents(keys, type, path), want, `${type} ${path}`);
});

test("theme and safe-area variables; values cannot break out of the rule", () => {
  assert.deepEqual(themeDeclarations({ colorScheme: "dark", params: { bg_color: "#000000", "x;}body{": "red;}" }, button: { radius: 8, pressedOpacity: 0.5, font: "a{b}" } }), [
    ["color-scheme", "dark"],
    ["--bw-theme-bg-color", "#000000"],
    ["--bw-theme-xbody", "red"],
    ["--bw-button-radius", "8px"],
    ["--bw-button-pressedOpacity", "0.5"],
    ["--bw-button-font", "ab"],
  ]);
  assert.deepEqual(safeAreaDeclarations({ top: 10, cornerRight: "x" }).map(([k, v]) => k + "=" + v), [
    "--bw-safe-area-top=10px", "--bw-safe-area-right=0px", "--bw-safe-area-bottom=0px",
    "--bw-safe-area-left=0px", "--bw-safe-area-corner-left=0px", "--bw-safe-area-corner-right=0px",
  ]);
});

test("paint limits are reported once each, when a count first exceeds its maximum", () => {
  const posted = [];
  const counter = createLimitCounter((m) => posted.push(m));
  const heavy = { boxShadow: "0 0 1px red", filter: "none", opacity: "1" };
  const plain = { boxShadow: "none", filter: "none", opacity: "1" };
  const faded = { boxShadow: "none", filter: "none", opacity: "0.5" };
  const glass = { ...plain, backdropFilter: "blur(2px)" };
  counter.check([...Array(16).fill(heavy), plain, glass, glass]);
  assert.deepEqual(posted, []);
  counter.check([...Array(16).fill(heavy), faded, glass, glass, glass]);
  assert.deepEqual(posted, [{ type: "limit", code: "paint-limit", count: 17 }, { type: "limit", code: "backdrop-limit", count: 3 }]);
  counter.check([...Array(30).fill(heavy)]);
  assert.equal(posted.length, 2);
});

test("paint limits count the boxes a compositor paints: HTML elements and whole SVG drawings", () => {
  const html = "http://www.w3.org/1999/xhtml";
  const svg = "http://www.w3.org/2000/svg";
  const body = { namespaceURI: html, parentElement: null };
  const drawing = { namespaceURI: svg, parentElement: body };
  const tick = { namespaceURI: svg, parentElement: drawing };
  const div = { namespaceURI: html, parentElement: body };
  const detached = { namespaceURI: svg, parentElement: null };
  assert.deepEqual([body, drawing, tick, div, detached].map(makesCompositorBox), [true, true, false, true, true]);
});

test("canvas commands outside the vocabulary are refused, the rest drawn", () => {
  const calls = [];
  const base = { createLinearGradient: (...a) => ({ stops: [], a, addColorStop(o, c) { this.stops.push([o, c]); } }) };
  const ctx = new Proxy(base, { get: (o, k) => (k in o ? o[k] : (...a) => calls.push([k, ...a])), set: (o, k, v) => (calls.push(["=" + k, v]), true) });
  const canvas = { localName: "canvas", getContext: () => ctx };
  const state = { gradients: new Map(), paths: new Map() };
  const img = { localName: "img" };
  const div = { localName: "div" };
  const nodes = new Map([[8, img], [9, div]]);
  const refused = runCanvas(canvas, [
    ["r", 100, 50],
    ["s", "fillStyle", "#f00"],
    ["g", 1, "linear", 0, 0, 10, 0],
    ["gs", 1, 0, "red"],
    ["s", "fillStyle", { g: 1 }],
    ["c", "fillRect", 0, 0, 10, 10],
    ["c", "drawImage", { n: 8 }, 0, 0],
    ["c", "drawImage", { n: 9 }, 0, 0],
    ["c", "getImageData", 0, 0, 1, 1],
    ["s", "canvas", 1],
    ["r", 20000, 1],
    ["pc", 7, "lineTo", 1, 1],
    "junk",
  ], state, (id) => nodes.get(id), () => ({}));
  assert.equal(refused, 6);
  assert.equal(canvas.width, 100);
  assert.deepEqual(calls.map((c) => c[0]), ["=fillStyle", "=fillStyle", "fillRect", "drawImage"]);
  assert.deepEqual(state.gradients.get(1).stops, [[0, "red"]]);
});
