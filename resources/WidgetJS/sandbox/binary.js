// The binary op stream: op objects as 32-bit words plus one string holding every inline string in
// read order (lengths in UTF-16 units). Ops without an opcode of their own travel as JSON ops.
// Names (tags, attribute and style names) seen a second time are interned: the receiver keeps them
// across batches and later batches refer to them by index.
import { aPush, dict, ownKeys, sCode, toJSON, wellFormed } from "./prims.js";

const magic = 0x42574f31;
const Int32ArrayClass = Int32Array;
export const maxInternEntries = 4096;
export const maxInternBytes = 1 << 20;
const maxInternUnits = 256;
// Names counted but not yet interned; a widget inventing endless names must not grow it for ever.
const maxCountedNames = 4096;

function utf8Length(s) {
  let n = 0;
  for (let k = 0; k < s.length; k++) {
    const c = sCode(s, k);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff) {
      n += 4;
      k++;
    } else n += 3;
  }
  return n;
}

// One encoder per engine: its intern table mirrors the receiver's. The first batch starts with a
// reset, and so does the first batch after the table filled up.
export function createBinaryEncoder() {
  let started = false;
  let full = false;
  let interned = dict();
  let entries = 0;
  let bytes = 0;
  let counted = dict();
  let countedNames = 0;

  function encode(ops) {
    const words = [magic, ops.length];
    if (!started || full) {
      aPush(words, 12);
      started = true;
      full = false;
      interned = dict();
      entries = 0;
      bytes = 0;
      counted = dict();
      countedNames = 0;
    }
    let strings = "";
    const str = (s) => {
      s = wellFormed(s === null || s === undefined ? "" : s);
      aPush(words, s.length);
      strings += s;
    };
    // The reference for a name: an interned entry (interning it now, ahead of the op that uses
    // it, when it is seen for the second time), or null for an inline string.
    const nameRef = (s) => {
      s = wellFormed(s === null || s === undefined ? "" : s);
      const index = interned[s];
      if (index !== undefined) return -index - 1;
      if (counted[s] === undefined) {
        if (countedNames >= maxCountedNames) {
          counted = dict();
          countedNames = 0;
        }
        counted[s] = 1;
        countedNames++;
        return null;
      }
      const size = utf8Length(s);
      if (s.length > maxInternUnits || entries >= maxInternEntries || bytes + size > maxInternBytes) {
        full = true;
        return null;
      }
      aPush(words, 0);
      aPush(words, entries);
      str(s);
      interned[s] = entries;
      bytes += size;
      return -entries++ - 1;
    };
    const name = (s, ref) => (ref === null ? str(s) : aPush(words, ref));
    // Opcode, id and name of the ops that name an attribute or a style property.
    const named = (opcode, o) => {
      const ref = nameRef(o.name);
      aPush(words, opcode);
      aPush(words, o.id);
      name(o.name, ref);
    };
    for (let k = 0; k < ops.length; k++) {
      const o = ops[k];
      switch (o.op) {
        case "el": {
          // An intern instruction may not stand inside another instruction: names go first.
          const names = o.attrs ? ownKeys(o.attrs) : [];
          const tag = nameRef(o.tag);
          const refs = [];
          for (let a = 0; a < names.length; a++) aPush(refs, nameRef(names[a]));
          aPush(words, 1);
          aPush(words, o.id);
          name(o.tag, tag);
          aPush(words, o.ns === "svg" ? 1 : 0);
          aPush(words, names.length);
          for (let a = 0; a < names.length; a++) {
            name(names[a], refs[a]);
            str(o.attrs[names[a]]);
          }
          break;
        }
        case "text":
        case "comment":
        case "data":
          aPush(words, o.op === "text" ? 2 : o.op === "comment" ? 3 : 4);
          aPush(words, o.id);
          str(o.data);
          break;
        case "attr":
          named(5, o);
          str(o.value);
          break;
        case "rattr":
          named(6, o);
          break;
        case "ins":
          aPush(words, 7);
          aPush(words, o.parent);
          aPush(words, o.id);
          aPush(words, o.before === null ? 0 : o.before);
          break;
        case "rm":
          aPush(words, 8);
          aPush(words, o.id);
          break;
        case "style":
          named(9, o);
          str(o.value);
          aPush(words, o.important ? 1 : 0);
          break;
        default:
          if (o.op === "canvas" && o.bin !== undefined) {
            aPush(words, 10);
            aPush(words, o.id);
            aPush(words, o.bin);
          } else {
            aPush(words, 11);
            str(toJSON(o));
          }
      }
    }
    return { words: new Int32ArrayClass(words), strings };
  }
  return { encode };
}


