// Canvas 2D recording: a context records its drawing as commands, sent at flush either as canvas
// words through the canvas host function (a placeholder op per staged batch) or inline as "cmds".
import { aPush, aSlice, aSplice, isArray, isFinite_, sIndexOf, sLower, weakTable, wellFormed } from "./prims.js";

const kinds = { c: 0, s: 1, r: 2, g: 3, gs: 4, pn: 5, pc: 6 };
export const maxCommandsPerBatch = 4000;
const maxStagedPerCall = 64;
const Float64ArrayClass = Float64Array;
const methods = (
  "save restore scale rotate translate transform setTransform resetTransform clearRect fillRect strokeRect " +
  "beginPath closePath moveTo lineTo bezierCurveTo quadraticCurveTo arc arcTo ellipse rect roundRect fill stroke " +
  "clip fillText strokeText reset"
).split(" ");
const properties = {
  fillStyle: "#000000", strokeStyle: "#000000", lineWidth: 1, lineCap: "butt", lineJoin: "miter", miterLimit: 10,
  lineDashOffset: 0, textAlign: "start", textBaseline: "alphabetic", direction: "inherit", globalAlpha: 1,
  imageSmoothingEnabled: true, imageSmoothingQuality: "low", font: "10px sans-serif", shadowColor: "rgba(0, 0, 0, 0)",
  shadowBlur: 0, shadowOffsetX: 0, shadowOffsetY: 0, globalCompositeOperation: "source-over", letterSpacing: "0px",
  wordSpacing: "0px", fontKerning: "auto",
};
const pathMethods = "moveTo lineTo bezierCurveTo quadraticCurveTo arc arcTo ellipse rect roundRect closePath".split(" ");

// A string the fast path takes: short, no control characters, quotes or backslashes, no icon refs.
function clean(s) {
  if (s.length > 8192 || sIndexOf(sLower(s), "icon:") >= 0) return false;
  for (let k = 0; k < s.length; k++) {
    const c = s.charCodeAt(k);
    if (c < 32 || c === 127 || c === 34 || c === 92) return false;
  }
  return true;
}

// Words and text of one batch of JSON-form commands, or null when one string is not clean.
export function encodeWords(cmds) {
  const words = [];
  const strings = [];
  const index = new Map();
  const str = (s) => {
    s = wellFormed(s);
    if (!clean(s)) throw null;
    let k = index.get(s);
    if (k === undefined) {
      k = strings.length;
      index.set(s, k);
      aPush(strings, s);
    }
    return k;
  };
  const arg = (v) => {
    if (typeof v === "number") aPush(words, 0), aPush(words, v);
    else if (typeof v === "string") aPush(words, 1), aPush(words, str(v));
    else if (typeof v === "boolean") aPush(words, 6), aPush(words, v ? 1 : 0);
    else if (v === null || v === undefined) aPush(words, 7), aPush(words, 0);
    else if (isArray(v)) {
      aPush(words, 5);
      aPush(words, v.length);
      for (let k = 0; k < v.length; k++) aPush(words, +v[k]);
    } else if ("g" in v) aPush(words, 2), aPush(words, v.g);
    else if ("p" in v) aPush(words, 3), aPush(words, v.p);
    else aPush(words, 4), aPush(words, v.n);
  };
  try {
    for (let k = 0; k < cmds.length; k++) {
      const c = cmds[k];
      const kind = c[0];
      let name = -1, ident = 0, first = 1;
      if (kind === "c" || kind === "s") (name = str(c[1])), (first = 2);
      else if (kind === "g" || kind === "pc") (ident = c[1]), (name = str(c[2])), (first = 3);
      else if (kind === "gs" || kind === "pn") (ident = c[1]), (first = 2);
      aPush(words, kinds[kind]);
      aPush(words, name);
      aPush(words, ident);
      aPush(words, c.length - first);
      for (let a = first; a < c.length; a++) arg(c[a]);
    }
  } catch (e) {
    if (e === null) return null;
    throw e;
  }
  let text = "";
  for (let k = 0; k < strings.length; k++) {
    aPush(words, strings[k].length);
    text += strings[k];
  }
  aPush(words, strings.length);
  return { words: new Float64ArrayClass(words), text };
}

