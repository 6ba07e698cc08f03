// CSS selectors over the document records: type, universal, #id, .class, attribute tests
// ([a], =, ~=, |=, ^=, $=, *=), :first-child, :last-child, :not(simple), and the descendant,
// child, next-sibling and subsequent-sibling combinators, in selector lists.
import { aPush, sIndexOf, sLower, sSlice, sSplit, sTrim } from "./prims.js";

const SyntaxErrorClass = SyntaxError;
const identRe = /^-?[_a-zA-Z\u00a0-\uffff][-_a-zA-Z0-9\u00a0-\uffff]*|^\*/;

function fail(sel) {
  throw new SyntaxErrorClass("'" + sel + "' is not a valid selector");
}

// Parses one complex selector into compounds right to left: [{tests, comb}] where comb joins it
// with the compound to its left.
function parseComplex(text, whole) {
  const parts = [];
  let i = 0;
  let compound = { tests: [], comb: null };
  const n = text.length;
  const readIdent = () => {
    const m = identRe.exec(sSlice(text, i, n));
    if (!m) fail(whole);
    i += m[0].length;
    return m[0];
  };
  while (i < n) {
    const c = text[i];
    if (c === " " || c === ">" || c === "+" || c === "~") {
      let comb = " ";
      while (i < n && (text[i] === " " || text[i] === ">" || text[i] === "+" || text[i] === "~")) {
        if (text[i] !== " ") comb = text[i];
        i++;
      }
      if (!compound.tests.length) fail(whole);
      aPush(parts, compound);
      compound = { tests: [], comb };
      continue;
    }
    if (c === "#") {
      i++;
      const id = readIdent();
      aPush(compound.tests, (r) => attr(r, "id") === id);
    } else if (c === ".") {
      i++;
      const cls = readIdent();
      aPush(compound.tests, (r) => hasClass(r, cls));
    } else if (c === "[") {
      const close = sIndexOf(text, "]", i);
      if (close < 0) fail(whole);
      const body = sTrim(sSlice(text, i + 1, close));
      i = close + 1;
      const m = /^([-_a-zA-Z0-9:]+)\s*(?:([~|^$*]?=)\s*(?:"([^"]*)"|'([^']*)'|([^\s"']+))\s*(i)?)?$/.exec(body);
      if (!m) fail(whole);
      const name = sLower(m[1]);
      const op = m[2];
      const v = m[3] ?? m[4] ?? m[5] ?? "";
      const ci = !!m[6];
      aPush(compound.tests, (r) => {
        let a = attr(r, name);
        if (a === null) return false;
        if (!op) return true;
        let want = v;
        if (ci) {
          a = sLower(a);
          want = sLower(v);
        }
        if (op === "=") return a === want;
        if (op === "~=") return sSplit(a, /\s+/).includes(want);
        if (op === "|=") return a === want || sSlice(a, 0, want.length + 1) === want + "-";
        if (!want) return false;
        if (op === "^=") return sSlice(a, 0, want.length) === want;
        if (op === "$=") return sSlice(a, a.length - want.length, a.length) === want;
        return sIndexOf(a, want) >= 0;
      });
    } else if (c === ":") {
      i++;
      const name = sLower(readIdent());
      if (name === "first-child") aPush(compound.tests, (r) => !prevElement(r));
      else if (name === "last-child") aPush(compound.tests, (r) => !nextElement(r));
      else if (name === "not" && text[i] === "(") {
        const close = sIndexOf(text, ")", i);
        if (close < 0) fail(whole);
        const inner = parseComplex(sTrim(sSlice(text, i + 1, close)), whole);
        i = close + 1;
        if (inner.length !== 1) fail(whole);
        aPush(compound.tests, (r) => !matchCompound(inner[0], r));
      } else fail(whole);
    } else {
      const tag = readIdent();
      if (tag !== "*") {
        const lower = sLower(tag);
        aPush(compound.tests, (r) => r.name === lower);
      } else aPush(compound.tests, () => true);
    }
  }
  if (!compound.tests.length) fail(whole);
  aPush(parts, compound);
  return parts;
}

function attr(r, name) {
  for (let k = 0; k < r.attrs.length; k += 2) if (r.attrs[k] === name) return r.attrs[k + 1];
  return null;
}
function hasClass(r, cls) {
  const a = attr(r, "class");
  return a !== null && sSplit(sTrim(a), /\s+/).includes(cls);
}
function prevElement(r) {
  if (!r.parent) return null;
  const kids = r.parent.kids;
  for (let k = kids.indexOf(r) - 1; k >= 0; k--) if (kids[k].kind === 1) return kids[k];
  return null;
}
function nextElement(r) {
  if (!r.parent) return null;
  const kids = r.parent.kids;
  for (let k = kids.indexOf(r) + 1; k < kids.length; k++) if (kids[k].kind === 1) return kids[k];
  return null;
}
function matchCompound(c, r) {
  for (let k = 0; k < c.tests.length; k++) if (!c.tests[k](r)) return false;
  return true;
}
function matchFrom(parts, idx, r, scope) {
  if (!matchCompound(parts[idx], r)) return false;
  if (idx === 0) return true;
  const comb = parts[idx].comb;
  if (comb === ">") {
    const p = r.parent;
    return !!p && p.kind === 1 && p !== scope && matchFrom(parts, idx - 1, p, scope);
  }
  if (comb === "+") {
    const p = prevElement(r);
    return !!p && matchFrom(parts, idx - 1, p, scope);
  }
  if (comb === "~") {
    for (let p = prevElement(r); p; p = prevElement(p)) if (matchFrom(parts, idx - 1, p, scope)) return true;
    return false;
  }
  for (let p = r.parent; p && p.kind === 1 && p !== scope; p = p.parent) if (matchFrom(parts, idx - 1, p, scope)) return true;
  return false;
}

// A predicate over element records for a selector list; throws SyntaxError like a browser.
export function compileSelector(sel) {
  sel = "" + sel;
  const list = [];
  const pieces = sSplit(sel, ",");
  for (let k = 0; k < pieces.length; k++) {
    const t = sTrim(pieces[k]);
    if (!t) fail(sel);
    aPush(list, parseComplex(t, sel));
  }
  return (r, scope) => {
    if (r.kind !== 1) return false;
    for (let k = 0; k < list.length; k++) if (matchFrom(list[k], list[k].length - 1, r, scope)) return true;
    return false;
  };
}
