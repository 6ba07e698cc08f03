// The widget's document: nodes with ids, the tree operations of the DOM, and the ops that mirror
// every change of the connected tree to the page. Ids are allocated at creation from 2 and never
// reused; a node's ops are sent when it joins the document, "rm" when it leaves, and everything
// again when it returns.
import { parseHTML, voidElements } from "./html.js";
import { compileSelector } from "./selectors.js";
import {
  aIndexOf,
  aJoin,
  aPush,
  aSlice,
  aSplice,
  reTest,
  defineProperty,
  dict,
  isArray,
  objectCreate,
  sIndexOf,
  sLower,
  sReplace,
  sSlice,
  sSplit,
  sStarts,
  sTrim,
  sUpper,
  hiddenSlot,
  weakTable,
} from "./prims.js";

const ELEMENT = 1,
  TEXT = 3,
  COMMENT = 8,
  DOCUMENT = 9,
  FRAGMENT = 11;

const formControls = { input: true, textarea: true, select: true };
const FunctionClass = Function;
const TypeErrorClass = TypeError;
const ProxyClass = Proxy;

// env: { emit(op), queueScript(rec), listenerAdded(type, rec, options), listenerRemoved(type),
//        formControlCreated(), reportError(error), query(obj), dispatchEvent(rec, event), rect(rec), box(rec),
//        client(rec) }
export function createDOM(env) {
  const records = hiddenSlot();
  const byId = dict();
  let nextId = 2;
  const none = Object.freeze([]);

  const st = (node) => {
    const r = node === null || node === undefined ? undefined : records.get(node);
    if (!r) throw new TypeErrorClass("parameter is not of type 'Node'");
    return r;
  };
  const stOrNull = (node) => (node === null || node === undefined ? null : st(node));
  const nodeOf = (r) => (r ? r.node : null);

  // A record holds only what its node uses: rarely set fields and empty lists come from the
  // shared prototype, and the node object a widget sees is made when first asked for (the text
  // of ten thousand rows never needs one), so a document of many nodes stays small.
  const recordProto = objectCreate(null);
  recordProto.ns = null;
  recordProto.name = "#text";
  recordProto.attrs = none;
  recordProto.kids = none;
  recordProto.data = "";
  recordProto.listeners = none;
  recordProto.handlers = null;
  recordProto.props = null;
  recordProto.selection = undefined;
  recordProto.style = null;
  recordProto.n = null;
  defineProperty(recordProto, "node", {
    get() {
      return this.n || makeNode(this);
    },
  });
  // The kind, too, comes from a prototype of its own.
  const kindProtos = [];
  for (const kind of [ELEMENT, TEXT, COMMENT, DOCUMENT, FRAGMENT]) {
    kindProtos[kind] = objectCreate(recordProto);
    kindProtos[kind].kind = kind;
  }
  function newRecord(kind, name, ns) {
    const r = objectCreate(kindProtos[kind]);
    r.id = kind === DOCUMENT ? 1 : nextId++;
    r.parent = null;
    if (kind !== TEXT) r.name = name;
    if (ns) r.ns = ns;
    // Character data has no children: it keeps the shared empty list.
    if (kind !== TEXT && kind !== COMMENT) r.kids = [];
    return r;
  }

  function connected(r) {
    while (r.parent) r = r.parent;
    return r.kind === DOCUMENT;
  }

  // Op emission.
  function attrsObject(r) {
    const o = {};
    for (let k = 0; k < r.attrs.length; k += 2) defineProperty(o, r.attrs[k], { value: r.attrs[k + 1], enumerable: true, writable: true, configurable: true });
    return o;
  }
  // Only nodes in the page's mirror are found by id.
  function forget(r) {
    delete byId[r.id];
    for (let k = 0; k < r.kids.length; k++) forget(r.kids[k]);
  }
  function emitCreate(r) {
    byId[r.id] = r;
    if (r.kind === ELEMENT) {
      // Fields set one by one, so no prototype: an accessor the widget put on Object.prototype
      // would take them, and the binary encoder would read absent ones from it.
      const op = { __proto__: null, op: "el", id: r.id, tag: r.name };
      if (r.ns === "svg") op.ns = "svg";
      if (r.attrs.length) op.attrs = attrsObject(r);
      env.emit(op);
      for (let k = 0; k < r.kids.length; k++) {
        emitCreate(r.kids[k]);
        env.emit({ op: "ins", id: r.kids[k].id, parent: r.id, before: null });
      }
      if (r.props) for (const name in r.props) env.emit({ op: "prop", id: r.id, name, value: r.props[name] });
      if (r.name === "select") emitSelection(r);
    } else {
      env.emit({ op: r.kind === TEXT ? "text" : "comment", id: r.id, data: r.data });
    }
  }

  // Tree edits.
  function detach(r) {
    const p = r.parent;
    if (!p) return;
    aSplice(p.kids, aIndexOf(p.kids, r), 1);
    r.parent = null;
  }
  function insert(parent, child, before) {
    if (parent.kids === none || (parent.kind !== ELEMENT && parent.kind !== DOCUMENT && parent.kind !== FRAGMENT))
      throw new TypeErrorClass("This node type does not support this method.");
    if (child.kind === FRAGMENT) {
      const kids = aSlice(child.kids, 0, child.kids.length);
      for (let k = 0; k < kids.length; k++) insert(parent, kids[k], before);
      return;
    }
    for (let a = parent; a; a = a.parent) if (a === child) throw new TypeErrorClass("The new child element contains the parent.");
    if (child.kind === DOCUMENT) throw new TypeErrorClass("A document cannot be inserted.");
    if (before && before.parent !== parent) throw new TypeErrorClass("The node before which the new node is to be inserted is not a child of this node.");
    if (before === child) before = nextSibling(child);
    const was = connected(child);
    const oldParent = child.parent;
    if (oldParent) env.mutated("childList", oldParent, { removed: child });
    detach(child);
    if (before) aSplice(parent.kids, aIndexOf(parent.kids, before), 0, child);
    else aPush(parent.kids, child);
    child.parent = parent;
    env.mutated("childList", parent, { added: child });
    const now = connected(parent);
    if (now) {
      if (!was) emitCreate(child);
      env.emit({ op: "ins", id: child.id, parent: parent.id, before: before ? before.id : null });
      if (!was) scriptsIn(child);
    } else if (was) {
      forget(child);
      env.emit({ op: "rm", id: child.id });
    }
  }
  function remove(child) {
    if (!child.parent) return;
    env.mutated("childList", child.parent, { removed: child });
    const was = connected(child);
    detach(child);
    if (was) {
      forget(child);
      env.emit({ op: "rm", id: child.id });
    }
  }
  function scriptsIn(r) {
    if (r.kind !== ELEMENT) return;
    if (r.name === "script" && r.ns !== "svg" && !r.started) {
      r.started = true;
      env.queueScript(r);
    }
    for (let k = 0; k < r.kids.length; k++) scriptsIn(r.kids[k]);
  }
  function nextSibling(r) {
    const p = r.parent;
    if (!p) return null;
    return p.kids[aIndexOf(p.kids, r) + 1] || null;
  }
  function prevSibling(r) {
    const p = r.parent;
    if (!p) return null;
    return p.kids[aIndexOf(p.kids, r) - 1] || null;
  }

  // Attributes.
  function getAttr(r, name) {
    for (let k = 0; k < r.attrs.length; k += 2) if (r.attrs[k] === name) return r.attrs[k + 1];
    return null;
  }
  function setAttr(r, name, value, quiet) {
    value = "" + value;
    if (!quiet) env.mutated("attributes", r, { name, old: getAttr(r, name) });
    let found = false;
    for (let k = 0; k < r.attrs.length; k += 2)
      if (r.attrs[k] === name) {
        r.attrs[k + 1] = value;
        found = true;
      }
    if (!found) {
      // Names and values alternate in one list, made at the first attribute.
      if (r.attrs === none) r.attrs = [];
      aPush(r.attrs, name);
      aPush(r.attrs, value);
    }
    if (name === "style") r.style = null;
    if (sStarts(name, "on") && name.length > 2) setHandler(r, sSlice(name, 2, name.length), compileHandler(value));
    if (name === "src" && r.name === "img") imageSourceSet(r, value);
    if (!quiet && connected(r)) env.emit({ op: "attr", id: r.id, name, value });
  }
  // An image loads when the page can show it: only data: images of the kinds validation keeps
  // ever do. It loads or fails after the script that set its source, as a page's image does.
  const loadableImage = /^data:image\/(png|gif|jpeg|webp)[;,]/i;
  function imageSourceSet(r, value) {
    const attempt = (r.imageAttempt = (r.imageAttempt || 0) + 1);
    r.imageComplete = false;
    env.soon(() => {
      if (r.imageAttempt !== attempt) return;
      r.imageComplete = true;
      env.fire(r, reTest(loadableImage, value) ? "load" : "error");
    });
  }
  function removeAttr(r, name) {
    for (let k = 0; k < r.attrs.length; k += 2)
      if (r.attrs[k] === name) {
        env.mutated("attributes", r, { name, old: r.attrs[k + 1] });
        aSplice(r.attrs, k, 2);
        if (name === "style") r.style = null;
        if (connected(r)) env.emit({ op: "rattr", id: r.id, name });
        return;
      }
  }
  function compileHandler(code) {
    try {
      return new FunctionClass("event", code);
    } catch (e) {
      env.reportError(e);
      return null;
    }
  }

  // Listeners.
  function addListener(r, type, fn, options) {
    if (typeof fn !== "function" && !(fn && typeof fn === "object")) return;
    const capture = typeof options === "boolean" ? options : !!(options && options.capture);
    for (let k = 0; k < r.listeners.length; k++) {
      const l = r.listeners[k];
      if (l.type === type && l.fn === fn && l.capture === capture) return;
    }
    const once = !!(options && typeof options === "object" && options.once);
    const passive = options && typeof options === "object" ? options.passive : undefined;
    if (r.listeners === none) r.listeners = [];
    aPush(r.listeners, { type, fn, capture, once, passive, removed: false });
    env.listenerAdded(type, r, passive);
  }
  function removeListener(r, type, fn, options) {
    const capture = typeof options === "boolean" ? options : !!(options && options.capture);
    for (let k = 0; k < r.listeners.length; k++) {
      const l = r.listeners[k];
      if (l.type === type && l.fn === fn && l.capture === capture) {
        l.removed = true;
        aSplice(r.listeners, k, 1);
        env.listenerRemoved(type);
        return;
      }
    }
  }
  function setHandler(r, type, fn) {
    if (!r.handlers) r.handlers = dict();
    const old = r.handlers[type];
    if (old) removeListener(r, type, old.wrapper, false);
    if (typeof fn !== "function") {
      r.handlers[type] = undefined;
      return;
    }
    const wrapper = function (event) {
      const result = fn.call(this, event);
      if (result === false) event.preventDefault();
      return result;
    };
    r.handlers[type] = { fn, wrapper };
    addListener(r, type, wrapper, false);
  }

  // Text.
  function textOf(r) {
    if (r.kind === TEXT || r.kind === COMMENT) return r.data;
    let out = "";
    const walk = (x) => {
      for (let k = 0; k < x.kids.length; k++) {
        const c = x.kids[k];
        if (c.kind === TEXT) out += c.data;
        else if (c.kind === ELEMENT) walk(c);
      }
    };
    walk(r);
    return out;
  }
  function setData(r, data) {
    env.mutated("characterData", r, { old: r.data });
    r.data = "" + data;
    if (connected(r)) env.emit({ op: "data", id: r.id, data: r.data });
  }
  function setText(r, text) {
    text = text === null || text === undefined ? "" : "" + text;
    if (r.kind === TEXT || r.kind === COMMENT) return setData(r, text);
    // A lone text child keeps its node: the page only updates its data.
    if (r.kids.length === 1 && r.kids[0].kind === TEXT && text !== "") return setData(r.kids[0], text);
    while (r.kids.length) remove(r.kids[r.kids.length - 1]);
    if (text !== "") insert(r, makeText(text), null);
  }

  // Serialisation.
  const escText = (s) => sReplace(sReplace(sReplace(sReplace(s, /&/g, "&amp;"), /</g, "&lt;"), />/g, "&gt;"), /\u00a0/g, "&nbsp;");
  const escAttr = (s) => sReplace(sReplace(sReplace(s, /&/g, "&amp;"), /"/g, "&quot;"), /\u00a0/g, "&nbsp;");
  const rawTextTags = { script: true, style: true, xmp: true, iframe: true, noembed: true, noframes: true, noscript: true };
  function serialize(r, parentName) {
    if (r.kind === TEXT) return rawTextTags[parentName] ? r.data : escText(r.data);
    if (r.kind === COMMENT) return "<!--" + r.data + "-->";
    if (r.kind !== ELEMENT) return inner(r);
    let out = "<" + r.name;
    for (let k = 0; k < r.attrs.length; k += 2) out += " " + r.attrs[k] + '="' + escAttr(r.attrs[k + 1]) + '"';
    out += ">";
    if (voidElements[r.name] && r.ns !== "svg") return out;
    return out + inner(r) + "</" + r.name + ">";
  }
  function inner(r) {
    let out = "";
    for (let k = 0; k < r.kids.length; k++) out += serialize(r.kids[k], r.name);
    return out;
  }

  // Building records from parsed trees.
  function fromParsed(p) {
    if (p.t === "text") return makeText(p.data);
    if (p.t === "comment") return makeComment(p.data);
    const r = makeElement(p.name, p.ns);
    for (let k = 0; k < p.attrs.length; k++) setAttr(r, p.attrs[k][0], p.attrs[k][1], true);
    for (let k = 0; k < p.kids.length; k++) {
      const c = fromParsed(p.kids[k]);
      aPush(r.kids, c);
      c.parent = r;
    }
    return r;
  }
  function setInnerHTML(r, html) {
    while (r.kids.length) remove(r.kids[r.kids.length - 1]);
    const parsed = parseHTML(html === null || html === undefined ? "" : "" + html, true, r.ns);
    for (let k = 0; k < parsed.kids.length; k++) {
      const c = fromParsed(parsed.kids[k]);
      markStarted(c);
      insert(r, c, null);
    }
  }
  // Scripts that arrive through innerHTML never run.
  function markStarted(r) {
    if (r.kind !== ELEMENT) return;
    if (r.name === "script") r.started = true;
    for (let k = 0; k < r.kids.length; k++) markStarted(r.kids[k]);
  }

  // Traversal.
  function descendants(r, pred, first) {
    const out = [];
    const walk = (x) => {
      for (let k = 0; k < x.kids.length; k++) {
        const c = x.kids[k];
        if (c.kind !== ELEMENT) continue;
        if (pred(c)) {
          aPush(out, c.node);
          if (first) return true;
        }
        if (walk(c)) return true;
      }
      return false;
    };
    walk(r);
    return out;
  }
  const elementKids = (r) => {
    const out = [];
    for (let k = 0; k < r.kids.length; k++) if (r.kids[k].kind === ELEMENT) aPush(out, r.kids[k].node);
    return out;
  };
  const toRecords = (nodes) => {
    const out = [];
    for (let k = 0; k < nodes.length; k++) {
      const n = nodes[k];
      aPush(out, typeof n === "string" ? makeText(n) : st(n));
    }
    return out;
  };

  // Style declarations, kept in the "style" attribute and sent as "style" ops.
  const kebab = (name) => (sStarts(name, "--") ? name : sReplace(name, /[A-Z]/g, (m) => "-" + sLower(m)));
  function parseDecls(text) {
    const decls = [];
    const parts = sSplit(text || "", ";");
    for (let k = 0; k < parts.length; k++) {
      const c = sIndexOf(parts[k], ":");
      if (c < 0) continue;
      const name = sTrim(sSlice(parts[k], 0, c));
      let value = sTrim(sSlice(parts[k], c + 1, parts[k].length));
      let important = false;
      const m = /\s*!\s*important\s*$/i.exec(value);
      if (m) {
        important = true;
        value = sSlice(value, 0, value.length - m[0].length);
      }
      if (name) aPush(decls, [sStarts(name, "--") ? name : sLower(name), value, important]);
    }
    return decls;
  }
  function declText(decls) {
    const parts = [];
    for (let k = 0; k < decls.length; k++) aPush(parts, decls[k][0] + ": " + decls[k][1] + (decls[k][2] ? " !important" : "") + ";");
    return aJoin(parts, " ");
  }
  function setStyleProperty(r, name, value, important) {
    const decls = parseDecls(getAttr(r, "style"));
    value = value === null || value === undefined ? "" : sTrim("" + value);
    let k = 0;
    while (k < decls.length && decls[k][0] !== name) k++;
    if (value === "") {
      if (k < decls.length) aSplice(decls, k, 1);
    } else if (k < decls.length) decls[k] = [name, value, !!important];
    else aPush(decls, [name, value, !!important]);
    setAttr(r, "style", declText(decls), true);
    if (connected(r)) {
      const op = { __proto__: null, op: "style", id: r.id, name, value };
      if (important) op.important = true;
      env.emit(op);
    }
  }
  function styleObject(r) {
    const api = {
      setProperty: (name, value, priority) => setStyleProperty(r, kebab("" + name), value, priority === "important"),
      getPropertyValue: (name) => {
        const decls = parseDecls(getAttr(r, "style"));
        for (let k = 0; k < decls.length; k++) if (decls[k][0] === "" + name) return decls[k][1];
        return "";
      },
      removeProperty: (name) => {
        const old = api.getPropertyValue(name);
        setStyleProperty(r, "" + name, "", false);
        return old;
      },
    };
    return new ProxyClass(api, {
      get(target, key) {
        if (typeof key !== "string") return undefined;
        if (key === "setProperty" || key === "getPropertyValue" || key === "removeProperty") return target[key];
        if (key === "cssText") return getAttr(r, "style") || "";
        if (key === "length") return parseDecls(getAttr(r, "style")).length;
        return target.getPropertyValue(kebab(key));
      },
      set(target, key, value) {
        if (typeof key !== "string") return true;
        if (key === "cssText") {
          const old = parseDecls(getAttr(r, "style"));
          for (let k = 0; k < old.length; k++) setStyleProperty(r, old[k][0], "", false);
          const decls = parseDecls("" + value);
          for (let k = 0; k < decls.length; k++) setStyleProperty(r, decls[k][0], decls[k][1], decls[k][2]);
        } else setStyleProperty(r, kebab(key), value, false);
        return true;
      },
    });
  }

  // Public classes.
  class EventTarget {
    addEventListener(type, fn, options) {
      addListener(st(this), "" + type, fn, options);
    }
    removeEventListener(type, fn, options) {
      removeListener(st(this), "" + type, fn, options);
    }
    dispatchEvent(event) {
      return env.dispatchEvent(st(this), event);
    }
  }
  class Node extends EventTarget {
    get nodeType() {
      return st(this).kind;
    }
    get nodeName() {
      const r = st(this);
      if (r.kind === ELEMENT) return r.ns === "svg" ? r.name : sUpper(r.name);
      return r.kind === TEXT ? "#text" : r.kind === COMMENT ? "#comment" : r.kind === DOCUMENT ? "#document" : "#document-fragment";
    }
    get parentNode() {
      return nodeOf(st(this).parent);
    }
    get parentElement() {
      const p = st(this).parent;
      return p && p.kind === ELEMENT ? p.node : null;
    }
    get childNodes() {
      const r = st(this);
      const out = [];
      for (let k = 0; k < r.kids.length; k++) aPush(out, r.kids[k].node);
      return out;
    }
    get firstChild() {
      return nodeOf(st(this).kids[0]);
    }
    get lastChild() {
      const kids = st(this).kids;
      return nodeOf(kids[kids.length - 1]);
    }
    get nextSibling() {
      return nodeOf(nextSibling(st(this)));
    }
    get previousSibling() {
      return nodeOf(prevSibling(st(this)));
    }
    get isConnected() {
      return connected(st(this));
    }
    get ownerDocument() {
      return st(this).kind === DOCUMENT ? null : document;
    }
    get textContent() {
      const r = st(this);
      return r.kind === DOCUMENT ? null : textOf(r);
    }
    set textContent(v) {
      setText(st(this), v);
    }
    get nodeValue() {
      const r = st(this);
      return r.kind === TEXT || r.kind === COMMENT ? r.data : null;
    }
    set nodeValue(v) {
      const r = st(this);
      if (r.kind === TEXT || r.kind === COMMENT) setData(r, v);
    }
    appendChild(child) {
      insert(st(this), st(child), null);
      return child;
    }
    insertBefore(child, before) {
      insert(st(this), st(child), stOrNull(before));
      return child;
    }
    removeChild(child) {
      const c = st(child);
      if (c.parent !== st(this)) throw new TypeErrorClass("The node to be removed is not a child of this node.");
      remove(c);
      return child;
    }
    replaceChild(child, old) {
      const r = st(this);
      const o = st(old);
      if (o.parent !== r) throw new TypeErrorClass("The node to be replaced is not a child of this node.");
      const next = nextSibling(o);
      remove(o);
      insert(r, st(child), next === st(child) ? nextSibling(next) : next);
      return old;
    }
    hasChildNodes() {
      return st(this).kids.length > 0;
    }
    contains(other) {
      if (!other) return false;
      for (let a = st(other); a; a = a.parent) if (a === st(this)) return true;
      return false;
    }
    cloneNode(deep) {
      const clone = (r) => {
        let c;
        if (r.kind === ELEMENT) {
          c = makeElement(r.name, r.ns);
          for (let k = 0; k < r.attrs.length; k += 2) setAttr(c, r.attrs[k], r.attrs[k + 1], true);
        } else if (r.kind === TEXT) c = makeText(r.data);
        else if (r.kind === COMMENT) c = makeComment(r.data);
        else c = newFragment();
        if (deep)
          for (let k = 0; k < r.kids.length; k++) {
            const kid = clone(r.kids[k]);
            aPush(c.kids, kid);
            kid.parent = c;
          }
        return c;
      };
      return clone(st(this)).node;
    }
  }
  defineProperty(Node, "ELEMENT_NODE", { value: ELEMENT });
  defineProperty(Node, "TEXT_NODE", { value: TEXT });
  defineProperty(Node, "COMMENT_NODE", { value: COMMENT });
  defineProperty(Node, "DOCUMENT_NODE", { value: DOCUMENT });
  defineProperty(Node, "DOCUMENT_FRAGMENT_NODE", { value: FRAGMENT });

  // Methods shared by elements, the document and fragments.
  const parentMethods = {
    get children() {
      return elementKids(st(this));
    },
    get childElementCount() {
      return elementKids(st(this)).length;
    },
    get firstElementChild() {
      return elementKids(st(this))[0] || null;
    },
    get lastElementChild() {
      const kids = elementKids(st(this));
      return kids[kids.length - 1] || null;
    },
    querySelector(sel) {
      const match = compileSelector(sel);
      return descendants(st(this), (c) => match(c, null), true)[0] || null;
    },
    querySelectorAll(sel) {
      const match = compileSelector(sel);
      return descendants(st(this), (c) => match(c, null), false);
    },
    getElementsByTagName(name) {
      const n = sLower("" + name);
      return descendants(st(this), (c) => n === "*" || c.name === n, false);
    },
    getElementsByClassName(names) {
      const want = sSplit(sTrim("" + names), /\s+/);
      return descendants(
        st(this),
        (c) => {
          const have = sSplit(sTrim(getAttr(c, "class") || ""), /\s+/);
          for (let k = 0; k < want.length; k++) if (aIndexOf(have, want[k]) < 0) return false;
          return true;
        },
        false,
      );
    },
    append(...nodes) {
      const r = st(this);
      const recs = toRecords(nodes);
      for (let k = 0; k < recs.length; k++) insert(r, recs[k], null);
    },
    prepend(...nodes) {
      const r = st(this);
      const first = r.kids[0] || null;
      const recs = toRecords(nodes);
      for (let k = 0; k < recs.length; k++) insert(r, recs[k], first);
    },
    replaceChildren(...nodes) {
      const r = st(this);
      const recs = toRecords(nodes);
      while (r.kids.length) remove(r.kids[r.kids.length - 1]);
      for (let k = 0; k < recs.length; k++) insert(r, recs[k], null);
    },
  };
  const copyMethods = (from, to) => {
    const names = Object.getOwnPropertyNames(from);
    for (let k = 0; k < names.length; k++) defineProperty(to, names[k], Object.getOwnPropertyDescriptor(from, names[k]));
  };

  // Methods shared by elements and character data.
  const childMethods = {
    remove() {
      remove(st(this));
    },
    before(...nodes) {
      const r = st(this);
      if (!r.parent) return;
      const recs = toRecords(nodes);
      for (let k = 0; k < recs.length; k++) insert(r.parent, recs[k], r);
    },
    after(...nodes) {
      const r = st(this);
      if (!r.parent) return;
      const next = nextSibling(r);
      const recs = toRecords(nodes);
      for (let k = 0; k < recs.length; k++) insert(r.parent, recs[k], next);
    },
    replaceWith(...nodes) {
      const r = st(this);
      const p = r.parent;
      if (!p) return;
      const next = nextSibling(r);
      remove(r);
      const recs = toRecords(nodes);
      for (let k = 0; k < recs.length; k++) insert(p, recs[k], next);
    },
    get nextElementSibling() {
      for (let s = nextSibling(st(this)); s; s = nextSibling(s)) if (s.kind === ELEMENT) return s.node;
      return null;
    },
    get previousElementSibling() {
      for (let s = prevSibling(st(this)); s; s = prevSibling(s)) if (s.kind === ELEMENT) return s.node;
      return null;
    },
  };

  class CharacterData extends Node {
    get data() {
      return st(this).data;
    }
    set data(v) {
      setData(st(this), v);
    }
    get length() {
      return st(this).data.length;
    }
  }
  copyMethods(childMethods, CharacterData.prototype);
  class Text extends CharacterData {
    constructor(data = "") {
      super();
      bind(this, newRecord(TEXT, "#text", null)).data = "" + data;
    }
  }
  class Comment extends CharacterData {
    constructor(data = "") {
      super();
      bind(this, newRecord(COMMENT, "#comment", null)).data = "" + data;
    }
  }
  class DocumentFragment extends Node {
    constructor() {
      super();
      bind(this, newRecord(FRAGMENT, "#document-fragment", null));
    }
  }
  copyMethods(parentMethods, DocumentFragment.prototype);

  class DOMTokenList {
    constructor(r, attrName) {
      records.set(this, { r, attrName });
    }
  }
  const tokens = (self) => {
    const t = records.get(self);
    const text = sTrim(getAttr(t.r, t.attrName) || "");
    return { t, list: text ? sSplit(text, /\s+/) : [] };
  };
  const writeTokens = (t, list) => setAttr(t.r, t.attrName, aJoin(list, " "));
  copyMethods(
    {
      add(...names) {
        const { t, list } = tokens(this);
        for (let k = 0; k < names.length; k++) if (aIndexOf(list, "" + names[k]) < 0) aPush(list, "" + names[k]);
        writeTokens(t, list);
      },
      remove(...names) {
        const { t, list } = tokens(this);
        const kept = [];
        for (let k = 0; k < list.length; k++) if (aIndexOf(names, list[k]) < 0) aPush(kept, list[k]);
        writeTokens(t, kept);
      },
      toggle(name, force) {
        name = "" + name;
        const has = this.contains(name);
        const want = force === undefined ? !has : !!force;
        if (want && !has) this.add(name);
        if (!want && has) this.remove(name);
        return want;
      },
      contains(name) {
        return aIndexOf(tokens(this).list, "" + name) >= 0;
      },
      replace(a, b) {
        if (!this.contains(a)) return false;
        this.remove(a);
        this.add(b);
        return true;
      },
      item(i) {
        return tokens(this).list[i] ?? null;
      },
      get length() {
        return tokens(this).list.length;
      },
      get value() {
        return getAttr(records.get(this).r, records.get(this).attrName) || "";
      },
      toString() {
        return this.value;
      },
    },
    DOMTokenList.prototype,
  );

  const boolProps = { checked: "input", indeterminate: "input", selected: "option", open: "details dialog" };
  class Element extends Node {
    get tagName() {
      return this.nodeName;
    }
    get localName() {
      return st(this).name;
    }
    get namespaceURI() {
      return st(this).ns === "svg" ? "http://www.w3.org/2000/svg" : "http://www.w3.org/1999/xhtml";
    }
    get id() {
      return getAttr(st(this), "id") || "";
    }
    set id(v) {
      setAttr(st(this), "id", v);
    }
    get className() {
      return getAttr(st(this), "class") || "";
    }
    set className(v) {
      setAttr(st(this), "class", v);
    }
    get classList() {
      const r = st(this);
      if (!r.classList) r.classList = new DOMTokenList(r, "class");
      return r.classList;
    }
    get dataset() {
      const r = st(this);
      const attrName = (key) => "data-" + sReplace("" + key, /[A-Z]/g, (m) => "-" + sLower(m));
      return new ProxyClass(objectCreate(null), {
        get: (t, key) => (typeof key === "string" ? (getAttr(r, attrName(key)) ?? undefined) : undefined),
        set: (t, key, v) => {
          if (typeof key === "string") setAttr(r, attrName(key), v);
          return true;
        },
        deleteProperty: (t, key) => {
          if (typeof key === "string") removeAttr(r, attrName(key));
          return true;
        },
      });
    }
    get style() {
      const r = st(this);
      if (!r.style) r.style = styleObject(r);
      return r.style;
    }
    set style(v) {
      this.style.cssText = v;
    }
    getAttribute(name) {
      return getAttr(st(this), sLower("" + name));
    }
    setAttribute(name, value) {
      name = sLower("" + name);
      if (!reTest(/^[^\s"'>/=\u0000]+$/, name)) throw new TypeErrorClass("'" + name + "' is not a valid attribute name.");
      setAttr(st(this), name, value);
    }
    removeAttribute(name) {
      removeAttr(st(this), sLower("" + name));
    }
    hasAttribute(name) {
      return getAttr(st(this), sLower("" + name)) !== null;
    }
    toggleAttribute(name, force) {
      const has = this.hasAttribute(name);
      const want = force === undefined ? !has : !!force;
      if (want && !has) this.setAttribute(name, "");
      if (!want && has) this.removeAttribute(name);
      return want;
    }
    getAttributeNames() {
      const r = st(this);
      const out = [];
      for (let k = 0; k < r.attrs.length; k += 2) aPush(out, r.attrs[k]);
      return out;
    }
    get attributes() {
      const r = st(this);
      const out = [];
      for (let k = 0; k < r.attrs.length; k += 2) aPush(out, { name: r.attrs[k], value: r.attrs[k + 1] });
      return out;
    }
    get innerHTML() {
      return inner(st(this));
    }
    set innerHTML(v) {
      setInnerHTML(st(this), v);
    }
    get outerHTML() {
      return serialize(st(this), "");
    }
    get innerText() {
      return this.textContent;
    }
    set innerText(v) {
      this.textContent = v;
    }
    insertAdjacentHTML(where, html) {
      const r = st(this);
      const parsed = parseHTML("" + html, true, r.ns);
      const recs = [];
      for (let k = 0; k < parsed.kids.length; k++) {
        const c = fromParsed(parsed.kids[k]);
        markStarted(c);
        aPush(recs, c);
      }
      where = sLower("" + where);
      const [parent, before] =
        where === "beforebegin" ? [r.parent, r] : where === "afterbegin" ? [r, r.kids[0] || null] : where === "beforeend" ? [r, null] : [r.parent, nextSibling(r)];
      if (!parent) return;
      for (let k = 0; k < recs.length; k++) insert(parent, recs[k], before);
    }
    matches(sel) {
      return compileSelector(sel)(st(this), null);
    }
    closest(sel) {
      const match = compileSelector(sel);
      for (let r = st(this); r && r.kind === ELEMENT; r = r.parent) if (match(r, null)) return r.node;
      return null;
    }
    click() {
      env.dispatchEvent(st(this), env.makeEvent("click", { bubbles: true, cancelable: true, detail: 0 }));
    }
    focus() {
      const r = st(this);
      if (connected(r)) env.emit({ op: "call", id: r.id, method: "focus", args: [] });
      env.setFocus(r);
    }
    blur() {
      const r = st(this);
      if (connected(r)) env.emit({ op: "call", id: r.id, method: "blur", args: [] });
      env.setFocus(null);
    }
    animate(keyframes, options) {
      return env.animate(st(this), keyframes, options);
    }
    getAnimations() {
      return env.animationsOf(st(this));
    }
    scrollIntoView() {
      const r = st(this);
      if (connected(r)) env.emit({ op: "call", id: r.id, method: "scrollIntoView", args: [] });
    }
    getBoundingClientRect() {
      return env.rect(st(this));
    }
    // The border box as laid out, before transforms: a scaled box keeps its offset size.
    get offsetWidth() {
      return env.box(st(this)).width;
    }
    get offsetHeight() {
      return env.box(st(this)).height;
    }
    get offsetLeft() {
      return env.box(st(this)).left;
    }
    get offsetTop() {
      return env.box(st(this)).top;
    }
    get offsetParent() {
      return nodeOf(env.box(st(this)).parent);
    }
    // The padding box without borders and scrollbars, what a page sizes its content to.
    get clientWidth() {
      return env.client(st(this)).width;
    }
    get clientHeight() {
      return env.client(st(this)).height;
    }
    get value() {
      const r = st(this);
      if (r.name === "select") {
        const option = selectedOption(r);
        return option ? optionValue(option) : "";
      }
      if (r.name === "option") return optionValue(r);
      if (r.props && r.props.value !== undefined) return r.props.value;
      if (r.name === "textarea") return textOf(r);
      return getAttr(r, "value") ?? (r.name === "input" ? "" : undefined);
    }
    set value(v) {
      const r = st(this);
      v = "" + v;
      if (r.name !== "select") return setProp(r, "value", v);
      // The first option of that value, or none; the page does the same with its own options.
      const options = optionsOf(r);
      r.selection = null;
      for (let k = 0; k < options.length && !r.selection; k++) if (optionValue(options[k]) === v) r.selection = options[k];
      if (connected(r)) env.emit({ op: "prop", id: r.id, name: "value", value: v });
    }
    get checked() {
      const r = st(this);
      return r.props && r.props.checked !== undefined ? r.props.checked : getAttr(r, "checked") !== null;
    }
    set checked(v) {
      setProp(st(this), "checked", !!v);
    }
    get disabled() {
      return this.hasAttribute("disabled");
    }
    set disabled(v) {
      this.toggleAttribute("disabled", !!v);
    }
    get hidden() {
      return this.hasAttribute("hidden");
    }
    set hidden(v) {
      this.toggleAttribute("hidden", !!v);
    }
    get href() {
      return this.getAttribute("href") || "";
    }
    set href(v) {
      this.setAttribute("href", v);
    }
    get src() {
      return this.getAttribute("src") || "";
    }
    set src(v) {
      this.setAttribute("src", v);
    }
    get text() {
      return this.textContent;
    }
    set text(v) {
      this.textContent = v;
    }
    get width() {
      return +(this.getAttribute("width") || (st(this).name === "canvas" ? 300 : 0));
    }
    set width(v) {
      this.setAttribute("width", "" + (v >>> 0));
      env.canvasResized(st(this));
    }
    get height() {
      return +(this.getAttribute("height") || (st(this).name === "canvas" ? 150 : 0));
    }
    set height(v) {
      this.setAttribute("height", "" + (v >>> 0));
      env.canvasResized(st(this));
    }
    getContext(kind) {
      return env.canvasContext(st(this), "" + kind);
    }
  }
  copyMethods(parentMethods, Element.prototype);
  copyMethods(childMethods, Element.prototype);
  for (const type of sSplit(
    "click dblclick input change submit keydown keyup keypress focus blur load error scroll wheel " +
      "pointerdown pointerup pointermove pointerenter pointerleave pointercancel mousedown mouseup mousemove " +
      "mouseover mouseout mouseenter mouseleave contextmenu transitionend animationend",
    " ",
  )) {
    defineProperty(Element.prototype, "on" + type, {
      get() {
        const h = st(this).handlers;
        return (h && h[type] && h[type].fn) || null;
      },
      set(fn) {
        setHandler(st(this), type, fn);
      },
      configurable: true,
    });
  }

  // Properties that reflect an attribute: setting one reaches the page as setting the attribute
  // does. [property, attribute, kind, default]; kinds "s" text, "b" presence, "i" integer.
  const focusable = { a: true, button: true, input: true, select: true, textarea: true, area: true, summary: true };
  const reflected = [
    ["type", "type", "s", (r) => (r.name === "input" ? "text" : r.name === "button" ? "submit" : "")],
    ["placeholder", "placeholder", "s"], ["alt", "alt", "s"], ["title", "title", "s"], ["name", "name", "s"],
    ["lang", "lang", "s"], ["dir", "dir", "s"], ["htmlFor", "for", "s"], ["rel", "rel", "s"], ["target", "target", "s"],
    ["download", "download", "s"], ["action", "action", "s"], ["method", "method", "s"], ["min", "min", "s"],
    ["max", "max", "s"], ["step", "step", "s"], ["pattern", "pattern", "s"], ["accept", "accept", "s"],
    ["autocomplete", "autocomplete", "s"], ["inputMode", "inputmode", "s"], ["enterKeyHint", "enterkeyhint", "s"],
    ["label", "label", "s"], ["wrap", "wrap", "s"], ["role", "role", "s"], ["defaultValue", "value", "s"],
    ["required", "required", "b"], ["readOnly", "readonly", "b"], ["multiple", "multiple", "b"],
    ["autofocus", "autofocus", "b"], ["noValidate", "novalidate", "b"], ["formNoValidate", "formnovalidate", "b"],
    ["defaultChecked", "checked", "b"], ["defaultSelected", "selected", "b"], ["reversed", "reversed", "b"],
    ["maxLength", "maxlength", "i", () => -1], ["minLength", "minlength", "i", () => -1],
    ["size", "size", "i", (r) => (r.name === "input" ? 20 : 0)], ["rows", "rows", "i", () => 2],
    ["cols", "cols", "i", () => 20], ["colSpan", "colspan", "i", () => 1], ["rowSpan", "rowspan", "i", () => 1],
    ["start", "start", "i", () => 1], ["span", "span", "i", () => 1],
    ["tabIndex", "tabindex", "i", (r) => (focusable[r.name] ? 0 : -1)],
  ];
  for (const [property, attribute, kind, fallback] of reflected) {
    const get =
      kind === "b"
        ? function () {
            return getAttr(st(this), attribute) !== null;
          }
        : kind === "i"
          ? function () {
              const r = st(this);
              const n = parseInt(getAttr(r, attribute) ?? "", 10);
              return n === n && n >= -2147483648 && n <= 2147483647 ? n : fallback(r);
            }
          : function () {
              const r = st(this);
              return getAttr(r, attribute) ?? (fallback ? fallback(r) : "");
            };
    const set =
      kind === "b"
        ? function (v) {
            this.toggleAttribute(attribute, !!v);
          }
        : kind === "i"
          ? function (v) {
              this.setAttribute(attribute, "" + (v | 0));
            }
          : function (v) {
              this.setAttribute(attribute, v);
            };
    defineProperty(Element.prototype, property, { get, set, configurable: true });
  }
  defineProperty(Element.prototype, "complete", {
    get() {
      const r = st(this);
      return r.name !== "img" || !getAttr(r, "src") || !!r.imageComplete;
    },
    configurable: true,
  });
  // `new Image(width, height)`: an img element, as a page's Image constructor makes.
  function Image(width, height) {
    const img = document.createElement("img");
    if (width !== undefined) img.width = width;
    if (height !== undefined) img.height = height;
    return img;
  }
  Image.prototype = Element.prototype;

  function setProp(r, name, value) {
    if (!r.props) r.props = dict();
    r.props[name] = value;
    if (connected(r)) env.emit({ op: "prop", id: r.id, name, value });
  }

  // Selects and options, read as the page reads them. A select's selection is the option the page
  // or the widget chose last (null for none); until then, and once that option has left the
  // select, it comes from the options' "selected" attributes.
  function optionsOf(select) {
    const out = [];
    for (let k = 0; k < select.kids.length; k++) {
      const kid = select.kids[k];
      if (kid.name === "option") aPush(out, kid);
      else if (kid.name === "optgroup")
        for (let m = 0; m < kid.kids.length; m++) if (kid.kids[m].name === "option") aPush(out, kid.kids[m]);
    }
    return out;
  }
  function optionValue(r) {
    if (r.props && r.props.value !== undefined) return r.props.value;
    const value = getAttr(r, "value");
    return value !== null ? value : sReplace(sReplace(textOf(r), /^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, ""), /[\t\n\f\r ]+/g, " ");
  }
  const optionDisabled = (r) => getAttr(r, "disabled") !== null || (r.parent.name === "optgroup" && getAttr(r.parent, "disabled") !== null);
  function selectedOption(r) {
    const options = optionsOf(r);
    if (r.selection === null || (r.selection && aIndexOf(options, r.selection) >= 0)) return r.selection;
    // Each marked option unmarks the others unless the select is multiple, which reads as its first.
    const multiple = getAttr(r, "multiple") !== null;
    let marked = null;
    for (let k = 0; k < options.length && !(multiple && marked); k++) if (getAttr(options[k], "selected") !== null) marked = options[k];
    const size = +sReplace(getAttr(r, "size") || "", /^[\t\n\f\r ]*\+?(\d*)[^]*$/, "$1");
    if (marked || multiple || size > 1) return marked;
    // A drop-down always shows an option: the first one that can be chosen.
    for (let k = 0; k < options.length; k++) if (!optionDisabled(options[k])) return options[k];
    return null;
  }
  // A select going (back) into the page shows what the widget or the page chose for it.
  function emitSelection(r) {
    if (r.selection === undefined) return;
    const index = r.selection ? aIndexOf(optionsOf(r), r.selection) : -1;
    if (index >= 0 || !r.selection) env.emit({ op: "prop", id: r.id, name: "selectedIndex", value: index });
  }
  // Form state the page sends with an input or change event, mirrored before the event is
  // dispatched. A select keeps the chosen option itself, which stays chosen as options come and go.
  function mirrorFormState(r, rec) {
    if (r.kind !== ELEMENT) return;
    if (r.name === "select") {
      const index = rec.selectedIndex;
      if (typeof index !== "number") return;
      const options = optionsOf(r);
      r.selection = index >= 0 && index < options.length ? options[index] : null;
      return;
    }
    if (typeof rec.value === "string") (r.props || (r.props = dict())).value = rec.value;
    if (typeof rec.checked === "boolean") (r.props || (r.props = dict())).checked = rec.checked;
  }

  class Document extends Node {
    get documentElement() {
      return nodeOf(docRec.kids[0]);
    }
    get head() {
      return nodeOf(findChild(docRec.kids[0], "head"));
    }
    get body() {
      return nodeOf(findChild(docRec.kids[0], "body"));
    }
    get readyState() {
      return env.readyState();
    }
    get hidden() {
      return !env.visible();
    }
    get visibilityState() {
      return env.visible() ? "visible" : "hidden";
    }
    get currentScript() {
      return nodeOf(env.currentScript());
    }
    get activeElement() {
      return nodeOf(env.focus()) || this.body;
    }
    get title() {
      const t = descendants(docRec, (c) => c.name === "title", true)[0];
      return t ? t.textContent : "";
    }
    getElementById(id) {
      id = "" + id;
      return descendants(docRec, (c) => getAttr(c, "id") === id, true)[0] || null;
    }
    createElement(name) {
      name = sLower("" + name);
      if (!reTest(/^[a-z][a-z0-9._-]*$/, name) || name.length > 64) throw new TypeErrorClass("The tag name provided ('" + name + "') is not a valid name.");
      return makeElement(name, null).node;
    }
    createElementNS(ns, name) {
      const svg = ns === "http://www.w3.org/2000/svg";
      return makeElement(svg ? "" + name : sLower("" + name), svg ? "svg" : null).node;
    }
    createTextNode(data) {
      return makeText("" + data).node;
    }
    createComment(data) {
      return makeComment("" + data).node;
    }
    createDocumentFragment() {
      return newFragment().node;
    }
    createEvent() {
      return env.makeEvent("", {});
    }
  }
  copyMethods(parentMethods, Document.prototype);
  const findChild = (r, name) => {
    if (!r) return null;
    for (let k = 0; k < r.kids.length; k++) if (r.kids[k].name === name) return r.kids[k];
    return null;
  };

  // A new node object bound to its record (the constructors of Text and friends go through it).
  function bind(node, r) {
    r.n = node;
    records.set(node, r);
    return r;
  }
  function makeNode(r) {
    const proto = r.kind === ELEMENT ? Element.prototype : r.kind === TEXT ? Text.prototype : r.kind === COMMENT ? Comment.prototype : DocumentFragment.prototype;
    return bind(objectCreate(proto), r).n;
  }
  function makeElement(name, ns) {
    const r = newRecord(ELEMENT, name, ns);
    if (formControls[name] && !ns) env.formControlCreated();
    return r;
  }
  function makeText(data) {
    const r = newRecord(TEXT, "#text", null);
    r.data = data;
    return r;
  }
  function makeComment(data) {
    const r = newRecord(COMMENT, "#comment", null);
    r.data = data;
    return r;
  }
  function newFragment() {
    return newRecord(FRAGMENT, "#document-fragment", null);
  }

  const docRec = newRecord(DOCUMENT, "#document", null);
  const document = objectCreate(Document.prototype);
  bind(document, docRec);

  // Loads the widget's HTML into the empty document and queues its scripts.
  function load(html) {
    const root = fromParsed(parseHTML(html, false));
    insert(docRec, root, null);
  }

  // Brings the document in line with new HTML by position and tag: a node that stands where the new
  // HTML has a node of its kind and tag stays (with its listeners, properties and state) and only
  // its attributes and text change; the rest is inserted or removed. No script runs again, and
  // scripts the new HTML brings do not run either.
  function morph(html) {
    const parsed = parseHTML(html, false);
    const root = findChild(docRec, "html");
    if (!root) return false;
    morphAttrs(root, parsed);
    for (let k = 0; k < parsed.kids.length; k++) {
      const part = findChild(root, parsed.kids[k].name);
      if (part) morphElement(part, parsed.kids[k]);
    }
    return true;
  }
  const sameKind = (r, p) =>
    p.t === "text" ? r.kind === TEXT : p.t === "comment" ? r.kind === COMMENT : r.kind === ELEMENT && r.name === p.name && (r.ns || null) === (p.ns || null);
  function morphAttrs(r, p) {
    for (let k = r.attrs.length - 2; k >= 0; k -= 2) {
      const name = r.attrs[k];
      let kept = false;
      for (let m = 0; m < p.attrs.length && !kept; m++) kept = p.attrs[m][0] === name;
      if (!kept) removeAttr(r, name);
    }
    for (let k = 0; k < p.attrs.length; k++) if (getAttr(r, p.attrs[k][0]) !== p.attrs[k][1]) setAttr(r, p.attrs[k][0], p.attrs[k][1]);
  }
  function morphElement(r, p) {
    morphAttrs(r, p);
    for (let k = 0; k < p.kids.length; k++) {
      const want = p.kids[k];
      const old = r.kids[k];
      if (old && sameKind(old, want)) {
        if (old.kind === ELEMENT) morphElement(old, want);
        else if (old.data !== want.data) setData(old, want.data);
        continue;
      }
      // A new node goes in front of the old one, which may still match the next position.
      const made = fromParsed(want);
      markStarted(made);
      insert(r, made, old || null);
    }
    while (r.kids.length > p.kids.length) remove(r.kids[r.kids.length - 1]);
  }

  return {
    document,
    docRec,
    classes: { EventTarget, Node, Element, HTMLElement: Element, SVGElement: Element, CharacterData, Text, Comment, DocumentFragment, Document, DOMTokenList, Image },
    load,
    morph,
    record: (node) => records.get(node),
    byId: (id) => byId[id],
    st,
    attr: getAttr,
    textOf,
    addListener,
    removeListener,
    setProp,
    mirrorFormState,
    connected,
    idsWithNames: () => descendants(docRec, (c) => getAttr(c, "id") !== null, false),
    isArray,
  };
}