export function createCanvas(env) {
  let gradientSeq = 0;
  let pathSeq = 0;
  const dirty = [];
  // Context and path state lives here, out of the widget's reach.
  const contexts = weakTable();
  const paths = weakTable();
  const record = (ctx, cmd) => {
    const c = contexts.get(ctx);
    if (!c.cmds.length) aPush(dirty, c);
    aPush(c.cmds, cmd);
  };
  const number = (v) => {
    v = +v;
    return isFinite_(v) ? v : null;
  };
  const numbers = (list) => {
    const out = [];
    for (let k = 0; k < list.length; k++) aPush(out, number(list[k]));
    return out;
  };

  class CanvasGradient {
    addColorStop(offset, color) {
      const gr = paths.get(this);
      if (gr) record(gr.ctx, ["gs", gr.id, number(offset), "" + color]);
    }
  }
  class Path2D {
    constructor(d) {
      const p = { id: ++pathSeq, d: null, ops: [] };
      const from = d && paths.get(d);
      if (from && from.ops) {
        p.d = from.d;
        for (let k = 0; k < from.ops.length; k++) aPush(p.ops, from.ops[k]);
      } else if (typeof d === "string") p.d = d;
      paths.set(this, p);
    }
    addPath(path) {
      const other = path && paths.get(path);
      if (other && other.ops) aPush(paths.get(this).ops, ["addPath", path]);
    }
  }
  for (const m of pathMethods)
    Path2D.prototype[m] = function (...args) {
      aPush(paths.get(this).ops, [m, ...numbers(args)]);
    };
  // Defines a path in the canvas's batch, with the paths it adds first.
  function definePath(ctx, path) {
    const p = paths.get(path);
    record(ctx, ["pn", p.id, p.d]);
    for (let k = 0; k < p.ops.length; k++) {
      const op = p.ops[k];
      if (op[0] === "addPath") record(ctx, ["pc", p.id, "addPath", definePath(ctx, op[1])]);
      else record(ctx, ["pc", p.id, ...op]);
    }
    return { p: p.id };
  }
  const value = (v, ctx) => {
    if (typeof v === "number") return number(v);
    if (typeof v === "boolean" || typeof v === "string") return v;
    if (isArray(v)) return numbers(v);
    const known = v && typeof v === "object" ? paths.get(v) : undefined;
    if (known && known.ops) return definePath(ctx, v);
    if (known) return { g: known.id };
    if (v && typeof v === "object") {
      const r = env.record(v);
      if (r) return { n: r.id };
    }
    return "" + v;
  };

  class CanvasRenderingContext2D {
    get canvas() {
      return contexts.get(this).r.node;
    }
    createLinearGradient(x0, y0, x1, y1) {
      const id = ++gradientSeq;
      record(this, ["g", id, "linear", ...numbers([x0, y0, x1, y1])]);
      const g = new CanvasGradient();
      paths.set(g, { id, ctx: this });
      return g;
    }
    createRadialGradient(x0, y0, r0, x1, y1, r1) {
      const id = ++gradientSeq;
      record(this, ["g", id, "radial", ...numbers([x0, y0, r0, x1, y1, r1])]);
      const g = new CanvasGradient();
      paths.set(g, { id, ctx: this });
      return g;
    }
    drawImage(image, ...args) {
      const r = env.record(image);
      if (!r) throw new TypeError("drawImage: the image is not an element");
      record(this, ["c", "drawImage", { n: r.id }, ...numbers(args)]);
    }
    setLineDash(list) {
      const dash = isArray(list) ? numbers(list) : [];
      contexts.get(this).dash = dash;
      record(this, ["c", "setLineDash", dash]);
    }
    getLineDash() {
      return contexts.get(this).dash.slice();
    }
    measureText(text) {
      const font = "" + this.font;
      const answer = env.query({ q: "measureText", font, text: "" + text });
      if (answer && typeof answer.width === "number") return { ...answer };
      const size = +(/(\d+(?:\.\d+)?)px/.exec(font) || [0, 10])[1];
      return { width: ("" + text).length * size * 0.5 };
    }
    isPointInPath() {
      return false;
    }
  }
  for (const m of methods)
    if (m !== "setLineDash")
      CanvasRenderingContext2D.prototype[m] = function (...args) {
        const out = ["c", m];
        for (let k = 0; k < args.length; k++) aPush(out, value(args[k], this));
        record(this, out);
      };
  for (const p in properties)
    Object.defineProperty(CanvasRenderingContext2D.prototype, p, {
      get() {
        const v = contexts.get(this).props[p];
        return v === undefined ? properties[p] : v;
      },
      set(v) {
        contexts.get(this).props[p] = v;
        record(this, ["s", p, value(v, this)]);
      },
    });

  // The context of a canvas element, made once.
  function context(r, kind) {
    if (r.name !== "canvas" || kind !== "2d") return null;
    if (!r.ctx) {
      const ctx = new CanvasRenderingContext2D();
      contexts.set(ctx, { r, cmds: [], props: {}, dash: [] });
      r.ctx = ctx;
      record(ctx, ["r", env.size(r, "width", 300), env.size(r, "height", 150)]);
    }
    return r.ctx;
  }
  function resized(r) {
    if (r.ctx) record(r.ctx, ["r", env.size(r, "width", 300), env.size(r, "height", 150)]);
  }

  // Sends the recorded drawing of every dirty canvas; `words` says whether canvas words are used.
  function flush(words) {
    if (!dirty.length) return;
    const list = aSplice(dirty, 0, dirty.length);
    let ops = [];
    let key = 0;
    const send = () => {
      if (ops.length) env.sendOps(ops);
      ops = [];
      key = 0;
    };
    for (let i = 0; i < list.length; i++) {
      const c = list[i];
      const cmds = c.cmds;
      c.cmds = [];
      if (!env.connected(c.r)) continue;
      for (let start = 0; start < cmds.length; start += maxCommandsPerBatch) {
        const part = aSlice(cmds, start, start + maxCommandsPerBatch);
        const encoded = words ? encodeWords(part) : null;
        if (!encoded) {
          aPush(ops, { __proto__: null, op: "canvas", id: c.r.id, cmds: part });
          continue;
        }
        if (key === maxStagedPerCall) send();
        env.stage(key, encoded.words, encoded.text);
        aPush(ops, { op: "canvas", id: c.r.id, bin: key });
        key++;
      }
    }
    send();
  }

  return { classes: { CanvasRenderingContext2D, CanvasGradient, Path2D }, context, resized, flush };
}
