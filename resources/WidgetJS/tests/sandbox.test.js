import assert from "node:assert/strict";
import { test } from "node:test";
import { makeSandbox } from "./support.js";

const counter = '<span id="n">0</span><button id="b">+1</button><script>let n=0;</script>';

test("the counter widget's ops name every node by id, in document order", () => {
  const t = makeSandbox(counter);
  const ops = JSON.parse(t.sent("ops")[0]);
  const created = ops.filter((o) => o.op !== "ins").map((o) => `${o.id}:${o.tag ?? o.data}`);
  assert.deepEqual(created, ["2:html", "3:head", "4:body", "5:span", "6:0", "7:button", "8:+1", "9:script", "10:let n=0;"]);
  assert.deepEqual(ops.at(-1), { op: "ins", id: 2, parent: 1, before: null });
  assert.equal(t.dispatch("nextScript"), '{"id":9,"code":"let n=0;"}');
  assert.equal(t.g.document.currentScript.id, "");
  t.dispatch("scriptDone", "[9,true]");
  assert.equal(t.g.document.currentScript, null);
  assert.equal(t.dispatch("nextScript"), "");
});

test("tree edits mirror the connected tree only", () => {
  const t = makeSandbox('<div id="a"><i>x</i></div>');
  const { document } = t.g;
  t.takeOps();
  const a = document.getElementById("a");
  const p = document.createElement("p");
  p.setAttribute("title", "t");
  p.textContent = "hello";
  assert.deepEqual(t.takeOps(), [], "nothing is sent for a detached node");
  a.insertBefore(p, a.firstChild);
  p.style.color = "red";
  p.className = "c";
  a.firstChild.remove();
  a.appendChild(p);
  t.tick();
  assert.deepEqual(t.takeOps(), [
    { op: "el", id: 8, tag: "p", attrs: { title: "t" } },
    { op: "text", id: 9, data: "hello" },
    { op: "ins", id: 9, parent: 8, before: null },
    { op: "ins", id: 8, parent: 5, before: 6 },
    { op: "style", id: 8, name: "color", value: "red" },
    { op: "attr", id: 8, name: "class", value: "c" },
    { op: "rm", id: 8 },
    { op: "el", id: 8, tag: "p", attrs: { title: "t", style: "color: red;", class: "c" } },
    { op: "text", id: 9, data: "hello" },
    { op: "ins", id: 9, parent: 8, before: null },
    { op: "ins", id: 8, parent: 5, before: null },
  ]);
  a.innerHTML = "<b>1</b><script>never()</script>";
  t.tick();
  assert.equal(t.dispatch("nextScript"), "");
  assert.equal(a.outerHTML, '<div id="a"><b>1</b><script>never()</script></div>');
});

test("events capture, bubble, stop and prevent, and the page learns what to send", () => {
  const t = makeSandbox('<div id="d"><button id="b">x</button></div><input id="i">');
  const { document } = t.g;
  const seen = [];
  const d = document.getElementById("d");
  const b = document.getElementById("b");
  t.g.addEventListener("click", () => seen.push("window"));
  d.addEventListener("click", () => seen.push("capture d"), true);
  d.addEventListener("click", (e) => seen.push("bubble d " + e.eventPhase));
  b.addEventListener("click", (e) => {
    seen.push("target " + e.isTrusted + " " + e.detail);
    e.preventDefault();
  });
  b.addEventListener("click", () => { throw new TypeError("bad"); }, { once: true });
  b.addEventListener("click", () => seen.push("after throw"));
  t.calls.length = 0;
  t.dispatch("event", JSON.stringify({ type: "click", target: 6, detail: 1 }));
  t.dispatch("event", JSON.stringify({ type: "click", target: 6, detail: 2 }));
  assert.deepEqual(seen, [
    "capture d", "target true 1", "after throw", "bubble d 3", "window",
    "capture d", "target true 2", "after throw", "bubble d 3", "window",
  ]);
  const errors = t.sent("log");
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^error:Uncaught TypeError: bad\n/);
  t.tick();
  assert.deepEqual(JSON.parse(t.sent("listen").at(-1)), ["change", "click", "input"]);
  assert.deepEqual(JSON.parse(t.sent("pd").at(-1)), ["click:6", "submit:*"]);
  // Form state arrives with the event and is read by listeners.
  const input = document.getElementById("i");
  let value;
  input.oninput = (e) => (value = e.target.value);
  t.dispatch("event", JSON.stringify({ type: "input", target: 8, value: "typed" }));
  assert.equal(value, "typed");
});

