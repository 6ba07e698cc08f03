// Layout query answers. An answer holding "error" tells the widget the query failed.
import { invoke, prop } from "./dom.js";

const maxIds = 256;
const maxProps = 64;

const rectOf = (el) => {
  const r = invoke(el, "getBoundingClientRect");
  return [r.x, r.y, r.width, r.height];
};

export function answerQuery(win, doc, tree, q) {
  if (!q || typeof q !== "object") return { error: "bad query" };
  const element = (id) => {
    const n = tree.nodeOf(id);
    return n && prop(n, "nodeType") === 1 ? n : null;
  };
  switch (q.q) {
    case "viewport": {
      const body = prop(doc, "body");
      const height = body ? Math.ceil(invoke(body, "getBoundingClientRect").bottom) : 0;
      return { innerWidth: win.innerWidth, innerHeight: win.innerHeight, dpr: win.devicePixelRatio || 1, height };
    }
    case "rects": {
      if (!Array.isArray(q.ids) || q.ids.length > maxIds) return { error: "bad ids" };
      return { rects: q.ids.map((id) => (element(id) ? rectOf(element(id)) : null)) };
    }
    case "style": {
      const el = element(q.id);
      if (!el || !Array.isArray(q.props) || q.props.length > maxProps) return { error: "bad style query" };
      const cs = win.getComputedStyle(el);
      const values = {};
      for (const p of q.props) if (typeof p === "string") values[p] = cs.getPropertyValue(p);
      return { values };
    }
    case "scroll": {
      const el = element(q.id);
      if (!el) return { error: "unknown node" };
      return {
        scrollTop: prop(el, "scrollTop"), scrollLeft: prop(el, "scrollLeft"), scrollWidth: prop(el, "scrollWidth"),
        scrollHeight: prop(el, "scrollHeight"), clientWidth: prop(el, "clientWidth"), clientHeight: prop(el, "clientHeight"),
        clientTop: prop(el, "clientTop"), clientLeft: prop(el, "clientLeft"),
      };
    }
    case "box": {
      const el = element(q.id);
      if (!el) return { error: "unknown node" };
      const offsetParent = prop(el, "offsetParent");
      const parent = offsetParent ? tree.idOf(offsetParent) : undefined;
      return {
        offsetTop: prop(el, "offsetTop"), offsetLeft: prop(el, "offsetLeft"), offsetWidth: prop(el, "offsetWidth"),
        offsetHeight: prop(el, "offsetHeight"), offsetParent: parent === undefined ? null : parent,
      };
    }
    case "matchMedia":
      return typeof q.query === "string" && win.matchMedia ? { matches: win.matchMedia(q.query).matches } : { error: "bad media query" };
    case "measureText": {
      const canvas = invoke(doc, "createElement", "canvas");
      const ctx = canvas.getContext && canvas.getContext("2d");
      if (!ctx || typeof q.text !== "string") return { error: "bad measure query" };
      if (typeof q.font === "string") ctx.font = q.font;
      const m = ctx.measureText(q.text);
      const out = {};
      for (const k of ["width", "actualBoundingBoxLeft", "actualBoundingBoxRight", "actualBoundingBoxAscent", "actualBoundingBoxDescent", "fontBoundingBoxAscent", "fontBoundingBoxDescent"]) {
        if (typeof m[k] === "number") out[k] = m[k];
      }
      return out;
    }
    case "focus": {
      const active = prop(doc, "activeElement");
      const id = active ? tree.idOf(active) : undefined;
      return { id: id === undefined ? null : id };
    }
    default:
      return { error: "unknown query" };
  }
}
