// The binary op stream: op objects as 32-bit words plus one string holding every inline string in
// read order (lengths in UTF-16 units). Ops without an opcode of their own travel as JSON ops.
import { aPush, toJSON, wellFormed } from "./prims.js";

const magic = 0x42574f31;
const Int32ArrayClass = Int32Array;

// Words and strings of one batch; `first` starts it with a reset of the receiver's intern table.
export function encodeBinary(ops, first) {
  const words = [magic, ops.length];
  if (first) aPush(words, 12);
  let strings = "";
  const str = (s) => {
    s = wellFormed(s === null || s === undefined ? "" : s);
    aPush(words, s.length);
    strings += s;
  };
  for (let k = 0; k < ops.length; k++) {
    const o = ops[k];
    switch (o.op) {
      case "el": {
        aPush(words, 1);
        aPush(words, o.id);
        str(o.tag);
        aPush(words, o.ns === "svg" ? 1 : 0);
        const names = o.attrs ? Object.keys(o.attrs) : [];
        aPush(words, names.length);
        for (let a = 0; a < names.length; a++) {
          str(names[a]);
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
        aPush(words, 5);
        aPush(words, o.id);
        str(o.name);
        str(o.value);
        break;
      case "rattr":
        aPush(words, 6);
        aPush(words, o.id);
        str(o.name);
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
        aPush(words, 9);
        aPush(words, o.id);
        str(o.name);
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