test("a select reads as its selected option's value, an option as its value attribute or its text", () => {
  const cases = [
    // The select's attributes, its options, its value.
    ["", "<option>a</option><option selected>b</option><option>c</option>", "b"],
    ["", "<option selected>a</option><option selected>b</option>", "b"],
    ["", '<option value="1">a</option><option>b</option>', "1"],
    ["", '<option value="">a</option><option>b</option>', ""],
    ["", "<option>\n  two \t words </option>", "two words"],
    ["", '<option disabled>a</option><optgroup disabled><option>b</option></optgroup><optgroup><option value="c1">c</option></optgroup>', "c1"],
    ["", "<option disabled>a</option>", ""],
    ["", "", ""],
    ["multiple", "<option>a</option><option selected>b</option><option selected>c</option>", "b"],
    ["multiple", "<option>a</option>", ""],
    ['size="2"', "<option>a</option>", ""],
    ['size="1"', "<option>a</option>", "a"],
  ];
  const t = makeSandbox(cases.map(([attrs, options], i) => `<select id="s${i}" ${attrs}>${options}</select>`).join(""));
  cases.forEach(([attrs, options, want], i) => assert.equal(t.g.document.getElementById("s" + i).value, want, attrs + " " + options));
  const option = t.g.document.querySelector("option");
  option.value = "set";
  assert.equal(option.value, "set");
  assert.equal(t.g.document.getElementById("s0").value, "b");
  assert.equal(t.g.document.createElement("div").value, undefined);
});

test("a select is set by value or by the page's choice, keeps its option as others come and go, and the page follows", () => {
  const t = makeSandbox('<select id="s"><option selected>a</option><option value="b1">b</option><option>c</option></select>');
  const { document } = t.g;
  const s = document.getElementById("s");
  const [a, , c] = s.children;
  let seen;
  s.onchange = () => (seen = s.value);
  t.takeOps();
  s.value = "b1";
  assert.equal(s.value, "b1");
  s.insertBefore(document.createElement("option"), a);
  assert.equal(s.value, "b1", "an option put in front does not move the selection");
  s.value = "none of them";
  assert.equal(s.value, "");
  // The page names the user's choice by index, counted over its options, which are the widget's.
  t.dispatch("event", JSON.stringify({ type: "change", target: 5, value: "c", selectedIndex: 3 }));
  assert.equal(seen, "c");
  c.remove();
  assert.equal(s.value, "a", "with its chosen option gone, the select shows its marked one");
  t.dispatch("event", JSON.stringify({ type: "change", target: 5, value: "b1", selectedIndex: 2 }));
  assert.equal(seen, "b1");
  // Taken out and put back, the select is made anew in the page with the widget's choice.
  s.remove();
  document.body.appendChild(s);
  t.tick();
  assert.deepEqual(t.takeOps().filter((o) => o.op === "prop"), [
    { op: "prop", id: 5, name: "value", value: "b1" },
    { op: "prop", id: 5, name: "value", value: "none of them" },
    { op: "prop", id: 5, name: "selectedIndex", value: 2 },
  ]);
});

test("timers, frames and the timer limit", () => {
  const t = makeSandbox("", { maxTimers: 2 });
  const fired = [];
  const a = t.g.setTimeout((x) => fired.push("a" + x), 10, 1);
  const b = t.g.setInterval(() => fired.push("b"), 0);
  const c = t.g.setTimeout(() => fired.push("c"), 0);
  assert.deepEqual([a, b, c], [1, 2, 3]);
  assert.deepEqual(t.sent("timer"), ["[1,10]", "[2,4]"]);
  assert.match(t.sent("log")[0], /^warn:/);
  t.dispatch("timer", "1");
  t.dispatch("timer", "2");
  t.dispatch("timer", "1");
  t.g.clearInterval(b);
  t.dispatch("timer", "2");
  assert.deepEqual(fired, ["a1", "b"]);
  assert.deepEqual(t.sent("clearTimer"), ["2"]);
  t.g.requestAnimationFrame((time) => fired.push("frame " + typeof time));
  const cancelled = t.g.requestAnimationFrame(() => fired.push("cancelled"));
  t.g.cancelAnimationFrame(cancelled);
  assert.equal(t.sent("raf").length, 1);
  t.dispatch("frame", "16.6");
  assert.deepEqual(fired.slice(2), ["frame number"]);
});

test("storage commits changed areas and refuses more than the quota", () => {
  const t = makeSandbox("", { storage: { local: { a: "1" }, session: {} } });
  const { localStorage, sessionStorage } = t.g;
  assert.equal(localStorage.getItem("a"), "1");
  localStorage.setItem("b", "\ud800");
  assert.throws(() => sessionStorage.setItem("k", "x".repeat(4096)), { name: "QuotaExceededError" });
  t.tick();
  assert.deepEqual(t.sent("storage"), ['{"local":{"a":"1","b":"\ufffd"}}']);
  t.tick();
  assert.equal(t.sent("storage").length, 1, "an unchanged area is not sent again");
});

