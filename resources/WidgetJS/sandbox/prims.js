// Built-ins captured when the bundle loads: a widget runs in the same realm and may replace or
// delete globals and prototype methods, which must not reach the bundle's own bookkeeping.
const apply = Reflect.apply;
const u0 = (f) => (self) => apply(f, self, []);
const u1 = (f) => (self, a) => apply(f, self, [a]);
const u2 = (f) => (self, a, b) => apply(f, self, [a, b]);

export const call = apply;
export const stringify = JSON.stringify;
export const parseJSON = JSON.parse;
export const objectCreate = Object.create;
const objectDefineProperty = Object.defineProperty;
const hasOwn = Object.prototype.hasOwnProperty;
const descriptorFields = ["value", "writable", "get", "set", "enumerable", "configurable"];
// Defines with a copy of the descriptor's own fields: a descriptor literal would otherwise inherit
// "get" or "value" from an Object.prototype the widget has extended.
export const defineProperty = (o, name, descriptor) => {
  const own = { __proto__: null };
  for (let i = 0; i < descriptorFields.length; i++) {
    const f = descriptorFields[i];
    if (apply(hasOwn, descriptor, [f])) own[f] = descriptor[f];
  }
  return objectDefineProperty(o, name, own);
};
export const ownKeys = Object.keys;
export const isArray = Array.isArray;
export const fromCharCode = String.fromCharCode;
export const floor = Math.floor;
export const max = Math.max;
export const min = Math.min;
export const isFinite_ = Number.isFinite;
export const CapturedPromise = Promise;
export const promiseThen = u2(Promise.prototype.then);
export const promiseResolve = (v) => apply(Promise.resolve, Promise, [v]);
export const ErrorClass = Error;
export const TypeErrorClass = TypeError;
export const RangeErrorClass = RangeError;

export const sSlice = u2(String.prototype.slice);
export const sIndexOf = u2(String.prototype.indexOf);
export const sCode = u1(String.prototype.charCodeAt);
export const sLower = u0(String.prototype.toLowerCase);
export const sUpper = u0(String.prototype.toUpperCase);
export const sReplace = u2(String.prototype.replace);
export const sSplit = u1(String.prototype.split);
export const sTrim = u0(String.prototype.trim);
export const sStarts = u1(String.prototype.startsWith);
export const reTest = u1(RegExp.prototype.test);
export const aPush = u1(Array.prototype.push);
const splice = Array.prototype.splice;
// Removes `count` items at `i`, or inserts `item` at `i` with `count` 0.
export const aSplice = (self, i, count, item) => (item === undefined ? apply(splice, self, [i, count]) : apply(splice, self, [i, count, item]));
export const aIndexOf = u1(Array.prototype.indexOf);
export const aJoin = u1(Array.prototype.join);
export const aSlice = u2(Array.prototype.slice);
export const aSort = u1(Array.prototype.sort);
const wmGet = u1(WeakMap.prototype.get);
const wmSet = u2(WeakMap.prototype.set);
const WeakMapClass = WeakMap;

// A table keyed by objects that a widget cannot reach or redefine.
export function weakTable() {
  const m = new WeakMapClass();
  return { get: (k) => wmGet(m, k), set: (k, v) => wmSet(m, k, v) };
}

// A hidden slot on objects the bundle makes (a private field added from outside the class): the
// same interface as weakTable, at the cost of one property instead of a weak map entry per object.
// Only the bundle can read it; an object without the slot (or a proxy) reads as undefined.
class Returns {
  constructor(o) {
    return o;
  }
}
export function hiddenSlot() {
  class Slot extends Returns {
    #value;
    constructor(o, v) {
      super(o);
      this.#value = v;
    }
    static get(o) {
      return o !== null && typeof o === "object" && #value in o ? o.#value : undefined;
    }
    static set(o, v) {
      if (#value in o) o.#value = v;
      else new Slot(o, v);
    }
  }
  const get = Slot.get;
  const set = Slot.set;
  return { get: (k) => get(k), set: (k, v) => set(k, v) };
}

// A dictionary without a prototype, so widget changes to Object.prototype do not show in it.
export const dict = () => objectCreate(null);

const wellFormedNative = String.prototype.toWellFormed;
const isWellFormedNative = String.prototype.isWellFormed;
const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
// Told when a text is repaired, so the widget's author hears of it.
let onRepair = null;
export function setRepairListener(listener) {
  onRepair = listener;
}
// Every text sent to a host function: lone surrogates become U+FFFD.
export function wellFormed(s) {
  s = "" + s;
  if (isWellFormedNative && wellFormedNative) {
    if (apply(isWellFormedNative, s, [])) return s;
    if (onRepair) onRepair();
    return apply(wellFormedNative, s, []);
  }
  const repaired = sReplace(s, loneSurrogate, "\uFFFD");
  if (repaired !== s && onRepair) onRepair();
  return repaired;
}

// JSON text of a string, well-formed.
export const quote = (s) => stringify(wellFormed(s));

// JSON for the bundle's own plain values (objects, arrays, strings, numbers, booleans, null):
// written by hand so a widget's toJSON or prototype changes cannot alter it.
export function toJSON(v) {
  if (v === null || v === undefined) return "null";
  const t = typeof v;
  if (t === "string") return quote(v);
  if (t === "number") return isFinite_(v) ? "" + v : "null";
  if (t === "boolean") return v ? "true" : "false";
  if (isArray(v)) {
    let out = "[";
    for (let i = 0; i < v.length; i++) out += (i ? "," : "") + toJSON(v[i]);
    return out + "]";
  }
  let out = "{";
  const keys = ownKeys(v);
  let first = true;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    const x = v[k];
    if (x === undefined || typeof x === "function") continue;
    out += (first ? "" : ",") + quote(k) + ":" + toJSON(x);
    first = false;
  }
  return out + "}";
}
