// Web utilities a widget expects: Base64, secure random numbers, UTF-8 coding and structured cloning.
import { defineProperty, fromCharCode, isArray, parseJSON } from "./prims.js";
import { URL, URLSearchParams } from "./url.js";

const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const Uint8ArrayClass = Uint8Array;
const DOMError = (name, message) => {
  const e = new Error(message);
  e.name = name;
  return e;
};

export function installUtilities(send, g) {
  function btoa(s) {
    s = "" + s;
    let out = "";
    for (let i = 0; i < s.length; i += 3) {
      const a = s.charCodeAt(i), b = s.charCodeAt(i + 1), c = s.charCodeAt(i + 2);
      if (a > 255 || b > 255 || c > 255) throw DOMError("InvalidCharacterError", "btoa: the string contains characters outside Latin1");
      const n = (a << 16) | ((b || 0) << 8) | (c || 0);
      out += alphabet[n >> 18] + alphabet[(n >> 12) & 63] + (i + 1 < s.length ? alphabet[(n >> 6) & 63] : "=") + (i + 2 < s.length ? alphabet[n & 63] : "=");
    }
    return out;
  }
  function atob(s) {
    s = ("" + s).replace(/[\t\n\f\r ]/g, "");
    if (s.length % 4 === 0) s = s.replace(/==?$/, "");
    if (s.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(s)) throw DOMError("InvalidCharacterError", "atob: the string is not correctly encoded");
    let out = "";
    let bits = 0, acc = 0;
    for (let i = 0; i < s.length; i++) {
      acc = (acc << 6) | alphabet.indexOf(s[i]);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += fromCharCode((acc >> bits) & 255);
      }
    }
    return out;
  }

  function getRandomValues(array) {
    if (!ArrayBuffer.isView(array) || array instanceof Float32Array || array instanceof Float64Array || array instanceof DataView)
      throw new TypeError("getRandomValues: the argument is not an integer typed array");
    if (array.byteLength > 65536) throw DOMError("QuotaExceededError", "getRandomValues: more than 65536 bytes requested");
    let bytes = [];
    try {
      bytes = parseJSON(send("random", "" + array.byteLength));
    } catch (e) {}
    if (!isArray(bytes) || bytes.length !== array.byteLength) throw DOMError("OperationError", "getRandomValues: no random bytes");
    new Uint8ArrayClass(array.buffer, array.byteOffset, array.byteLength).set(bytes);
    return array;
  }
  function randomUUID() {
    const b = getRandomValues(new Uint8ArrayClass(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    let h = "";
    for (let i = 0; i < 16; i++) h += (b[i] + 256).toString(16).slice(1) + (i === 3 || i === 5 || i === 7 || i === 9 ? "-" : "");
    return h;
  }

  class TextEncoder {
    get encoding() {
      return "utf-8";
    }
    encode(s = "") {
      s = ("" + s).toWellFormed ? ("" + s).toWellFormed() : "" + s;
      const out = [];
      for (const ch of s) {
        const c = ch.codePointAt(0);
        if (c < 0x80) out.push(c);
        else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
        else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
      return new Uint8ArrayClass(out);
    }
  }
  class TextDecoder {
    #fatal;
    constructor(label = "utf-8", options = {}) {
      if (!/^(utf-?8|unicode-1-1-utf-8)$/i.test(("" + label).trim())) throw new RangeError("TextDecoder: only utf-8 is supported");
      this.#fatal = !!(options && options.fatal);
    }
    get encoding() {
      return "utf-8";
    }
    decode(input) {
      if (input === undefined) return "";
      const b = input instanceof ArrayBuffer ? new Uint8ArrayClass(input) : new Uint8ArrayClass(input.buffer, input.byteOffset, input.byteLength);
      let out = "";
      let i = 0;
      const bad = () => {
        if (this.#fatal) throw new TypeError("TextDecoder: the data is not valid utf-8");
        out += "\ufffd";
      };
      if (b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) i = 3;
      while (i < b.length) {
        const c = b[i];
        const need = c < 0x80 ? 0 : c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : -1;
        if (need < 0) {
          bad();
          i++;
          continue;
        }
        let cp = need === 0 ? c : c & (0x3f >> need);
        let k = 1;
        for (; k <= need; k++) {
          const d = b[i + k];
          const lo = k === 1 ? (c === 0xe0 ? 0xa0 : c === 0xf0 ? 0x90 : 0x80) : 0x80;
          const hi = k === 1 ? (c === 0xed ? 0x9f : c === 0xf4 ? 0x8f : 0xbf) : 0xbf;
          if (d === undefined || d < lo || d > hi) break;
          cp = (cp << 6) | (d & 0x3f);
        }
        if (k <= need) {
          bad();
          i += k;
          continue;
        }
        out += String.fromCodePoint(cp);
        i += need + 1;
      }
      return out;
    }
  }

  function structuredClone(value) {
    const seen = new Map();
    const clone = (v) => {
      if (v === null || typeof v !== "object") {
        if (typeof v === "function" || typeof v === "symbol") throw DOMError("DataCloneError", "structuredClone: the value could not be cloned");
        return v;
      }
      if (seen.has(v)) return seen.get(v);
      let out;
      if (isArray(v)) {
        out = [];
        seen.set(v, out);
        for (let i = 0; i < v.length; i++) out[i] = clone(v[i]);
        return out;
      }
      if (v instanceof Date) out = new Date(v.getTime());
      else if (v instanceof RegExp) out = new RegExp(v.source, v.flags);
      else if (v instanceof ArrayBuffer) out = v.slice(0);
      else if (ArrayBuffer.isView(v)) out = new v.constructor(clone(v.buffer), v.byteOffset, v.byteLength / (v.BYTES_PER_ELEMENT || 1));
      else if (v instanceof Map) {
        out = new Map();
        seen.set(v, out);
        for (const [k, x] of v) out.set(clone(k), clone(x));
        return out;
      } else if (v instanceof Set) {
        out = new Set();
        seen.set(v, out);
        for (const x of v) out.add(clone(x));
        return out;
      } else if (v instanceof Error) out = new Error(v.message);
      else {
        out = {};
        seen.set(v, out);
        for (const k of Object.keys(v)) out[k] = clone(v[k]);
        return out;
      }
      seen.set(v, out);
      return out;
    };
    return clone(value);
  }

  const globals = { URL, URLSearchParams, atob, btoa, crypto: { getRandomValues, randomUUID }, TextEncoder, TextDecoder, structuredClone };
  for (const name in globals) defineProperty(g, name, { value: globals[name], writable: true, configurable: true });
}