test("requests settle from bridge answers, with code and reason on failure", async () => {
  const t = makeSandbox("", { canQuery: true });
  const ok = t.g.widget.request("ping");
  const bad = t.g.widget.request("pong", { wallet: true });
  assert.deepEqual(t.sent("bridge"), ['["request",[1,"ping"]]', '["request",[2,"pong",{"wallet":true}]]']);
  t.dispatch("bridge", JSON.stringify({ type: "answer", id: 2, error: "NOT_ALLOWED", reason: "no-wallet" }));
  t.dispatch("bridge", JSON.stringify({ type: "answer", id: 1, result: "pong!" }));
  t.dispatch("bridge", JSON.stringify({ type: "answer", id: 1, result: "twice" }));
  assert.equal(await ok, "pong!");
  await assert.rejects(bad, (e) => e.code === "NOT_ALLOWED" && e.reason === "no-wallet");
  let data;
  t.g.widget.addEventListener("data", (d) => (data = d));
  t.dispatch("bridge", JSON.stringify({ type: "data", chatData: "c", publicData: null }));
  assert.deepEqual(data, { chatData: "c", publicData: null });
});

test("texts sent to the host are well-formed", () => {
  const t = makeSandbox("");
  t.g.console.log("a\ud800b", { k: "\udc00" });
  const div = t.g.document.createElement("div");
  div.textContent = "x\udfff";
  t.g.document.body.appendChild(div);
  t.tick();
  assert.equal(t.sent("log")[0], 'log:a\ufffdb {k: "\\udc00"}');
  assert.match(t.sent("ops").at(-1), /"data":"x\ufffd"/);
  // Canvas text, attributes, styles, storage and binary ops alike: repaired, and reported once.
  const canvas = t.g.document.createElement("canvas");
  t.g.document.body.appendChild(canvas);
  const ctx = canvas.getContext("2d");
  ctx.fillText("\ud83d!", 1, 2);
  ctx.font = "10px '\ude00'";
  div.title = "\ud800";
  div.style.setProperty("--mark", '"\udbff"');
  t.g.localStorage.setItem("k\ud800", "v");
  t.tick();
  const illFormed = (v) => (typeof v === "string" ? !v.isWellFormed() : v && typeof v === "object" && Object.values(v).some(illFormed));
  assert.equal(t.calls.some(illFormed), false);
  assert.equal(t.calls.some((c) => c[0] === "canvas" || (c[0] === "ops" && c[1].includes("\ufffd!"))), true, "the canvas text went out");
  assert.deepEqual(t.sent("diag"), ["invalid-utf16:the widget's text held lone surrogates; they were replaced with U+FFFD"]);
  const clean = makeSandbox("<p>\u{1F600}</p>");
  clean.g.document.querySelector("p").title = "\u{1F600}";
  clean.tick();
  assert.deepEqual(clean.sent("diag"), [], "a well-formed pair is no lone surrogate");
});

test("selectors", () => {
  const t = makeSandbox('<ul id="l"><li class="a b">1</li><li data-x="yz">2</li><li>3</li></ul><p><span>s</span></p>');
  const { document } = t.g;
  const text = (sel) => document.querySelectorAll(sel).map((e) => e.textContent).join(",");
  const cases = [
    ["li", "1,2,3"], ["#l > .a", "1"], [".a.b", "1"], ["[data-x^=y]", "2"], ["[data-x='yz']", "2"],
    ["li:first-child", "1"], ["li:last-child", "3"], ["li:not(.a)", "2,3"], [".a + li", "2"], [".a ~ li", "2,3"],
    ["ul li, p span", "1,2,3,s"], ["body span", "s"], ["ul > span", ""], ["*", ""],
  ];
  for (const [sel, want] of cases.slice(0, -1)) assert.equal(text(sel), want, sel);
  assert.equal(document.querySelectorAll("*").length, 9);
  assert.equal(document.querySelector("li[data-x]").closest("#l").id, "l");
  for (const bad of ["", "a,", "[x", "li:hover", ">"]) assert.throws(() => document.querySelector(bad), SyntaxError, bad);
});

