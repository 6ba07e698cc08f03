// The script's mirror of one widget's document: every op of a batch is checked against the tables'
// limits and allow-lists, the mirror follows, and the clean ops for the renderer come out. The
// rules and texts are those of the native model, so either path gives the same page.
import { canvasCmds } from "./canvas.js";
import { cssAttr, cssProp, cssSheetText, cssValue } from "./oracle.js";
import {
  clipped, complexTextUnits, complexUnitCount, isComplexText, mentionsSrcOrHref, quotedText, scanStylesheet,
} from "./text.js";
import { checkURLValue, normalizeURL } from "./urls.js";

const maxTag = 64;
const maxName = 128;
const bucketSize = 8192;
const refillPerSecond = 1024;

const isId = (v) => typeof v === "number" && Number.isInteger(v) && v >= 2 && v <= 2147483647;
const bounded = (v, max) => (typeof v === "string" && v.length <= max ? v : null);
const lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const validTag = (t) => /^[A-Za-z][A-Za-z0-9._-]*$/.test(t);
const validAttribute = (n) => /^[A-Za-z_][A-Za-z0-9._:-]*$/.test(n);
const validProperty = (n) => /^-{0,2}[A-Za-z_][A-Za-z0-9_-]*$/.test(n);

// ["r", w, h, ...] commands of 3 to 16 elements with w and h finite in 0 ... 16384.
function canvasResizes(commands) {
  const out = [];
  commands.forEach((c, index) => {
    if (!Array.isArray(c) || c[0] !== "r" || c.length < 3 || c.length > 16) return;
    const [, w, h] = c;
    if (typeof w !== "number" || typeof h !== "number") return;
    if (!(w >= 0 && w <= 16384 && h >= 0 && h <= 16384)) return;
    out.push({ index, width: w, height: h });
  });
  return out;
}

// An HTML non-negative integer, or null.
function canvasDimension(value) {
  if (value === null || value === undefined) return null;
  const m = /^[\t\n\f\r ]*\+?([0-9]+)/.exec(value);
  if (!m) return null;
  let n = 0;
  for (const d of m[1]) {
    n = n * 10 + (d.charCodeAt(0) - 48);
    if (n > 2147483647) return null;
  }
  return n;
}

export class Mirror {
  constructor(tables, diag) {
    this.t = tables;
    this.diag = diag;
    this.nodes = new Map([[1, this.node(1, "document")]]);
    this.adopted = { html: false, head: false, body: false };
    this.dirty = new Map();
    this.dirtySeq = 0;
    this.seq = 1;
    this.out = [];
    this.live = new Set();
    this.stopReason = null;
    this.totals = { cssRules: 0, cssKeyframes: 0, canvasPixels: 0, complexText: 0, totalText: 0 };
    this.churnTokens = bucketSize;
    this.churnAt = null;
    this.loading = true;
  }

  node(id, kind) {
    return {
      id, kind, tag: "", svg: false, rendered: false, isStyle: false, adopted: false, parent: null, children: [],
      data: "", attached: false, complex: 0, slots: new Map(), cssRules: 0, cssKeyframes: 0, canvas: null, seq: 0,
    };
  }

  // One batch of op objects; the ops to render.
  processBatch(ops) {
    this.out = [];
    if (this.stopReason) return [];
    if (Array.isArray(ops) && ops.length > this.t.maxOps && this.t.stop) {
      this.stopWidget(`Ops limit exceeded: ${ops.length} operations in one batch (max ${this.t.maxOps})`);
      return [];
    }
    if (!Array.isArray(ops) || ops.length > this.t.maxOps) {
      this.diag("protocol-violation", "ops batch is not an array or too large");
      return [];
    }
    for (const op of ops) {
      const applied = op !== null && typeof op === "object" && !Array.isArray(op) && this.apply(op);
      if (this.stopReason) break;
      if (!applied) this.diag("protocol-violation", "rejected op " + clipped(JSON.stringify(op), 160));
    }
    return this.flush();
  }

  flush() {
    if (this.dirty.size) {
      const order = [...this.dirty].sort((a, b) => a[1] - b[1]);
      for (const [id] of order) {
        if (this.stopReason) break;
        const n = this.nodes.get(id);
        if (n) this.out.push({ op: "css", id, text: this.sheetText(n) });
      }
      this.dirty.clear();
    }
    if (!this.stopReason) this.checkDocumentLimits();
    const result = this.out;
    this.out = [];
    return this.stopReason ? [] : result;
  }

