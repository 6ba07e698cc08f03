// What a widget threw, described as the engine describes an exception that reaches it (one thrown
// at boot): the bundle catches the errors of timers, listeners, frames and microtasks itself, and
// each must read the same. An error-like object as "name: message" and its stack; any other object
// as its own text, else its JSON, else its string form; anything else as its string form (a BigInt
// followed by "n").
import { call, stringify } from "./prims.js";

const objectToString = Object.prototype.toString;
const symbolToString = Symbol.prototype.toString;
const sStartsWith = String.prototype.startsWith;

// A property as text, or null when it is missing, null or undefined, or cannot be read or converted.
function propertyText(value, name) {
  try {
    const v = value[name];
    return v === undefined || v === null ? null : `${v}`;
  } catch (e) {
    return null;
  }
}

function describeValue(value) {
  if (value === undefined) return "undefined";
  let shown;
  if (typeof value === "object" && value !== null) {
    try {
      shown = stringify(value);
    } catch (e) {
      shown = undefined;  // a cycle, a throwing getter: its string form below
    }
    // A promise or a map writes "{}": its string form says more.
    if (shown === "{}" && call(objectToString, value, []) !== "[object Object]") shown = undefined;
  }
  if (typeof shown !== "string") {
    try {
      shown = typeof value === "symbol" ? call(symbolToString, value, []) : `${value}`;
    } catch (e) {
      return "[a value that cannot be shown]";
    }
  }
  return typeof value === "bigint" ? shown + "n" : shown;
}

function describeObject(value) {
  let text = null;
  try {
    text = `${value}`;
  } catch (e) {
    text = null;
  }
  return text !== null && !call(sStartsWith, text, ["[object "]) ? text : describeValue(value);
}

export function describeThrown(value) {
  if ((typeof value !== "object" && typeof value !== "function") || value === null) return describeValue(value);
  const name = propertyText(value, "name");
  const message = propertyText(value, "message");
  if (name === null && message === null) return describeObject(value);
  const stack = propertyText(value, "stack");
  return (name ?? "Error") + ": " + (message ?? "") + (stack !== null ? "\n" + stack : "");
}
