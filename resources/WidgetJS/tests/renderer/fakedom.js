// A small document for the renderer's unit tests: tree edits, attributes, styles and listeners.
class Node {
  constructor(doc, nodeType, localName) {
    this.ownerDocument = doc;
    this.nodeType = nodeType;
    this.localName = localName;
    this.parentNode = null;
    this.childNodes = [];
    this.attributes = new Map();
    this.styleMap = new Map();
    const styleMap = this.styleMap;
    this.style = {
      setProperty: (k, v, p) => styleMap.set(k, p ? v + " !" + p : v),
      removeProperty: (k) => styleMap.delete(k),
    };
    this.data = "";
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  get nextSibling() {
    if (!this.parentNode) return null;
    const s = this.parentNode.childNodes;
    return s[s.indexOf(this) + 1] || null;
  }
  insertBefore(node, before) {
    if (node.parentNode) node.parentNode.removeChild(node);
    const i = before ? this.childNodes.indexOf(before) : this.childNodes.length;
    if (i < 0) throw new Error("NotFoundError");
    this.childNodes.splice(i, 0, node);
    node.parentNode = this;
    return node;
  }
  appendChild(node) {
    return this.insertBefore(node, null);
  }
  removeChild(node) {
    this.childNodes.splice(this.childNodes.indexOf(node), 1);
    node.parentNode = null;
    return node;
  }
  setAttribute(k, v) {
    this.attributes.set(k, String(v));
  }
  removeAttribute(k) {
    this.attributes.delete(k);
  }
  getAttribute(k) {
    return this.attributes.has(k) ? this.attributes.get(k) : null;
  }
  getAttributeNames() {
    return [...this.attributes.keys()];
  }
  set textContent(t) {
    this.childNodes = [];
    this.data = t;
  }
  get textContent() {
    return this.nodeType === 3 ? this.data : this.childNodes.map((c) => c.textContent).join("") || this.data;
  }
  getContext() {
    return this.context || null;
  }
  // A compact form: tag(attrs){styles}[children] or "text".
  show() {
    if (this.nodeType === 3) return JSON.stringify(this.data);
    const attrs = [...this.attributes].map(([k, v]) => `${k}=${v}`).join(",");
    const styles = [...this.styleMap].map(([k, v]) => `${k}:${v}`).join(";");
    const kids = this.childNodes.map((c) => c.show()).join(" ");
    return this.localName + (attrs ? `(${attrs})` : "") + (styles ? `{${styles}}` : "") + (kids ? `[${kids}]` : "");
  }
}

export function makeDocument() {
  const listeners = [];
  const doc = {
    readyState: "complete",
    createElement: (tag) => new Node(doc, 1, tag),
    createElementNS: (ns, tag) => Object.assign(new Node(doc, 1, tag), { ns }),
    createTextNode: (data) => Object.assign(new Node(doc, 3, "#text"), { data }),
    addEventListener: (type, f, o) => listeners.push({ type, f, o }),
    removeEventListener: (type, f) => {
      const i = listeners.findIndex((l) => l.type === type && l.f === f);
      if (i >= 0) listeners.splice(i, 1);
    },
    listeners,
    dispatch(e) {
      for (const l of listeners.filter((x) => x.type === e.type)) l.f(e);
    },
  };
  doc.documentElement = doc.createElement("html");
  doc.head = doc.documentElement.appendChild(doc.createElement("head"));
  doc.body = doc.documentElement.appendChild(doc.createElement("body"));
  doc.body.getBoundingClientRect = () => ({ x: 0, y: 0, width: 360, height: 40, bottom: 40 });
  doc.body.querySelectorAll = () => [];
  return doc;
}

export function makeWindow() {
  const frames = [];
  return {
    innerWidth: 360,
    innerHeight: 300,
    devicePixelRatio: 2,
    requestAnimationFrame: (f) => frames.push(f),
    getComputedStyle: () => ({ marginBottom: "8px" }),
    // Runs the frames queued so far, as the next animation frame would.
    frame(time = 16) {
      for (const f of frames.splice(0)) f(time);
    },
  };
}