test("Intl asks the host with the boot locale; utilities round-trip", () => {
  const t = makeSandbox("", { locale: "de-DE" });
  const requests = [];
  const original = t.calls;
  assert.equal(typeof new t.g.Intl.NumberFormat(undefined, { style: "percent", bad: {} }).format(0.5), "string");
  new t.g.Intl.DateTimeFormat("fr", {}).format(0);
  for (const [kind, arg] of original) if (kind === "intl") requests.push(JSON.parse(arg));
  assert.deepEqual(requests, [
    { kind: "number", locale: "de-DE", opts: { style: "percent" }, value: 0.5 },
    { kind: "date", locale: "fr", opts: { year: "numeric", month: "numeric", day: "numeric" }, value: 0 },
  ]);
  const { atob, btoa, TextEncoder, TextDecoder, structuredClone } = t.g;
  for (const s of ["", "a", "ab", "abc", "\u00ff\u0000x"]) assert.equal(atob(btoa(s)), s);
  assert.equal(btoa("hello"), "aGVsbG8=");
  assert.throws(() => atob("a"), { name: "InvalidCharacterError" });
  assert.deepEqual([...new TextEncoder().encode("é\ud800")], [0xc3, 0xa9, 0xef, 0xbf, 0xbd]);
  assert.equal(new TextDecoder().decode(new Uint8Array([0xf0, 0x9f, 0x98, 0x80, 0xc3, 0x41, 0xed, 0xa0, 0x80])), "\u{1F600}\ufffdA\ufffd\ufffd\ufffd");
  const cyclic = { d: new Date(5), m: new Map([[1, [2]]]) };
  cyclic.self = cyclic;
  const copy = structuredClone(cyclic);
  assert.ok(copy !== cyclic && copy.self === copy && copy.d.getTime() === 5 && copy.m.get(1)[0] === 2);
  assert.throws(() => structuredClone({ f() {} }), { name: "DataCloneError" });
});

test("canvas drawing is recorded inline, or as staged canvas words when the engine takes them", () => {
  const draw = (t) => {
    const c = t.g.document.createElement("canvas");
    c.width = 20;
    t.g.document.body.appendChild(c);
    const ctx = c.getContext("2d");
    const g = ctx.createLinearGradient(0, 0, 1, 1);
    g.addColorStop(0, "red");
    ctx.fillStyle = g;
    const p = new t.g.Path2D();
    p.rect(0, 0, 2, 2);
    ctx.fill(p);
    ctx.fillText("hi", 1, NaN);
    t.calls.length = 0;
    t.tick();
  };
  const inline = makeSandbox("");
  draw(inline);
  assert.deepEqual(JSON.parse(inline.sent("ops")[1]), [{ op: "canvas", id: 5, cmds: [
    ["r", 20, 150], ["g", 1, "linear", 0, 0, 1, 1], ["gs", 1, 0, "red"], ["s", "fillStyle", { g: 1 }],
    ["pn", 1, null], ["pc", 1, "rect", 0, 0, 2, 2], ["c", "fill", { p: 1 }], ["c", "fillText", "hi", 1, null],
  ] }]);
  const staged = makeSandbox("", { features: ["canvasWords"] });
  draw(staged);
  assert.equal(staged.sent("ops")[1], '[{"op":"canvas","id":5,"bin":0}]');
  const [{ key, words, text }] = staged.sent("canvas");
  assert.equal(key, 0);
  assert.equal(text, "linearredfillStylerectfillfillTexthi");
  assert.deepEqual(words.slice(0, 8), [2, -1, 0, 2, 0, 20, 0, 150]);
  assert.deepEqual(words.slice(-8), [6, 3, 9, 4, 4, 8, 2, 7]);
});

test("binary ops when the engine takes them: words, one string, a reset first", () => {
  const t = makeSandbox('<p a="1">x</p>', { features: ["binaryOps"] });
  assert.deepEqual(t.sent("ops"), []);
  const [first] = t.sent("binary");
  assert.deepEqual(first.words, [
    0x42574f31, 10, 12,
    1, 2, 4, 0, 0, 1, 3, 4, 0, 0, 7, 2, 3, 0, 1, 4, 4, 0, 0, 1, 5, 1, 0, 1, 1, 1, 2, 6, 1,
    7, 5, 6, 0, 7, 4, 5, 0, 7, 2, 4, 0, 7, 1, 2, 0,
  ]);
  assert.equal(first.strings, "htmlheadbodypa1x");
  t.g.document.querySelector("p").firstChild.data = "\ud800";
  t.g.document.querySelector("p").focus();
  t.tick();
  const second = t.sent("binary")[1];
  assert.deepEqual(second.words.slice(0, 6), [0x42574f31, 2, 4, 6, 1, 11]);
  assert.equal(second.strings, '\ufffd{"op":"call","id":5,"method":"focus","args":[]}');
});