  stopWidget(message) {
    if (this.t.stop && !this.stopReason) {
      this.stopReason = message;
      this.diag("limit", message);
    }
    return false;
  }

  textLimit(length) {
    return this.stopWidget(`Text limit exceeded: a text value of ${length} characters (max ${this.t.maxText})`);
  }

  attributeLimit(length) {
    return this.stopWidget(`Attribute limit exceeded: a value of ${length} characters (max ${this.t.maxAttr})`);
  }

  checkDocumentLimits() {
    const t = this.t;
    const count = this.nodes.size - 1;
    if (t.documentNodes > 0 && count > t.documentNodes)
      return this.stopWidget(`Node limit exceeded: ${count} nodes in the document (max ${t.documentNodes})`);
    if (t.nestingDepth > 0) {
      let depth = 0;
      const stack = [[1, 0]];
      while (stack.length) {
        const [id, level] = stack.pop();
        depth = Math.max(depth, level);
        const n = this.nodes.get(id);
        if (n) for (const child of n.children) if (this.nodes.has(child)) stack.push([child, level + 1]);
      }
      if (depth > t.nestingDepth)
        return this.stopWidget(`Nesting depth limit exceeded: ${depth} levels (max ${t.nestingDepth})`);
    }
    if (t.textBudget > 0 && this.totals.totalText > t.textBudget)
      return this.stopWidget(`Text limit exceeded: the document's text is over ${t.textBudget} characters`);
    if (t.cssRules > 0 && this.totals.cssRules > t.cssRules)
      return this.stopWidget(
        `CSS limit exceeded: ${this.totals.cssRules} rules in the document's stylesheets (max ${t.cssRules})`);
    if (t.keyframes > 0 && this.totals.cssKeyframes > t.keyframes)
      return this.stopWidget(
        `CSS limit exceeded: ${this.totals.cssKeyframes} @keyframes in the document's stylesheets (max ${t.keyframes})`);
    return true;
  }

  // A css op for every rendered style element, after a theme change.
  restyleAll() {
    const styles = [...this.nodes.values()].filter((n) => n.kind === "element" && n.rendered && n.isStyle);
    styles.sort((a, b) => a.seq - b.seq);
    const ops = styles.map((n) => ({ op: "css", id: n.id, text: this.sheetText(n) }));
    return this.checkDocumentLimits() ? ops : [];
  }

  renderedTag(id) {
    const n = isId(id) ? this.nodes.get(id) : undefined;
    return n && n.kind === "element" && n.rendered ? n.tag : "";
  }

  apply(op) {
    const name = op.op;
    if (typeof name !== "string") return false;
    if (name === "prop") return this.setProperty(op);
    if (name === "call") return this.callMethod(op);
    const id = op.id;
    if (!isId(id)) return false;
    const value = (key, text) => {
      const v = op[key];
      if (typeof v !== "string") return null;
      const max = text ? this.t.maxText : this.t.maxAttr;
      if (v.length > max) {
        if (text) this.textLimit(v.length);
        else this.attributeLimit(v.length);
        return null;
      }
      return v;
    };
    switch (name) {
      case "el": {
        const tag = bounded(op.tag, maxTag);
        if (tag === null) return false;
        const hasNs = "ns" in op;
        if (hasNs && op.ns !== "svg") return false;
        const attrs = op.attrs;
        if ("attrs" in op && (attrs === null || typeof attrs !== "object" || Array.isArray(attrs))) return false;
        const list = attrs ? Object.entries(attrs).map(([k, v]) => [k, typeof v === "string" ? v : null]) : [];
        return this.createElement(id, tag, hasNs, list);
      }
      case "text":
      case "comment":
      case "data": {
        const data = value("data", true);
        if (data === null) return false;
        return name === "data" ? this.setData(id, data) : this.createCharacterNode(id, data, name === "text");
      }
      case "attr":
      case "rattr":
      case "style": {
        const attribute = bounded(op.name, maxName);
        if (attribute === null) return false;
        if (name === "rattr") return this.removeAttribute(id, attribute);
        const v = value("value", false);
        if (v === null) return false;
        if (name === "attr") return this.setAttribute(id, attribute, v);
        return this.setStyle(id, attribute, v, op.important === true);
      }
      case "ins": {
        let parent = op.parent;
        if (!isId(parent) && parent !== 1) return false;
        if (!("before" in op)) return false;
        const before = op.before;
        if (before !== null && !isId(before)) return false;
        return this.insertNode(parent, id, before);
      }
      case "rm":
        return this.removeNode(id);
      case "canvas": {
        if (!Array.isArray(op.cmds)) return false;
        if (op.cmds.length > this.t.maxCanvasCommands)
          return this.stopWidget(
            `Canvas limit exceeded: ${op.cmds.length} commands in one send (max ${this.t.maxCanvasCommands})`);
        return this.applyCanvasOp(id, op.cmds);
      }
    }
    return false;
  }

