// Layout queries, listener and preventDefault lists, media queries and animation records: only
// known shapes pass, re-written from what was checked, and ids must name rendered elements.
import { cssProp, cssValue } from "./oracle.js";
import { pinMediaQuery } from "./css.js";

const isId = (v) => Number.isInteger(v) && v >= 2 && v <= 2147483647;
const isProperty = (n) => typeof n === "string" && /^-{0,2}[A-Za-z_][A-Za-z0-9_-]*$/.test(n) && n.length <= 64;

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The accepted query as JSON text, "" when refused. `rendered(id)` tells rendered element ids.
export function validateQuery(text, rendered) {
  const q = parse(text);
  if (!isObject(q) || typeof q.q !== "string") return "";
  const one = () => isId(q.id) && rendered(q.id);
  switch (q.q) {
    case "viewport":
    case "focus":
      return JSON.stringify({ q: q.q });
    case "rects":
      if (!Array.isArray(q.ids) || q.ids.length > 256 || !q.ids.every((id) => isId(id) && rendered(id))) return "";
      return JSON.stringify({ q: "rects", ids: q.ids });
    case "style":
      if (!one() || !Array.isArray(q.props) || q.props.length > 64 || !q.props.every(isProperty)) return "";
      return JSON.stringify({ q: "style", id: q.id, props: q.props });
    case "scroll":
    case "box":
      return one() ? JSON.stringify({ q: q.q, id: q.id }) : "";
    case "matchMedia":
      if (typeof q.query !== "string" || q.query.length > 1024) return "";
      return JSON.stringify({ q: "matchMedia", query: q.query });
    case "measureText": {
      if (typeof q.font !== "string" || typeof q.text !== "string" || q.text.length > 4096) return "";
      const font = cssValue(q.font);
      if (font === null) return "";
      return JSON.stringify({ q: "measureText", font, text: q.text });
    }
  }
  return "";
}

const pointerKinds = ["down", "up", "move", "over", "out", "enter", "leave", "cancel"];
const eventTypes = new Set(["click", "dblclick", "contextmenu", "wheel", "keydown", "keyup", "input", "change", "focus",
  "blur", "focusin", "focusout", "submit", "scroll", "transitionend", "animationend",
  ...pointerKinds.map((k) => "pointer" + k), ...pointerKinds.map((k) => "mouse" + k)]);

function stringList(text) {
  const list = parse(text);
  return Array.isArray(list) ? list.filter((x) => typeof x === "string") : [];
}

export function validateListen(text, rendered) {
  const kept = stringList(text).filter((type) => {
    if (eventTypes.has(type)) return true;
    const m = /^resize:([0-9]+)$/.exec(type);
    return m !== null && isId(Number(m[1])) && rendered(Number(m[1]));
  });
  return JSON.stringify([...new Set(kept)]);
}

export function validatePreventDefault(text, rendered) {
  const kept = stringList(text).filter((key) => {
    const m = /^([a-z]+):(\*|[0-9]+)$/.exec(key);
    if (!m || !eventTypes.has(m[1])) return false;
    return m[2] === "*" || (isId(Number(m[2])) && rendered(Number(m[2])));
  });
  return JSON.stringify([...new Set(kept)]);
}

// Never "": a refused query becomes one that matches nothing, an empty one the "all" it means.
export function rewriteMediaQuery(query, theme) {
  const pinned = pinMediaQuery(query, theme);
  if (pinned === null) return "not all";
  return pinned === "" ? "all" : pinned;
}

const refusedKeyframeProperty = /^(-webkit-)?(animation|transition)(-|$)|^offset$/i;
const finite = (x) => typeof x === "number" && Number.isFinite(x);

function keyframe(frame) {
  if (!isObject(frame) || !isObject(frame.values) || Object.keys(frame.values).length > 64) return null;
  const values = {};
  for (const [name, value] of Object.entries(frame.values)) {
    if (!isProperty(name) || refusedKeyframeProperty.test(name) || typeof value !== "string") return null;
    const answer = cssProp(name, value);
    if (!answer) return null;
    values[name] = answer.slice(1);
  }
  const out = { ...frame, values };
  if (typeof out.easing === "string" && cssValue(out.easing) === null) return null;
  return out;
}

// Animation records whose targets are rendered and whose values pass the style checks.
export function validateAnim(text, rendered, live, maxLive) {
  const records = parse(text);
  if (!Array.isArray(records) || records.length > 4096) return "[]";
  const kept = [];
  for (const r of records) {
    if (!isObject(r) || !isId(r.aid)) continue;
    if (r.remove === true) {
      live.delete(r.aid);
      kept.push({ aid: r.aid, remove: true });
      continue;
    }
    if (!isId(r.target) || !rendered(r.target)) continue;
    if ("playbackRate" in r && !(finite(r.playbackRate) && Math.abs(r.playbackRate) <= 1000)) continue;
    let record = r;
    if (Array.isArray(r.keyframes)) {
      if (r.keyframes.length > 64) continue;
      const frames = r.keyframes.map(keyframe);
      if (frames.includes(null)) continue;
      record = { ...r, keyframes: frames };
    } else if (!isObject(r.css)) continue;
    if (!live.has(r.aid) && live.size >= maxLive) continue;
    live.add(r.aid);
    kept.push(record);
  }
  return JSON.stringify(kept);
}