test("binary ops intern a name on its second use, refer to it later, and start over when full", () => {
  const t = makeSandbox("<p>x</p><p>y</p>", { features: ["binaryOps"] });
  const [first] = t.sent("binary");
  const at = (words, seq) => words.findIndex((_, k) => seq.every((w, j) => words[k + j] === w));
  const internP = at(first.words, [0, 0, 1]);
  assert.ok(internP > 0 && internP < at(first.words, [1, 7, -1, 0, 0]), "p is interned ahead of its second element");
  assert.equal(first.strings, "htmlheadbodypxpy");
  t.g.document.body.appendChild(t.g.document.createElement("p"));
  t.tick();
  assert.deepEqual(t.sent("binary")[1], { words: [0x42574f31, 2, 1, 9, -1, 0, 0, 7, 4, 9, 0], strings: "" });

  const full = makeSandbox("<div></div>", { features: ["binaryOps"] });
  const div = full.g.document.querySelector("div");
  for (let i = 0; i < 4100; i++) div.setAttribute("n" + i, "1"), div.setAttribute("n" + i, "2");
  full.tick();
  div.removeAttribute("n0");
  full.tick();
  const batches = full.sent("binary");
  const resets = batches.map((b, k) => (b.words[2] === 12 ? k : -1)).filter((k) => k >= 0);
  assert.equal(resets.length, 2);
  const internedAt = (index) => batches.findIndex((b) => at(b.words, [0, index, 5]) >= 0);
  assert.ok(internedAt(4095) >= 0 && internedAt(4095) < resets[1], "the 4096th entry fills the table");
  assert.equal(internedAt(4096), -1);
});

test("morph keeps the nodes that stand where the new HTML has their tag and runs no script", () => {
  const t = makeSandbox('<p id="a" class="x">one</p><button id="b">go</button><script>var runs = (globalThis.runs || 0) + 1;</script>');
  t.dispatch("nextScript");
  t.dispatch("scriptDone", "[9,true]");
  const { document } = t.g;
  let clicks = 0;
  document.getElementById("b").addEventListener("click", () => clicks++);
  t.tick();
  t.takeOps();
  const morphed = '<p id="a">two</p><i>new</i><button id="b" title="t">go</button><script>var runs = 5;</script><script>var more = 1;</script>';
  assert.equal(t.dispatch("morph", JSON.stringify({ html: morphed })), "1");
  t.tick();
  assert.deepEqual(t.takeOps(), [
    { op: "rattr", id: 5, name: "class" },
    { op: "data", id: 6, data: "two" },
    { op: "el", id: 11, tag: "i" },
    { op: "text", id: 12, data: "new" },
    { op: "ins", id: 12, parent: 11, before: null },
    { op: "ins", id: 11, parent: 4, before: 7 },
    { op: "attr", id: 7, name: "title", value: "t" },
    { op: "data", id: 10, data: "var runs = 5;" },
    { op: "el", id: 13, tag: "script" },
    { op: "text", id: 14, data: "var more = 1;" },
    { op: "ins", id: 14, parent: 13, before: null },
    { op: "ins", id: 13, parent: 4, before: null },
  ]);
  assert.equal(t.dispatch("nextScript"), "");
  assert.equal(document.body.innerHTML, morphed);
  t.dispatch("event", JSON.stringify({ type: "click", target: 7, detail: 1 }));
  assert.equal(clicks, 1);
  assert.equal(t.dispatch("morph", JSON.stringify({ html: "" })), "1");
  assert.equal(document.body.childNodes.length, 0);
  for (const bad of ["", "null", '{"html":1}']) assert.equal(t.dispatch("morph", bad), "");
});

test("Element.animate reports its timing to the page, pauses, finishes on time and cancels", async () => {
  const t = makeSandbox('<div id="d"></div>');
  const d = t.g.document.getElementById("d");
  const a = d.animate([{ opacity: 0 }, { opacity: 1, transform: "scale(2)", animationName: "x", offset: 1 }], { duration: 100, easing: "ease-in", fill: "forwards" });
  const finished = [];
  a.onfinish = () => finished.push("onfinish");
  a.finished.then((x) => finished.push(x === a));
  t.tick();
  const [first] = t.sent("anim").map((x) => JSON.parse(x));
  assert.equal(first.length, 1);
  const { startTime, ...rest } = first[0];
  assert.equal(typeof startTime, "number");
  assert.deepEqual(rest, {
    aid: 1, target: 5,
    keyframes: [
      { offset: 0, easing: "linear", composite: null, values: { opacity: "0" } },
      { offset: 1, easing: "linear", composite: null, values: { opacity: "1", transform: "scale(2)" } },
    ],
    timing: { duration: 100, delay: 0, endDelay: 0, iterations: 1, iterationStart: 0, direction: "normal", fill: "forwards", easing: "ease-in" },
    composite: "replace", iterationComposite: "replace", holdTime: null, playbackRate: 1,
  });
  assert.deepEqual(d.getAnimations(), [a]);
  const [timerId, delay] = JSON.parse(t.sent("timer").at(-1));
  assert.ok(delay > 0 && delay <= 100);
  t.dispatch("timer", String(timerId));
  await null;
  assert.deepEqual(finished, ["onfinish", true]);
  assert.equal(a.playState, "finished");
  assert.equal(a.currentTime, 100);

  const b = d.animate({ opacity: [0, 0.5, 1], offset: [0, 0.2, 1] }, { duration: 50, iterations: Infinity });
  b.pause();
  t.tick();
  const paused = JSON.parse(t.sent("anim").at(-1)).at(-1);
  assert.deepEqual(paused.keyframes.map((k) => [k.offset, k.values.opacity]), [[0, "0"], [0.2, "0.5"], [1, "1"]]);
  assert.equal(paused.startTime, null);
  assert.equal(typeof paused.holdTime, "number");
  assert.equal(paused.timing.iterations, null);
  let reason = null;
  b.finished.catch((e) => (reason = e.name));
  b.cancel();
  t.tick();
  assert.deepEqual(JSON.parse(t.sent("anim").at(-1)), [{ aid: 2, remove: true }]);
  await null;
  assert.equal(reason, "AbortError");
  assert.throws(() => b.finish(), TypeError);

  for (const [frames, options] of [[[{ offset: 0.5 }, { offset: 0.2 }], 10], [[{ opacity: 1 }], { easing: "bounce" }], [[{ opacity: 1 }], { direction: "up" }]])
    assert.throws(() => d.animate(frames, options), TypeError);
});