  setProperty(op) {
    const id = op.id;
    if (!isId(id) || typeof op.name !== "string") return false;
    const property = this.t.props.get(op.name);
    if (!property) return false;
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element") return false;
    if (!("value" in op)) return false;
    const v = op.value;
    let type;
    if (typeof v === "boolean") type = "boolean";
    else if (typeof v === "number" && Number.isFinite(v)) type = "number";
    else if (typeof v === "string") type = "string";
    else return false;
    if (type !== property.type) return false;
    if (typeof v === "string" && v.length > this.t.maxText) return this.textLimit(v.length);
    if (!n.rendered) return true;
    if (property.tags && !property.tags.has(n.tag)) return true;
    if (typeof v === "string" && !this.updateTextSlot(n, "prop:" + op.name, v)) return false;
    this.out.push({ op: "prop", id, name: op.name, value: v });
    return true;
  }

  callMethod(op) {
    const id = op.id;
    if (!isId(id) || typeof op.method !== "string") return false;
    const count = this.t.methods.get(op.method);
    if (count === undefined) return false;
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element") return false;
    if (!n.rendered) return true;
    const scroll = op.method === "scrollIntoView";
    const args = op.args;
    let list = [];
    if (scroll && (args === undefined || (Array.isArray(args) && args.length === 0))) {
      list = [0, 3, 0, 0];
    } else if (count >= 1) {
      if (!Array.isArray(args) || args.length < count) return false;
      for (let i = 0; i < count; i++) {
        const x = args[i];
        if (typeof x !== "number" || !Number.isFinite(x)) return false;
        list.push(x);
      }
      if (scroll) {
        const highest = [3, 3, 2, 1];
        for (let i = 0; i < Math.min(4, list.length); i++)
          if (Math.round(list[i]) !== list[i] || list[i] < 0 || list[i] > highest[i]) return false;
      }
    }
    this.out.push({ op: "call", id, method: op.method, args: list });
    return true;
  }

  createElement(id, tag, svg, input) {
    if (!validTag(tag)) return false;
    const t = lower(tag);
    const tables = this.t;
    const isStyle = t === "style";
    let rendered = null;
    let adopt = null;
    let attributes = [];
    if (svg && isStyle) rendered = "style";
    else if (!svg || isStyle) {
      if (tables.dropped.has(t)) {
        if (!tables.securityDropped.has(t)) this.diag("profile", `<${t}> dropped`);
        else if (t !== "script" && t !== "title" && t !== "meta") this.diag("tag-dropped", `<${t}>`);
      } else if (tables.replace.has(t)) {
        rendered = tables.replace.get(t);
        attributes.push(["data-bx-tag", t]);
        this.diag("profile", `<${t}> rendered as <${rendered}>`);
      } else if (!isStyle && !tables.html.has(t)) {
        rendered = "span";
        attributes.push(["data-bx-tag", t]);
        this.diag("tag-replaced", `<${t}> rendered as <span>`);
      } else rendered = t;
      if (rendered !== null && t in this.adopted) {
        if (!this.adopted[t]) {
          this.adopted[t] = true;
          adopt = t;
        } else {
          rendered = "div";
          attributes = [["data-bx-tag", t]];
        }
      }
    } else if (tables.svg.has(t) && (!tables.dropped.has(t) || t === "title")) rendered = tables.svg.get(t);
    else if (!tables.dropped.has(t)) this.diag("tag-dropped", `<svg:${tag}>`);

    this.seq++;
    if (this.nodes.has(id) || this.nodes.size >= tables.maxNodes) return false;
    const n = this.node(id, "element");
    this.nodes.set(id, n);
    n.tag = rendered ?? "";
    n.svg = svg;
    n.rendered = rendered !== null;
    n.isStyle = isStyle;
    n.adopted = adopt !== null;
    n.seq = this.seq;
    if (rendered === null) return true;
    const fail = () => {
      n.rendered = false;
      n.adopted = false;
      n.tag = "";
      return false;
    };
    if (!svg && n.tag === "canvas" && !this.canvasResize(n, 300, 150)) return fail();
    for (const [name, value] of input) {
      if (value === null) continue;
      if (value.length > tables.maxAttr) {
        if (tables.stop) {
          this.attributeLimit(value.length);
          return fail();
        }
        continue;
      }
      if (!this.canvasSizeAttribute(n, name, value)) return fail();
      for (const pair of this.sanitizeAttribute(n, name, value))
        if (this.countAttribute(n, pair[0], pair[1])) attributes.push(pair);
    }
    const record = { op: "el", id, tag: n.tag };
    if (svg) record.ns = "svg";
    record.attrs = attributes;
    if (adopt !== null) record.adopt = adopt;
    this.out.push(record);
    return true;
  }

