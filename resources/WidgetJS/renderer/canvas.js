// Canvas commands on real 2D contexts. Only the vocabulary the validators let through is run; a
// gradient or path is kept per canvas under its ident and named by {"g":id} / {"p":id} arguments.
const methods = new Set([
  "save", "restore", "scale", "rotate", "translate", "transform", "setTransform", "resetTransform", "clearRect",
  "fillRect", "strokeRect", "beginPath", "closePath", "moveTo", "lineTo", "bezierCurveTo", "quadraticCurveTo", "arc",
  "arcTo", "ellipse", "rect", "roundRect", "fill", "stroke", "clip", "fillText", "strokeText", "setLineDash",
  "drawImage", "reset",
]);
const properties = new Set([
  "fillStyle", "strokeStyle", "lineWidth", "lineCap", "lineJoin", "miterLimit", "lineDashOffset", "textAlign",
  "textBaseline", "direction", "globalAlpha", "imageSmoothingEnabled", "imageSmoothingQuality", "font", "shadowColor",
  "shadowBlur", "shadowOffsetX", "shadowOffsetY", "globalCompositeOperation", "letterSpacing", "wordSpacing",
  "fontKerning",
]);
const pathMethods = new Set([
  "moveTo", "lineTo", "bezierCurveTo", "quadraticCurveTo", "arc", "arcTo", "ellipse", "rect", "roundRect", "closePath",
  "addPath",
]);
const gradientTypes = { linear: "createLinearGradient", radial: "createRadialGradient", conic: "createConicGradient" };
const maxSide = 16384;

// state: { gradients: Map, paths: Map } kept per canvas; nodeOf(id) answers a rendered node or undefined.
// Answers the number of commands refused (the caller reports them).
export function runCanvas(canvas, cmds, state, nodeOf, makePath) {
  const ctx = canvas.getContext("2d");
  if (!ctx || !Array.isArray(cmds)) return 1;
  let refused = 0;
  const arg = (a) => {
    if (a === null || typeof a !== "object") return a;
    if (Array.isArray(a)) return a.map((v) => (typeof v === "number" ? v : 0));
    if ("g" in a) return state.gradients.get(a.g);
    if ("p" in a) return state.paths.get(a.p);
    if ("n" in a) {
      const n = nodeOf(a.n);
      const tag = n && n.localName;
      return tag === "img" || tag === "canvas" ? n : undefined;
    }
    return undefined;
  };
  for (const c of cmds) {
    try {
      if (!Array.isArray(c)) throw 0;
      const kind = c[0];
      if (kind === "c" && methods.has(c[1])) {
        const args = c.slice(2).map(arg);
        if (args.some((a) => a === undefined)) throw 0;
        ctx[c[1]](...args);
      } else if (kind === "s" && properties.has(c[1])) {
        const v = arg(c[2]);
        if (v === undefined) throw 0;
        ctx[c[1]] = v;
      } else if (kind === "r") {
        const w = c[1];
        const h = c[2];
        if (!(w >= 0 && w <= maxSide && h >= 0 && h <= maxSide)) throw 0;
        canvas.width = w;
        canvas.height = h;
      } else if (kind === "g" && gradientTypes[c[2]]) {
        state.gradients.set(c[1], ctx[gradientTypes[c[2]]](...c.slice(3)));
      } else if (kind === "gs" && state.gradients.has(c[1])) {
        state.gradients.get(c[1]).addColorStop(c[2], String(c[3]));
      } else if (kind === "pn") {
        state.paths.set(c[1], makePath(typeof c[2] === "string" ? c[2] : undefined));
      } else if (kind === "pc" && pathMethods.has(c[2]) && state.paths.has(c[1])) {
        const args = c.slice(3).map(arg);
        if (args.some((a) => a === undefined)) throw 0;
        state.paths.get(c[1])[c[2]](...args);
      } else {
        throw 0;
      }
    } catch {
      refused++;
    }
  }
  return refused;
}
