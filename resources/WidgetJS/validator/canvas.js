// Canvas commands in their JSON form: the renderer's vocabulary only, arguments of the kinds each
// command takes, image sources only from rendered images and canvases.

const methods = new Set(["save", "restore", "scale", "rotate", "translate", "transform", "setTransform",
  "resetTransform", "clearRect", "fillRect", "strokeRect", "beginPath", "closePath", "moveTo", "lineTo",
  "bezierCurveTo", "quadraticCurveTo", "arc", "arcTo", "ellipse", "rect", "roundRect", "fill", "stroke", "clip",
  "fillText", "strokeText", "setLineDash", "drawImage", "reset"]);
const properties = new Set(["fillStyle", "strokeStyle", "lineWidth", "lineCap", "lineJoin", "miterLimit",
  "lineDashOffset", "textAlign", "textBaseline", "direction", "globalAlpha", "imageSmoothingEnabled",
  "imageSmoothingQuality", "font", "shadowColor", "shadowBlur", "shadowOffsetX", "shadowOffsetY",
  "globalCompositeOperation", "letterSpacing", "wordSpacing", "fontKerning"]);
const pathCommands = new Set(["moveTo", "lineTo", "bezierCurveTo", "quadraticCurveTo", "arc", "arcTo", "ellipse",
  "rect", "roundRect", "closePath", "addPath"]);
const gradients = new Set(["linear", "radial", "conic"]);
const imageSources = new Set(["img", "canvas"]);

function cleanString(s) {
  return typeof s === "string" && s.length <= 32768 && !/[\u0000-\u001f\u007f"\\]|url\(|icon:/i.test(s);
}

function isRef(v, key) {
  return v !== null && typeof v === "object" && !Array.isArray(v) && Object.keys(v).length === 1 &&
    Number.isInteger(v[key]);
}

// One argument: a number, null, a boolean, a clean string, a gradient or path reference, a number list.
function plainArgument(v) {
  if (v === null || typeof v === "boolean") return true;
  if (typeof v === "number") return Number.isFinite(v);
  if (typeof v === "string") return cleanString(v);
  if (Array.isArray(v)) return v.length <= 1024 && v.every((x) => typeof x === "number" && Number.isFinite(x));
  return isRef(v, "g") || isRef(v, "p");
}

function allowed(c, tagOf) {
  if (!Array.isArray(c) || c.length === 0) return false;
  const rest = c.slice(1);
  switch (c[0]) {
    case "c": {
      if (!methods.has(c[1]) || rest.length > 15) return false;
      return c.slice(2).every((v) => plainArgument(v) ||
        (c[1] === "drawImage" && isRef(v, "n") && imageSources.has(tagOf(v.n))));
    }
    case "s":
      return c.length === 3 && properties.has(c[1]) && plainArgument(c[2]) && !Array.isArray(c[2]);
    case "r":
      return c.length === 3 && [c[1], c[2]].every((x) => typeof x === "number" && x >= 0 && x <= 16384);
    case "g":
      return c.length <= 16 && Number.isInteger(c[1]) && gradients.has(c[2]) &&
        c.slice(3).every((x) => typeof x === "number" && Number.isFinite(x));
    case "gs":
      return c.length === 4 && Number.isInteger(c[1]) && typeof c[2] === "number" && Number.isFinite(c[2]) &&
        cleanString(c[3]) && c[3].length < 256;
    case "pn":
      return c.length === 3 && Number.isInteger(c[1]) && (c[2] === null || cleanString(c[2]));
    case "pc":
      return c.length <= 16 && Number.isInteger(c[1]) && pathCommands.has(c[2]) &&
        c.slice(3).every((v) => (typeof v === "number" && Number.isFinite(v)) || typeof v === "boolean" || isRef(v, "p"));
  }
  return false;
}

// The commands the renderer may run, as a JSON array text; `tagOf(id)` names a rendered element's tag.
export function canvasCmds(json, tagOf) {
  let commands;
  try {
    commands = JSON.parse(json);
  } catch {
    return "[]";
  }
  if (!Array.isArray(commands)) return "[]";
  return JSON.stringify(commands.filter((c) => allowed(c, tagOf)));
}