  attributeName(n, name) {
    if (!validAttribute(name)) return null;
    const l = lower(name);
    if (l.startsWith("on")) return null;
    if (n.svg) {
      if (l === "xlink:href") return "href";
      if (this.t.svgCase.has(l)) return this.t.svgCase.get(l);
    }
    return l;
  }

  sanitizeAttribute(node, name, value) {
    const n = this.attributeName(node, name);
    if (n === null) return [];
    const l = lower(n);
    const t = this.t;
    if (l === "style") return [["style", cssAttr(value)]];
    if (t.url.has(l)) return this.urlAttribute(node, n, l, value);
    if (l.startsWith("data-bx-")) return [];
    if (l.startsWith("data-") || l.startsWith("aria-")) return [[l, value]];
    if (t.silent.has(l)) return [];
    if (!(node.svg ? t.svgAttrs : t.attrs).has(l)) {
      this.diag("attr-dropped", `${node.tag}[${l}]`);
      return [];
    }
    if (!node.svg) return [[n, value]];
    const context = `${node.tag}[${l}]`;
    if (t.animTags.has(node.tag)) {
      if (l === "attributename" && mentionsSrcOrHref(value)) return [];
      if (t.anim.has(l)) {
        const parts = [];
        for (const part of value.split(";")) {
          const answer = cssValue(part, context);
          if (answer === null) return [];
          parts.push(answer);
        }
        return [[n, parts.join(";")]];
      }
    }
    if (t.css.has(l)) {
      const answer = cssValue(value, context);
      return answer === null ? [] : [[n, answer]];
    }
    if (l === "font-family") {
      const answer = cssProp("font-family", value).slice(1);
      return answer ? [[n, answer]] : [];
    }
    return [[n, value]];
  }

  urlAttribute(node, n, l, value) {
    const tag = node.tag;
    const mime = this.t.mime;
    const blocked = () => {
      this.diag("url-blocked", `${tag}[${l}]=${clipped(value, 80)}`);
      return [];
    };
    const href = l === "href" || l === "xlink:href";
    if (tag === "a" && href) {
      const normal = normalizeURL(value);
      if (!normal.startsWith("#")) return [[n, "#"], ["data-bx-link", ""]];
      return [[n, checkURLValue(value, false, mime) ?? "#"]];
    }
    if (node.svg) {
      if (!href) return blocked();
      if (tag === "image") {
        const answer = checkURLValue(value, true, mime);
        if (answer !== null && !answer.startsWith("#")) return [[n, answer]];
        return blocked();
      }
      if (this.t.fragTags.has(tag)) {
        const answer = checkURLValue(value, tag === "feImage", mime);
        if (answer !== null) return [[n, answer]];
      }
      return blocked();
    }
    if (l === "src" && (tag === "img" || tag === "input")) {
      const answer = checkURLValue(value, true, mime);
      if (answer !== null && !answer.startsWith("#")) return [["src", answer]];
      this.diag("url-blocked", `${tag}[${l}]=${clipped(value, 80)}`);
      return tag === "img" ? [["src", this.t.placeholder], ["data-bx-placeholder", ""]] : [];
    }
    if (l === "usemap") return [];
    return blocked();
  }

