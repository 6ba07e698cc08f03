// Measures of text the validator shares: JavaScript white space, complex-script units, the text
// inside CSS string literals, and the rule counts of a stylesheet.

export function isJsSpace(u) {
  return (u >= 0x09 && u <= 0x0d) || u === 0x20 || u === 0xa0 || u === 0x1680 || (u >= 0x2000 && u <= 0x200a) ||
    u === 0x2028 || u === 0x2029 || u === 0x202f || u === 0x205f || u === 0x3000 || u === 0xfeff;
}

// UTF-16 units above U+058F.
export function complexUnitCount(text) {
  let count = 0;
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) > 0x058f) count++;
  return count;
}

function complexUnit(u) {
  return (u >= 0x0590 && u <= 0x1fff) || (u >= 0x2e80 && u <= 0xd7ff) || (u >= 0xf900 && u <= 0xffef);
}

// Text a renderer must shape: a complex-script unit, or more than 256 units.
export function isComplexText(text) {
  let units = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp >= 0x10000) units += 2;
    else {
      units++;
      if (cp >= 0x80 && complexUnit(cp)) return true;
    }
    if (units > 256) return true;
  }
  return false;
}

function wide(cp) {
  return (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xdfff) || cp >= 0xf900;
}

// Words and wide characters, at least one per 1024 units.
export function complexTextUnits(text) {
  let count = 0;
  let inWord = false;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (wide(cp)) {
      count++;
      inWord = false;
      continue;
    }
    const word = cp >= 0x21 && cp !== 0x2d && cp !== 0x2f && cp !== 0x3f && cp !== 0x200b;
    if (word && !inWord) count++;
    inWord = word;
  }
  const floor = Math.floor((text.length + 1023) / 1024);
  return count > floor ? count : floor;
}

// The contents of the string literals, joined, escapes resolved to the escaped unit.
export function quotedText(css) {
  let out = "";
  let quote = "";
  for (let i = 0; i < css.length; i++) {
    const x = css[i];
    if (!quote) {
      if (x === "\\") i++;
      else if (x === '"' || x === "'") quote = x;
    } else if (x === quote) quote = "";
    else if (x === "\\") out += i + 1 < css.length ? css[++i] : x;
    else out += x;
  }
  return out;
}

export function mentionsSrcOrHref(text) {
  return /src|href/i.test(text);
}

function preludeHead(css, from, to) {
  while (from < to && isJsSpace(css.charCodeAt(from))) from++;
  return css.slice(from, from + Math.min(24, to - from)).replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function isKeyframesPrelude(head) {
  for (const keyword of ["@keyframes", "@-webkit-keyframes"]) {
    if (!head.startsWith(keyword)) continue;
    if (head.length === keyword.length) return true;
    if (!/[A-Za-z0-9_]/.test(head[keyword.length])) return true;
  }
  return false;
}

// Rule blocks (nested ones too) and @keyframes blocks, strings and comments skipped.
export function scanStylesheet(css) {
  let rules = 0;
  let keyframes = 0;
  const stack = [];
  let d = 0;
  for (let c = 0; c < css.length; c++) {
    const x = css[c];
    if (x === "\\") c++;
    else if (x === '"' || x === "'") {
      let e = c + 1;
      while (e < css.length && css[e] !== x) e += css[e] === "\\" ? 2 : 1;
      c = Math.min(e, css.length);
    } else if (x === "/" && css[c + 1] === "*") {
      const close = css.indexOf("*/", c + 2);
      if (close < 0) break;
      c = close + 1;
    } else if (x === "{") {
      if (stack.length === 0 || stack[stack.length - 1] !== "keyframes") {
        const head = preludeHead(css, d, c);
        if (isKeyframesPrelude(head)) {
          keyframes++;
          stack.push("keyframes");
        } else if (head.startsWith("@")) stack.push("at");
        else {
          rules++;
          stack.push("rule");
        }
      } else stack.push("frame");
      d = c + 1;
    } else if (x === "}") {
      stack.pop();
      d = c + 1;
    } else if (x === ";") d = c + 1;
  }
  return { rules, keyframes };
}

// At most `limit` UTF-16 units, never splitting a pair, with an ellipsis when cut.
export function clipped(text, limit) {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return text.slice(0, end) + "\u2026";
}