test("layout queries are flushed first, cached until the next ops, and counted as hits", () => {
  const t = makeSandbox('<div id="d">x</div>');
  const queries = [];
  t.answers.query = (q) => {
    queries.push(JSON.parse(q));
    const o = JSON.parse(q);
    if (o.q === "rects") return '{"rects":[[1,2,30,40]]}';
    if (o.q === "style") return '{"values":{"color":"rgb(0, 0, 0)"}}';
    return '{"matches":true}';
  };
  const d = t.g.document.getElementById("d");
  d.textContent = "y";
  const rect = d.getBoundingClientRect();
  assert.equal(t.calls.findIndex((c) => c[0] === "ops") < t.calls.findIndex((c) => c[0] === "query"), true);
  assert.deepEqual([rect.x, rect.bottom, d.getBoundingClientRect().width], [1, 42, 30]);
  assert.equal(t.g.getComputedStyle(d).color, "rgb(0, 0, 0)");
  assert.equal(t.g.getComputedStyle(d).getPropertyValue("color"), "rgb(0, 0, 0)");
  assert.equal(t.g.matchMedia("(min-width: 1px)").matches, true);
  d.textContent = "z";
  d.getBoundingClientRect();
  assert.deepEqual(queries.map((q) => q.q), ["rects", "style", "matchMedia", "rects"]);
  t.tick();
  assert.equal(t.sent("stat").at(-1), '{"cacheHits":2,"missed":0}');
});

test("offsetLeft, offsetTop and offsetParent come from the page's offset box", () => {
  const t = makeSandbox('<div id="tabs"><button id="a">One</button><button id="b">Two</button></div><i id="u"></i>');
  const doc = t.g.document;
  const [tabs, a, b, u] = ["tabs", "a", "b", "u"].map((id) => doc.getElementById(id));
  const ids = {};
  for (const op of t.takeOps()) if (op.op === "el" && op.attrs) ids[op.attrs.id] = op.id;
  for (const el of [tabs, a, b, u]) el.__id = ids[el.id];
  const queries = [];
  t.answers.query = (q) => {
    const o = JSON.parse(q);
    queries.push(o);
    if (o.q === "rects") return '{"rects":[[0,0,64,20]]}';
    if (o.q !== "box") return "{}";
    if (o.id === u.__id) return '{"error":"unknown node"}';
    const left = o.id === b.__id ? 72.5 : 8;
    return JSON.stringify({ offsetTop: 4, offsetLeft: left, offsetWidth: 64, offsetHeight: 20, offsetParent: o.id === tabs.__id ? null : tabs.__id });
  };
  // What a tabs widget does to move its underline.
  const line = `translateX(${b.offsetLeft}px) scaleX(${b.offsetWidth})`;
  assert.equal(line, "translateX(72.5px) scaleX(64)");
  assert.equal(b.offsetParent, tabs);
  assert.deepEqual([a.offsetLeft, a.offsetTop, tabs.offsetParent], [8, 4, null]);
  assert.deepEqual([u.offsetLeft, u.offsetTop, u.offsetParent], [0, 0, null], "a failed query answers an empty box");
  b.offsetTop;
  assert.deepEqual(queries.filter((q) => q.q === "box").map((q) => q.id), [b.__id, a.__id, tabs.__id, u.__id], "cached until the next ops");
  b.textContent = "2";
  assert.equal(b.offsetLeft, 72.5);
  assert.equal(queries.filter((q) => q.q === "box").length, 5);
  const detached = doc.createElement("span");
  assert.deepEqual([detached.offsetLeft, detached.offsetParent], [0, null]);
  assert.equal(queries.filter((q) => q.q === "box").length, 5, "a node not in the document asks nothing");
});