  countAttribute(n, name, value) {
    const t = this.t;
    if (t.textBudget <= 0 && t.complexTextBudget <= 0) return true;
    if (name === "style") return this.updateTextSlot(n, "attr:" + name, quotedText(value));
    const text = t.textAttrs.has(name) || t.textAttrPrefixes.some((p) => name.startsWith(p));
    return !text || this.updateTextSlot(n, "attr:" + name, value);
  }

  setAttribute(id, name, value) {
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element") return false;
    if (!n.rendered) return true;
    if (!this.canvasSizeAttribute(n, name, value)) return false;
    const pairs = this.sanitizeAttribute(n, name, value);
    if (pairs.length === 0) {
      const effective = this.attributeName(n, name);
      if (effective !== null) {
        this.dropTextSlot(n, "attr:" + effective);
        this.out.push({ op: "rattr", id, name: effective });
      }
      return true;
    }
    for (const [pairName, pairValue] of pairs) {
      if (!this.countAttribute(n, pairName, pairValue)) return false;
      this.out.push({ op: "attr", id, name: pairName, value: pairValue });
    }
    return true;
  }

  removeAttribute(id, name) {
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element") return false;
    if (!n.rendered) return true;
    const effective = this.attributeName(n, name);
    if (effective === null) return true;
    if (!this.canvasSizeAttribute(n, name, null)) return false;
    this.dropTextSlot(n, "attr:" + effective);
    this.out.push({ op: "rattr", id, name: effective });
    if (n.tag === "a" && (effective === "href" || effective === "xlink:href"))
      this.out.push({ op: "rattr", id, name: "data-bx-link" });
    return true;
  }

  createCharacterNode(id, data, text) {
    if (this.nodes.has(id) || this.nodes.size >= this.t.maxNodes) return false;
    const complex = text ? complexUnitCount(data) : 0;
    if (!this.complexBudgetAllows(complex) || !this.churnCheck(data)) return false;
    this.seq++;
    const n = this.node(id, text ? "text" : "comment");
    n.rendered = text;
    n.data = data;
    n.complex = complex;
    n.seq = this.seq;
    this.nodes.set(id, n);
    this.totals.complexText += complex;
    this.totals.totalText += data.length;
    if (text) this.out.push({ op: "text", id, data });
    return true;
  }

  setData(id, data) {
    const n = this.nodes.get(id);
    if (!n || (n.kind !== "text" && n.kind !== "comment")) return false;
    const complex = n.kind === "text" ? complexUnitCount(data) : 0;
    if (!this.complexBudgetAllows(complex - n.complex) || !this.churnCheck(data)) return false;
    this.totals.complexText += complex - n.complex;
    this.totals.totalText += data.length - n.data.length;
    n.complex = complex;
    n.data = data;
    if (n.parent !== null) {
      const parent = this.nodes.get(n.parent);
      if (parent && parent.isStyle) {
        this.markStyleDirty(parent.id);
        return true;
      }
    }
    if (n.rendered) this.out.push({ op: "data", id, data });
    return true;
  }

  insertNode(parentId, id, before) {
    const n = this.nodes.get(id);
    const parent = this.nodes.get(parentId);
    if (!n || !parent || parent.kind === "text" || parent.kind === "comment") return false;
    if (parentId === id) return false;
    for (let up = parent; up.parent !== null;) {
      if (up.parent === id) return false;
      up = this.nodes.get(up.parent);
      if (!up) break;
    }
    if (before !== null) {
      const b = this.nodes.get(before);
      if (!b || b.parent !== parentId || before === id) return false;
    }
    this.detach(n);
    n.parent = parentId;
    const siblings = parent.children;
    let at = before !== null ? siblings.indexOf(before) : siblings.length;
    if (at < 0) at = siblings.length;
    siblings.splice(at, 0, id);
    if (parent.isStyle) this.markStyleDirty(parentId);
    if (n.rendered && !n.adopted && parent.kind === "element" && parent.rendered && !parent.isStyle) {
      let next = null;
      for (let k = at + 1; k < siblings.length && next === null; k++) {
        const s = this.nodes.get(siblings[k]);
        if (s && s.attached) next = siblings[k];
      }
      this.out.push({ op: "ins", parent: parentId, id, before: next });
      n.attached = true;
    } else if (n.rendered && n.kind !== "element" && !n.adopted && parent.isStyle) {
      this.out.push({ op: "rm", id });
      n.rendered = false;
      n.attached = false;
    } else if (n.attached) {
      this.out.push({ op: "ins", parent: this.t.limbo, id, before: null });
      n.attached = false;
    }
    return true;
  }

