// URL and URLSearchParams for the common cases: absolute hierarchical URLs, relative references
// against a base, and form-encoded query strings.
const pattern = /^([a-zA-Z][a-zA-Z0-9+.-]*):(?:\/\/(?:([^@/?#]*)@)?([^:/?#]*)(?::(\d*))?)?([^?#]*)(\?[^#]*)?(#.*)?$/;
const defaultPorts = { "http:": "80", "https:": "443", "ws:": "80", "wss:": "443", "ftp:": "21" };

const encodeForm = (s) => encodeURIComponent(s).replace(/%20/g, "+").replace(/[!'()~]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
const decodeForm = (s) => {
  try {
    return decodeURIComponent(s.replace(/\+/g, " "));
  } catch (e) {
    return s;
  }
};

function normalizePath(path) {
  const out = [];
  const parts = path.split("/");
  for (let k = 0; k < parts.length; k++) {
    const p = parts[k];
    if (p === "..") {
      if (out.length > 1) out.pop();
      if (k === parts.length - 1) out.push("");
    } else if (p === ".") {
      if (k === parts.length - 1) out.push("");
    } else out.push(p);
  }
  const joined = out.join("/");
  return joined.startsWith("/") ? joined : "/" + joined;
}

export class URLSearchParams {
  #list = [];
  #url = null;
  constructor(init) {
    if (init instanceof URLSearchParams) this.#list = init.#list.map((p) => [p[0], p[1]]);
    else if (typeof init === "object" && init !== null)
      for (const [k, v] of Symbol.iterator in init ? init : Object.entries(init)) this.#list.push(["" + k, "" + v]);
    else if (init !== undefined) this.#parse("" + init);
  }
  #parse(text) {
    this.#list = [];
    if (text.startsWith("?")) text = text.slice(1);
    for (const piece of text.split("&")) {
      if (!piece) continue;
      const eq = piece.indexOf("=");
      this.#list.push(eq < 0 ? [decodeForm(piece), ""] : [decodeForm(piece.slice(0, eq)), decodeForm(piece.slice(eq + 1))]);
    }
  }
  static _attach(params, url, text) {
    params.#url = url;
    params.#parse(text);
  }
  #update() {
    if (this.#url) this.#url._setSearch(this.toString());
  }
  append(k, v) {
    this.#list.push(["" + k, "" + v]);
    this.#update();
  }
  delete(k) {
    this.#list = this.#list.filter((p) => p[0] !== "" + k);
    this.#update();
  }
  get(k) {
    const p = this.#list.find((p) => p[0] === "" + k);
    return p ? p[1] : null;
  }
  getAll(k) {
    return this.#list.filter((p) => p[0] === "" + k).map((p) => p[1]);
  }
  has(k) {
    return this.#list.some((p) => p[0] === "" + k);
  }
  set(k, v) {
    k = "" + k;
    const i = this.#list.findIndex((p) => p[0] === k);
    if (i < 0) this.#list.push([k, "" + v]);
    else {
      this.#list[i][1] = "" + v;
      this.#list = this.#list.filter((p, j) => j <= i || p[0] !== k);
    }
    this.#update();
  }
  sort() {
    this.#list.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    this.#update();
  }
  forEach(fn, self) {
    for (const [k, v] of this.#list) fn.call(self, v, k, this);
  }
  get size() {
    return this.#list.length;
  }
  *entries() {
    for (const p of this.#list) yield [p[0], p[1]];
  }
  *keys() {
    for (const p of this.#list) yield p[0];
  }
  *values() {
    for (const p of this.#list) yield p[1];
  }
  [Symbol.iterator]() {
    return this.entries();
  }
  toString() {
    return this.#list.map((p) => encodeForm(p[0]) + "=" + encodeForm(p[1])).join("&");
  }
}

export class URL {
  #protocol;
  #username = "";
  #password = "";
  #hostname = "";
  #port = "";
  #pathname = "";
  #search = "";
  #hash = "";
  #params = new URLSearchParams();
  constructor(url, base) {
    url = ("" + url).trim();
    let m = pattern.exec(url);
    if (!m && base !== undefined) {
      const b = new URL(base);
      if (url.startsWith("//")) m = pattern.exec(b.protocol + url);
      else {
        const hashAt = url.indexOf("#");
        const hash = hashAt >= 0 ? url.slice(hashAt) : "";
        const rest = hashAt >= 0 ? url.slice(0, hashAt) : url;
        const queryAt = rest.indexOf("?");
        const path = queryAt >= 0 ? rest.slice(0, queryAt) : rest;
        const search = queryAt >= 0 ? rest.slice(queryAt) : path ? "" : b.search;
        let pathname = b.pathname;
        if (path.startsWith("/")) pathname = path;
        else if (path) pathname = pathname.slice(0, pathname.lastIndexOf("/") + 1) + path;
        m = pattern.exec(b.protocol + "//" + b.host + normalizePath(pathname) + search + (hash || (url ? "" : "")));
      }
    }
    if (!m) throw new TypeError("Failed to construct 'URL': Invalid URL");
    this.#protocol = m[1].toLowerCase() + ":";
    if (m[2] !== undefined) {
      const colon = m[2].indexOf(":");
      this.#username = colon < 0 ? m[2] : m[2].slice(0, colon);
      this.#password = colon < 0 ? "" : m[2].slice(colon + 1);
    }
    this.#hostname = (m[3] || "").toLowerCase();
    this.#port = m[4] && m[4] !== defaultPorts[this.#protocol] ? String(+m[4]) : "";
    const hierarchical = m[3] !== undefined;
    this.#pathname = hierarchical ? normalizePath(m[5] || "/") : m[5];
    this._setSearch(m[6] && m[6] !== "?" ? m[6].slice(1) : "");
    this.#hash = m[7] && m[7] !== "#" ? m[7] : "";
  }
  _setSearch(text) {
    this.#search = text ? "?" + text : "";
    URLSearchParams._attach(this.#params, null, text);
    URLSearchParams._attach(this.#params, this, text);
  }
  get protocol() {
    return this.#protocol;
  }
  get username() {
    return this.#username;
  }
  get password() {
    return this.#password;
  }
  get hostname() {
    return this.#hostname;
  }
  get port() {
    return this.#port;
  }
  get host() {
    return this.#hostname + (this.#port ? ":" + this.#port : "");
  }
  get origin() {
    return this.#hostname ? this.#protocol + "//" + this.host : "null";
  }
  get pathname() {
    return this.#pathname;
  }
  get search() {
    return this.#search;
  }
  set search(v) {
    v = "" + v;
    this._setSearch(v.startsWith("?") ? v.slice(1) : v);
  }
  get hash() {
    return this.#hash;
  }
  set hash(v) {
    v = "" + v;
    this.#hash = v ? (v.startsWith("#") ? v : "#" + v) : "";
  }
  get searchParams() {
    return this.#params;
  }
  get href() {
    const auth = this.#username ? this.#username + (this.#password ? ":" + this.#password : "") + "@" : "";
    const authority = this.#hostname || auth ? "//" + auth + this.host : this.#protocol === "file:" ? "//" : "";
    return this.#protocol + authority + this.#pathname + this.#search + this.#hash;
  }
  toString() {
    return this.href;
  }
  toJSON() {
    return this.href;
  }
  static canParse(url, base) {
    try {
      new URL(url, base);
      return true;
    } catch (e) {
      return false;
    }
  }
}