test("clientWidth and clientHeight are the page's client box, offsetWidth and offsetHeight its untransformed border box", () => {
  // A carousel's track: 110 px wide with 10 px borders, drawn at twice its size; its pages take its client width.
  const t = makeSandbox('<div id="track"><p id="page">1</p></div>');
  const doc = t.g.document;
  const [track, page] = ["track", "page"].map((id) => doc.getElementById(id));
  const queries = [];
  t.answers.query = (q) => {
    const o = JSON.parse(q);
    queries.push(o.q);
    if (o.q === "rects") return '{"rects":[[0,0,260,80]]}';
    if (o.q === "box") return '{"offsetTop":0,"offsetLeft":0,"offsetWidth":130,"offsetHeight":40,"offsetParent":null}';
    if (o.q === "scroll") return '{"scrollWidth":110,"scrollHeight":20,"clientWidth":110,"clientHeight":20,"clientTop":10}';
    return '{"error":"unknown query"}';
  };
  assert.deepEqual([track.clientWidth, track.clientHeight, track.offsetWidth, track.offsetHeight], [110, 20, 130, 40]);
  const rect = track.getBoundingClientRect();
  assert.deepEqual([rect.width, rect.height], [260, 80], "the bounding rect stays the transformed one");
  assert.deepEqual([track.clientWidth, track.offsetHeight], [110, 40]);
  assert.deepEqual(queries, ["scroll", "box", "rects"], "each box asked once until the next ops");
  t.takeOps();
  page.style.width = track.clientWidth + "px";
  t.tick();
  assert.deepEqual(t.takeOps().filter((op) => op.op === "style").map((op) => op.value), ["110px"]);

  t.answers.query = () => '{"error":"unknown node"}';
  page.textContent = "2";
  assert.deepEqual([track.clientWidth, track.offsetHeight], [0, 0], "a failed query answers an empty box");
  const detached = doc.createElement("div");
  queries.length = 0;
  assert.deepEqual([detached.clientWidth, detached.offsetWidth], [0, 0]);
  assert.deepEqual(queries, [], "a node not in the document asks nothing");
});

test("ResizeObserver asks the page for its targets and gets their boxes", () => {
  const t = makeSandbox('<div id="a"></div><div id="b"></div>');
  const seen = [];
  const o = new t.g.ResizeObserver((entries) => seen.push(...entries.map((e) => `${e.target.id} ${e.contentRect.width}x${e.contentRect.height}`)));
  o.observe(t.g.document.getElementById("b"));
  t.tick();
  assert.equal(t.sent("listen").at(-1), '["resize:6"]');
  t.dispatch("resize", JSON.stringify([{ id: 5, width: 1, height: 1, x: 0, y: 0 }, { id: 6, width: 20, height: 10, x: 0, y: 0 }]));
  o.disconnect();
  t.tick();
  t.dispatch("resize", JSON.stringify([{ id: 6, width: 30, height: 10, x: 0, y: 0 }]));
  assert.deepEqual(seen, ["b 20x10"]);
  assert.equal(t.sent("listen").at(-1), "[]");
});

test("MutationObserver records child, attribute and text changes in a microtask", async () => {
  const t = makeSandbox('<div id="a"><p>x</p></div>');
  const { document } = t.g;
  const a = document.getElementById("a");
  const seen = [];
  new t.g.MutationObserver((records) => seen.push(records.map((r) => `${r.type} ${r.target.nodeName} ${r.attributeName ?? ""} ${r.oldValue ?? ""}`))).observe(a, {
    childList: true, subtree: true, attributeOldValue: true, characterData: true,
  });
  a.setAttribute("title", "1");
  a.setAttribute("title", "2");
  a.firstChild.firstChild.data = "y";
  a.appendChild(document.createElement("i"));
  document.body.appendChild(document.createElement("b"));
  assert.deepEqual(seen, []);
  await null;
  assert.deepEqual(seen, [["attributes DIV title ", "attributes DIV title 1", "characterData #text  ", "childList DIV  "]]);
});