  detach(n) {
    if (n.parent === null) return;
    const parent = this.nodes.get(n.parent);
    if (parent) {
      const k = parent.children.indexOf(n.id);
      if (k >= 0) parent.children.splice(k, 1);
      if (parent.isStyle) this.markStyleDirty(parent.id);
    }
    n.parent = null;
  }

  markStyleDirty(id) {
    if (!this.dirty.has(id)) this.dirty.set(id, ++this.dirtySeq);
  }

  removeNode(id) {
    const n = this.nodes.get(id);
    if (!n) return false;
    if (n.adopted) {
      for (const child of [...n.children]) if (isId(child)) this.removeNode(child);
      return true;
    }
    this.detach(n);
    if (n.rendered) this.out.push({ op: "rm", id });
    const stack = [id];
    while (stack.length) {
      const current = stack.pop();
      const m = this.nodes.get(current);
      if (!m) continue;
      this.totals.complexText -= m.complex;
      this.totals.totalText -= m.data.length;
      this.totals.cssRules -= m.cssRules;
      this.totals.cssKeyframes -= m.cssKeyframes;
      if (m.canvas) this.totals.canvasPixels -= m.canvas.width * m.canvas.height;
      for (const slot of m.slots.values()) {
        this.totals.totalText -= slot.length;
        this.totals.complexText -= slot.complex;
      }
      const children = m.children;
      this.nodes.delete(current);
      this.dirty.delete(current);
      for (const child of children) {
        const c = this.nodes.get(child);
        if (c && c.rendered && !c.attached) this.out.push({ op: "rm", id: child });
      }
      for (let k = children.length - 1; k >= 0; k--) stack.push(children[k]);
    }
    return true;
  }

  setStyle(id, name, value, important) {
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element") return false;
    if (!n.rendered) return true;
    if (!validProperty(name)) return false;
    let checked = value === "" ? "" : cssProp(name, value);
    checked = checked ? checked.slice(1) : "";
    if (this.t.textBudget > 0 || this.t.complexTextBudget > 0) {
      const slot = "style:" + name;
      if (!this.updateTextSlot(n, slot, quotedText(checked))) {
        this.dropTextSlot(n, slot);
        checked = "";
      }
    }
    this.out.push({ op: "style", id, name, value: checked, important });
    return true;
  }

  sheetText(n) {
    let sheet = "";
    for (const child of n.children) {
      const c = this.nodes.get(child);
      if (c && c.kind !== "element") sheet += c.data;
    }
    const answer = cssSheetText(sheet);
    if (this.t.textBudget > 0 || this.t.complexTextBudget > 0) {
      if (!this.updateTextSlot(n, "sheet", quotedText(answer))) {
        this.dropTextSlot(n, "sheet");
        return "";
      }
    }
    if (this.t.cssRules >= 1 || this.t.keyframes >= 1) {
      const counts = scanStylesheet(answer);
      this.totals.cssRules += counts.rules - n.cssRules;
      this.totals.cssKeyframes += counts.keyframes - n.cssKeyframes;
      n.cssRules = counts.rules;
      n.cssKeyframes = counts.keyframes;
    }
    return answer;
  }

  updateTextSlot(n, slot, text) {
    const t = this.t;
    if (t.textBudget <= 0 && t.complexTextBudget <= 0) return true;
    const length = text.length;
    if (length > t.maxText) return this.textLimit(length);
    const old = n.slots.get(slot) ?? { length: 0, complex: 0 };
    const complex = complexUnitCount(text);
    const growth = complex - old.complex;
    if (!this.complexBudgetAllows(growth) || !this.churnCheck(text)) return false;
    this.totals.totalText += length - old.length;
    this.totals.complexText += growth;
    if (length === 0) n.slots.delete(slot);
    else n.slots.set(slot, { length, complex });
    return true;
  }

