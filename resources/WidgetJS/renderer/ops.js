// The validated document operations, applied to the real document. Node ids map to nodes both ways;
// id 0 is limbo, a detached holding parent that never enters the document.
export const limboId = 0;
const svgNS = "http://www.w3.org/2000/svg";
import { invoke, prop, setProp } from "./dom.js";

export function createTree(doc) {
  const nodes = new Map();
  let ids = new WeakMap();
  const canvasState = new WeakMap();
  const limbo = invoke(doc, "createElement", "div");
  nodes.set(limboId, limbo);
  // The page's own html, head and body, with the attributes they had before the widget adopted them.
  const adopted = new Map();

  const bind = (id, node) => {
    nodes.set(id, node);
    ids.set(node, id);
  };
  const forget = (node) => {
    const stack = [node];
    while (stack.length) {
      const n = stack.pop();
      const id = ids.get(n);
      if (id !== undefined) {
        nodes.delete(id);
        ids.delete(n);
      }
      for (let c = prop(n, "firstChild"); c; c = prop(c, "nextSibling")) stack.push(c);
    }
  };
  const need = (id) => {
    const n = nodes.get(id);
    if (!n) throw new Error("unknown node " + id);
    return n;
  };

  // Answers a list of violation texts (empty when every op applied).
  function apply(ops, extra) {
    const problems = [];
    if (!Array.isArray(ops)) return ["ops is not a list"];
    for (const op of ops) {
      try {
        applyOne(op, extra);
      } catch (e) {
        problems.push((op && typeof op.op === "string" ? op.op : "?") + ": " + (e && e.message ? e.message : "refused"));
      }
    }
    return problems;
  }

  function applyOne(op, extra) {
    switch (op.op) {
      case "el": {
        if (nodes.has(op.id)) throw new Error("duplicate id " + op.id);
        let el;
        if (op.adopt === "html") el = prop(doc, "documentElement");
        else if (op.adopt === "head") el = prop(doc, "head");
        else if (op.adopt === "body") el = prop(doc, "body");
        else el = op.ns === "svg" ? invoke(doc, "createElementNS", svgNS, op.tag) : invoke(doc, "createElement", op.tag);
        if (!el) throw new Error("nothing to adopt");
        if (op.adopt && !adopted.has(el)) adopted.set(el, attributesOf(el));
        setAttributes(el, op.attrs);
        bind(op.id, el);
        return;
      }
      case "text":
        if (nodes.has(op.id)) throw new Error("duplicate id " + op.id);
        bind(op.id, invoke(doc, "createTextNode", String(op.data)));
        return;
      case "data":
        setProp(need(op.id), "data", String(op.data));
        return;
      case "ins": {
        const parent = need(op.parent);
        const node = need(op.id);
        const before = op.before === null || op.before === undefined ? null : need(op.before);
        if (before && prop(before, "parentNode") !== parent) throw new Error("before is not a child");
        invoke(parent, "insertBefore", node, before);
        return;
      }
      case "rm": {
        const node = need(op.id);
        const parent = prop(node, "parentNode");
        if (parent) invoke(parent, "removeChild", node);
        forget(node);
        return;
      }
      case "attr":
        invoke(need(op.id), "setAttribute", op.name, String(op.value));
        return;
      case "rattr":
        invoke(need(op.id), "removeAttribute", op.name);
        return;
      case "style": {
        const style = prop(need(op.id), "style");
        if (op.value === "" || op.value === null) invoke(style, "removeProperty", op.name);
        else invoke(style, "setProperty", op.name, String(op.value), op.important ? "important" : "");
        return;
      }
      case "css": {
        const el = need(op.id);
        if (prop(el, "localName") !== "style") throw new Error("not a style element");
        setProp(el, "textContent", String(op.text));
        return;
      }
      case "prop":
        setProp(need(op.id), op.name, op.value);
        return;
      case "call": {
        const el = need(op.id);
        const args = Array.isArray(op.args) ? op.args : [];
        if (op.method === "scrollIntoView") invoke(el, "scrollIntoView", scrollIntoViewOptions(args));
        else if (op.method === "scrollTo" || op.method === "scrollBy") invoke(el, op.method, args[0] || 0, args[1] || 0);
        else if (["focus", "blur", "select", "click"].includes(op.method)) invoke(el, op.method);
        else throw new Error("method " + op.method);
        return;
      }
      case "canvas": {
        const el = need(op.id);
        if (prop(el, "localName") !== "canvas") throw new Error("not a canvas");
        let state = canvasState.get(el);
        if (!state) canvasState.set(el, (state = { gradients: new Map(), paths: new Map() }));
        const refused = extra.runCanvas(el, op.cmds, state, (id) => nodes.get(id));
        if (refused) throw new Error(refused + " canvas commands refused");
        return;
      }
      default:
        throw new Error("unknown op");
    }
  }

  // Back to the page before any op: the widget's nodes leave the document and are forgotten, and the
  // adopted elements get their own attributes back; what the page itself put there stays.
  function clear() {
    for (const [el, attrs] of adopted) {
      for (let c = prop(el, "firstChild"); c; ) {
        const next = prop(c, "nextSibling");
        if (ids.has(c) && !adopted.has(c)) invoke(el, "removeChild", c);
        c = next;
      }
      for (const name of invoke(el, "getAttributeNames")) invoke(el, "removeAttribute", name);
      for (const [name, value] of attrs) invoke(el, "setAttribute", name, value);
    }
    adopted.clear();
    for (let c = prop(limbo, "firstChild"); c; c = prop(limbo, "firstChild")) invoke(limbo, "removeChild", c);
    nodes.clear();
    nodes.set(limboId, limbo);
    ids = new WeakMap();
  }

  return { apply, clear, nodeOf: (id) => nodes.get(id), idOf: (node) => ids.get(node), limbo, size: () => nodes.size };
}

function attributesOf(el) {
  return invoke(el, "getAttributeNames").map((name) => [name, invoke(el, "getAttribute", name)]);
}

function setAttributes(el, attrs) {
  if (Array.isArray(attrs)) {
    for (const pair of attrs) if (Array.isArray(pair)) invoke(el, "setAttribute", pair[0], String(pair[1]));
  } else if (attrs && typeof attrs === "object") {
    for (const k of Object.keys(attrs)) invoke(el, "setAttribute", k, String(attrs[k]));
  }
}

const blocks = ["start", "center", "end", "nearest"];
const behaviors = ["auto", "instant", "smooth"];
export function scrollIntoViewOptions(args) {
  return {
    block: blocks[args[0]] || "start",
    inline: blocks[args[1] === undefined ? 3 : args[1]] || "nearest",
    behavior: behaviors[args[2]] || "auto",
  };
}