test("reflected properties reach the page as their attributes do", () => {
  const t = makeSandbox('<div id="host"></div>');
  const { document } = t.g;
  const host = document.getElementById("host");
  const cases = [
    // [tag, property, value set, attribute sent, value read back]
    ["input", "type", "checkbox", ["type", "checkbox"], "checkbox"],
    ["input", "placeholder", "Add a task", ["placeholder", "Add a task"], "Add a task"],
    ["input", "disabled", true, ["disabled", ""], true],
    ["input", "required", 1, ["required", ""], true],
    ["input", "readOnly", true, ["readonly", ""], true],
    ["input", "maxLength", 12, ["maxlength", "12"], 12],
    ["a", "href", "https://example.org/", ["href", "https://example.org/"], "https://example.org/"],
    ["img", "src", "data:image/gif;base64,R0lGODlhAQABAAAAACw=", ["src", "data:image/gif;base64,R0lGODlhAQABAAAAACw="], "data:image/gif;base64,R0lGODlhAQABAAAAACw="],
    ["img", "alt", "A cat", ["alt", "A cat"], "A cat"],
    ["div", "title", "Tip", ["title", "Tip"], "Tip"],
    ["div", "className", "card done", ["class", "card done"], "card done"],
    ["div", "id", "main", ["id", "main"], "main"],
    ["div", "hidden", true, ["hidden", ""], true],
    ["div", "tabIndex", 0, ["tabindex", "0"], 0],
    ["label", "htmlFor", "name", ["for", "name"], "name"],
    ["form", "noValidate", true, ["novalidate", ""], true],
    ["td", "colSpan", 2, ["colspan", "2"], 2],
  ];
  for (const [tag, property, value, [attr, sent], read] of cases) {
    const el = document.createElement(tag);
    host.appendChild(el);
    t.tick();
    t.takeOps();
    el[property] = value;
    t.tick();
    assert.deepEqual(t.takeOps(), [{ op: "attr", id: t.sandbox.dom.record(el).id, name: attr, value: sent }], `${tag}.${property}`);
    assert.equal(el[property], read, `${tag}.${property} read back`);
  }
  const defaults = [["input", "type", "text"], ["button", "type", "submit"], ["div", "tabIndex", -1], ["button", "tabIndex", 0], ["input", "maxLength", -1], ["input", "disabled", false]];
  for (const [tag, property, want] of defaults) assert.equal(document.createElement(tag)[property], want, `${tag}.${property} default`);
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = true;
  host.appendChild(box);
  t.tick();
  const ops = t.takeOps();
  assert.deepEqual(ops[0].attrs, { type: "checkbox" });
  assert.ok(ops.some((o) => o.op === "prop" && o.name === "checked" && o.value === true));
});

test("Image makes an img that loads a data image after the script, or fails on any other source", async () => {
  const t = makeSandbox("<p></p>");
  const { Image, document } = t.g;
  const seen = [];
  const good = new Image(40, 30);
  assert.equal(good.tagName, "IMG");
  assert.ok(good instanceof Image && good instanceof t.g.HTMLElement);
  assert.equal(good.width, 40);
  good.src = "data:image/png;base64,iVBORw0KGgo=";
  good.onload = () => seen.push("good load " + good.complete);
  good.onerror = () => seen.push("good error");
  const bad = new Image();
  bad.addEventListener("error", () => seen.push("bad error " + bad.complete));
  bad.src = "https://example.org/cat.png";
  assert.equal(good.complete, false);
  document.body.appendChild(good);
  await new Promise((done) => setTimeout(done, 0));
  assert.deepEqual(seen, ["good load true", "bad error true"]);
});

test("Intl's older constructors can be called without new; the newer ones cannot", () => {
  const t = makeSandbox("", { locale: "en-US" });
  const { Intl } = t.g;
  for (const name of ["NumberFormat", "DateTimeFormat", "Collator"]) {
    const made = Intl[name]("en-US");
    assert.ok(made instanceof Intl[name], name);
    assert.equal(made.constructor, Intl[name], name);
  }
  for (const name of ["PluralRules", "RelativeTimeFormat", "ListFormat"]) assert.throws(() => Intl[name]("en-US"), TypeError, name);
  const format = Intl.NumberFormat("en-US").format;
  assert.equal(typeof [1, 2].map(format)[0], "string");
  assert.equal(typeof Intl.DateTimeFormat().format(), "string");
});

test("accessors a widget puts on Object.prototype neither break nor observe events and ops", () => {
  const t = makeSandbox('<button id="b">x</button><input id="i">');
  const { document } = t.g;
  const b = document.getElementById("b");
  const seen = [];
  b.addEventListener("click", (e) => {
    seen.push(`${e.type} ${e.detail} ${e.clientX} ${e.isTrusted}`);
    b.textContent = "clicked";
  });
  t.tick();
  t.takeOps();
  const id = t.sandbox.dom.record(b).id;
  const names = ["detail", "view", "clientX", "clientY", "button", "bubbles", "cancelable", "type", "target", "op", "id", "data",
    "value", "get", "set", "writable", "enumerable", "configurable", "key", "pointerId", "relatedTarget"];
  const observed = [];
  const event = JSON.stringify({ type: "click", target: id, detail: 1, x: 7, y: 8 });
  for (const name of names)
    Object.defineProperty(Object.prototype, name, {
      __proto__: null,
      get() {
        return "polluted";
      },
      set(v) {
        observed.push(name);
      },
      configurable: true,
    });
  try {
    t.dispatch("event", event);
    t.tick();
  } finally {
    for (const name of names) delete Object.prototype[name];
  }
  assert.deepEqual(seen, ["click 1 7 true"]);
  assert.deepEqual(observed, []);
  assert.deepEqual(t.takeOps(), [{ op: "data", id: id + 1, data: "clicked" }]);
});