  dropTextSlot(n, slot) {
    const old = n.slots.get(slot);
    if (!old) return;
    this.totals.totalText -= old.length;
    this.totals.complexText -= old.complex;
    n.slots.delete(slot);
  }

  complexBudgetAllows(growth) {
    const budget = this.t.complexTextBudget;
    if (growth <= 0 || budget <= 0 || this.totals.complexText + growth <= budget) return true;
    this.diag("text-budget", `document complex-script text over ${budget} units`);
    return false;
  }

  churnCheck(text) {
    if (this.t.textBudget <= 0 || !isComplexText(text)) return true;
    if (this.takeChurnTokens(complexTextUnits(text))) return true;
    this.diag("text-churn", "text changes over 1024 units per second");
    return false;
  }

  takeChurnTokens(units) {
    if (this.loading) return true;
    const now = Date.now() / 1000;
    if (this.churnAt !== null)
      this.churnTokens = Math.min(bucketSize, this.churnTokens + Math.max(now - this.churnAt, 0) * refillPerSecond);
    this.churnAt = now;
    if (this.churnTokens < units) return false;
    this.churnTokens -= units;
    return true;
  }

  canvasResize(n, width, height) {
    const area = n.canvas ? n.canvas.width * n.canvas.height : 0;
    const total = this.totals.canvasPixels - area + width * height;
    if (this.t.canvasPixels >= 1 && !(total <= this.t.canvasPixels)) return this.stopWidget(this.pixelMessage(total));
    n.canvas = { width, height };
    this.totals.canvasPixels = total;
    return true;
  }

  pixelMessage(total) {
    return `Canvas limit exceeded: canvases of ${total} pixels together (max ${this.t.canvasPixels})`;
  }

  canvasSizeAttribute(n, name, value) {
    if (n.svg || n.tag !== "canvas") return true;
    const l = lower(name);
    if (l !== "width" && l !== "height") return true;
    const width = l === "width";
    const dimension = canvasDimension(value) ?? (width ? 300 : 150);
    const size = n.canvas ?? { width: 300, height: 150 };
    return width ? this.canvasResize(n, dimension, size.height) : this.canvasResize(n, size.width, dimension);
  }

  checkCanvasCommands(commands) {
    const answer = canvasCmds(JSON.stringify(commands), (id) => this.renderedTag(id));
    if (this.stopReason) return null;
    const parsed = JSON.parse(answer || "[]");
    return parsed.filter((command) => this.chargeCanvasText(command));
  }

  chargeCanvasText(command) {
    if (this.t.textBudget < 1 || !Array.isArray(command) || command.length < 3) return true;
    const [head, method, text] = command;
    if (head !== "c" || (method !== "fillText" && method !== "strokeText") || typeof text !== "string") return true;
    if (!isComplexText(text) || this.takeChurnTokens(complexTextUnits(text))) return true;
    this.diag("text-churn", "text changes over 1024 units per second");
    return false;
  }

  applyCanvasOp(id, commands) {
    const n = this.nodes.get(id);
    if (!n || n.kind !== "element" || n.tag !== "canvas") return false;
    const resizes = canvasResizes(commands);
    const headed = commands.filter((c) => Array.isArray(c) && c[0] === "r").length;
    if (headed !== resizes.length) return false;
    if (this.t.canvasPixels > 0) {
      const others = this.totals.canvasPixels - (n.canvas ? n.canvas.width * n.canvas.height : 0);
      for (const r of resizes) {
        const total = others + Math.trunc(r.width) * Math.trunc(r.height);
        if (total > this.t.canvasPixels) {
          if (r.index >= 1 && !this.checkCanvasCommands(commands.slice(0, r.index))) return false;
          return this.stopWidget(this.pixelMessage(total));
        }
      }
    }
    const kept = this.checkCanvasCommands(commands);
    if (!kept) return false;
    if (kept.length) this.out.push({ op: "canvas", id, cmds: kept });
    for (const r of resizes) if (!this.canvasResize(n, Math.trunc(r.width), Math.trunc(r.height))) return false;
    return true;
  }
}
