// CSS from the widget: property values, style attributes and sheets. Only what cannot fetch,
// run or reach outside the page passes; the rest is dropped, never repaired, and each drop is
// reported so the widget's author can see why a style did not apply.
// Every check here is one pass over its text: the validator has no deadline.

// Functions and words that load resources or run code, in any letter case, looked for in the
// value's text outside strings with its escapes resolved (so "u\72l(" is "url(").
const unsafe = /url\(|image-set\(|image\(|element\(|cross-fade\(|paint\(|src\(|env\(|attr\(|expression|binding|behavior|javascript:/i;
// Properties whose value may point at an element of the widget's own document (a gradient, filter,
// clip path, mask or marker), written "url(#id)" as a fragment href would be: no quotes, escapes
// or white space in the id, nothing before the "#". Any other url() stays refused. The marker
// shorthand sets the three marker properties to its one value.
const referenceProperties = new Set(["fill", "stroke", "filter", "clip-path", "mask", "marker", "marker-start", "marker-mid", "marker-end"]);
const localReference = /url\([ \t\n\f\r]*#([^\s"'()<>\\;{}!@\u0000-\u001f\u007f]*)[ \t\n\f\r]*\)/iy;
// Where a url() may start: not inside an identifier, so "xurl(#a)" is no reference.
const referenceStarts = new Set([undefined, " ", "\t", "\n", "\f", "\r", ",", "(", "/"]);

// var() takes a custom property's name, then optionally a fallback that the rest of the check covers.
const varCall = /var\(/gi;
const varArgument = /^[ ]*--[^ ,()"']+[ ]*[,)]/;

// Who hears of a dropped declaration or rule; none while sheets are only warmed.
let reporter = null;
export function setReporter(report) {
  reporter = report;
}
function clipped(text, max) {
  return text.length > max ? text.slice(0, max) + "…" : text;
}
function reportDrop(what) {
  if (reporter) reporter("css-dropped", clipped(what, 160));
}

function isControl(u) {
  return u <= 0x08 || u === 0x0b || (u >= 0x0e && u <= 0x1f) || u === 0x7f;
}
function isSpace(u) {
  return u === 0x20 || u === 0x09 || u === 0x0a || u === 0x0c || u === 0x0d;
}
function isHex(u) {
  return (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x46) || (u >= 0x61 && u <= 0x66);
}

// An escape at value[i] (the backslash): [its text as written out, the character it stands for,
// the index after it], or null when it escapes nothing or a line break.
function readEscape(value, i) {
  const next = value.charCodeAt(i + 1);
  if (Number.isNaN(next) || next === 0x0a || next === 0x0c || next === 0x0d) return null;
  if (!isHex(next)) {
    const ch = String.fromCodePoint(value.codePointAt(i + 1));
    return ["\\" + ch, ch, i + 1 + ch.length];
  }
  let e = i + 1;
  while (e < value.length && e < i + 7 && isHex(value.charCodeAt(e))) e++;
  let cp = parseInt(value.slice(i + 1, e), 16);
  if (cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  let text = value.slice(i, e);
  // One white space ends a hex escape and belongs to it.
  if (e < value.length && isSpace(value.charCodeAt(e))) {
    text += " ";
    e++;
  }
  return [text, String.fromCodePoint(cp), e];
}

// The normalised value, or null when it is refused. White space outside strings collapses to one
// space; strings and escapes are kept as written.
export function checkValue(value, references = false) {
  if (value.length > 4096) return null;
  let out = "";
  let plain = "";
  let quote = 0;
  let depth = 0;
  let space = false;
  // Where the last escape ended: a reference may not follow one (its white space included).
  let escapeEnd = -1;
  for (let i = 0; i < value.length; ) {
    const u = value.charCodeAt(i);
    if (isControl(u)) return null;
    if (quote) {
      if (u === 0x5c) {
        const escape = readEscape(value, i);
        if (!escape) return null;
        out += escape[0];
        i = escape[2];
        continue;
      }
      // "<" stays out even of strings, so no sheet text can read as the end of its element.
      if (u === 0x0a || u === 0x0c || u === 0x0d || u === 0x3c) return null;
      if (u === quote) quote = 0;
      out += value[i++];
      continue;
    }
    if (isSpace(u)) {
      space = out !== "";
      i++;
      continue;
    }
    if (space) {
      out += " ";
      plain += " ";
      space = false;
    }
    if (u === 0x22 || u === 0x27) {
      quote = u;
      out += value[i++];
      plain += '""';
      continue;
    }
    if (u === 0x5c) {
      const escape = readEscape(value, i);
      if (!escape) return null;
      out += escape[0];
      plain += escape[1];
      i = escape[2];
      escapeEnd = i;
      continue;
    }
    if (references && (u === 0x55 || u === 0x75) && escapeEnd < i && referenceStarts.has(value[i - 1])) {
      localReference.lastIndex = i;
      const reference = localReference.exec(value);
      if (reference) {
        out += "url(#" + reference[1] + ")";
        // Stands in for the reference in the text the refusals are looked for in.
        plain += "0";
        i += reference[0].length;
        continue;
      }
    }
    // Declaration, block and rule syntax never belongs in a value.
    if (u === 0x3b || u === 0x7b || u === 0x7d || u === 0x21 || u === 0x40 || u === 0x3c || u === 0x3e) return null;
    if (u === 0x28) depth++;
    else if (u === 0x29 && --depth < 0) return null;
    out += value[i];
    plain += value[i];
    i++;
  }
  if (quote || depth !== 0) return null;
  if (unsafe.test(plain)) return null;
  varCall.lastIndex = 0;
  for (let m = varCall.exec(plain); m; m = varCall.exec(plain))
    if (!varArgument.test(plain.slice(m.index + 4, m.index + 4 + 4096))) return null;
  return out;
}

// A custom property's name may hold any identifier character, escapes and non-ASCII included.
const propertyName = /^(?:--[^\s:;{}()"'!]+|-?[A-Za-z_][A-Za-z0-9_-]*)$/;
const refusedProperties = new Set(["behavior", "-moz-binding", "-webkit-binding"]);

export function cssProp(name, value) {
  const l = name.toLowerCase();
  const checked = propertyName.test(name) && !refusedProperties.has(l) ? checkValue(value, referenceProperties.has(l)) : null;
  if (checked === null) {
    reportDrop(name + ": " + value);
    return "";
  }
  return "+" + checked;
}

// `context` is "tag[attribute]" for an SVG attribute's value.
export function cssValue(value, context) {
  const attribute = context ? /\[([^\]]*)\]$/.exec(context) : null;
  const checked = checkValue(value, !!attribute && referenceProperties.has(attribute[1]));
  if (checked === null) {
    reportDrop((context ? context + "=" : "") + value);
    return "";
  }
  return "+" + checked;
}

// The text without comments, strings kept as written.
function withoutComments(text) {
  if (text.indexOf("/*") < 0) return text;
  let out = "";
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '"' || ch === "'") {
      i++;
      while (i < text.length && text[i] !== ch) i += text[i] === "\\" ? 2 : 1;
    } else if (ch === "/" && text[i + 1] === "*") {
      const close = text.indexOf("*/", i + 2);
      out += text.slice(start, i) + " ";
      if (close < 0) return out;
      i = close + 1;
      start = close + 2;
    }
  }
  return out + text.slice(start);
}

// Splits at `separator` outside strings and parentheses.
function splitOutside(text, separator) {
  const parts = [];
  let quote = "";
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      if (ch === "\\") i++;
      else if (ch === quote) quote = "";
    } else if (ch === "\\") i++;
    else if (ch === '"' || ch === "'") quote = ch;
    else if (ch === "(") depth++;
    else if (ch === ")") depth--;
    else if (ch === separator && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

// Declarations "name: value [!important]", checked one by one; refused ones are left out.
export function cssDeclarations(text) {
  const kept = [];
  for (const part of splitOutside(withoutComments(text), ";")) {
    const colon = part.indexOf(":");
    if (colon < 0) {
      if (part.trim()) reportDrop(part.trim());
      continue;
    }
    const name = part.slice(0, colon).trim();
    let value = part.slice(colon + 1).trim();
    let important = false;
    const bang = /!\s*important\s*$/i.exec(value);
    if (bang) {
      important = true;
      value = value.slice(0, bang.index).trim();
    }
    const answer = cssProp(name, value);
    if (!answer) continue;
    kept.push(name + ": " + answer.slice(1) + (important ? " !important" : ""));
  }
  return kept.join("; ");
}

const schemePattern = /\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\)/gi;

function collapse(text) {
  return text.replace(/[\t\n\f\r ]+/g, " ").trim();
}

// Media conditions with the colour scheme pinned to the theme; null when the query is refused.
export function pinMediaQuery(query, theme) {
  const pinned = query.replace(schemePattern, (_, scheme) =>
    scheme.toLowerCase() === theme ? "(min-width: 0px)" : "(max-width: -1px)");
  if (pinned.length > 1024 || /[\\@<>{};!"'\u0000-\u001f]/.test(pinned) || unsafe.test(pinned)) return null;
  return collapse(pinned);
}

// Selectors may use combinators and escapes; nothing in one can load or run anything.
const selectorRefused = /[<@;{}]|url\(|expression/i;
// Grouping rules whose contents are checked in turn, and how deep they may nest.
const grouping = /^@(media|supports|keyframes|-webkit-keyframes)(?![-A-Za-z0-9_])/i;
const maxGroupingDepth = 32;

// One pass over the sheet: statements and blocks of the grouping rules worth descending into, as
// a tree; every other block is only skipped to its end (a missing close ends the text), and kept
// as its body's range.
function parseSheet(text) {
  const root = { prelude: "", items: [], depth: 0 };
  const stack = [root];
  let i = 0;
  let prelude = 0;
  const skipString = (at) => {
    const ch = text[at];
    let e = at + 1;
    while (e < text.length && text[e] !== ch) e += text[e] === "\\" ? 2 : 1;
    return e + 1;
  };
  const skipComment = (at) => {
    const close = text.indexOf("*/", at + 2);
    return close < 0 ? text.length : close + 2;
  };
  while (i < text.length) {
    const ch = text[i];
    const top = stack[stack.length - 1];
    if (ch === "/" && text[i + 1] === "*") {
      i = skipComment(i);
    } else if (ch === '"' || ch === "'") {
      i = skipString(i);
    } else if (ch === "\\") {
      i += 2;
    } else if (ch === ";") {
      top.items.push({ prelude: text.slice(prelude, i), body: null });
      prelude = ++i;
    } else if (ch === "}") {
      if (stack.length > 1) stack.pop();
      prelude = ++i;
    } else if (ch === "{") {
      const head = withoutComments(text.slice(prelude, i)).trim();
      if (grouping.test(head) && stack.length <= maxGroupingDepth) {
        const block = { prelude: head, items: [], depth: stack.length };
        top.items.push(block);
        stack.push(block);
        prelude = ++i;
        continue;
      }
      let depth = 1;
      let e = i + 1;
      while (e < text.length && depth > 0) {
        const c = text[e];
        if (c === '"' || c === "'") e = skipString(e);
        else if (c === "/" && text[e + 1] === "*") e = skipComment(e);
        else if (c === "\\") e += 2;
        else {
          if (c === "{") depth++;
          else if (c === "}") depth--;
          e++;
        }
      }
      const end = Math.min(e, text.length);
      top.items.push({ prelude: head, body: text.slice(i + 1, depth === 0 ? end - 1 : end), tooDeep: grouping.test(head) });
      prelude = i = end;
    } else {
      i++;
    }
  }
  return root;
}

function serialiseItems(items, theme) {
  const out = [];
  for (const item of items) {
    const prelude = item.items ? item.prelude : withoutComments(item.prelude).trim();
    if (item.body === null) {
      // Statements: @import, @charset, @namespace and stray text; none is kept.
      if (prelude) reportDrop(clipped(prelude, 80));
      continue;
    }
    if (!prelude) continue;
    if (item.tooDeep) {
      reportDrop(`${clipped(prelude, 40)}: nested more than ${maxGroupingDepth} deep`);
      continue;
    }
    if (prelude.startsWith("@")) {
      const keyword = (/^@[-a-zA-Z]+/.exec(prelude) || ["@"])[0].toLowerCase();
      const rest = prelude.slice(keyword.length).trim();
      if (keyword === "@media" || keyword === "@supports") {
        const condition = keyword === "@media" ? pinMediaQuery(rest, theme) : checkValue(rest);
        if (condition === null) {
          reportDrop(clipped(prelude, 80));
          continue;
        }
        out.push(keyword + " " + condition + "{" + serialiseItems(item.items, theme) + "}");
      } else if (keyword === "@keyframes" || keyword === "@-webkit-keyframes") {
        if (!/^[A-Za-z_-][A-Za-z0-9_-]*$/.test(rest)) {
          reportDrop(clipped(prelude, 80));
          continue;
        }
        const frames = [];
        for (const frame of item.items) {
          const selector = withoutComments(frame.prelude).trim();
          if (frame.body !== null && !frame.items && /^[a-z0-9%., ]+$/i.test(selector))
            frames.push(selector + "{" + cssDeclarations(frame.body) + "}");
          else if (selector) reportDrop(`${keyword} ${rest}: ${clipped(selector, 40)}`);
        }
        out.push(keyword + " " + rest + "{" + frames.join("") + "}");
      } else {
        reportDrop(clipped(prelude, 80));
      }
      continue;
    }
    if (selectorRefused.test(prelude)) {
      reportDrop(clipped(prelude, 80));
      continue;
    }
    out.push(collapse(prelude) + "{" + cssDeclarations(item.body) + "}");
  }
  return out.join("");
}

// The sheet with only style rules, @media, @supports and @keyframes kept, every declaration checked.
export function cssSheet(text, theme) {
  return serialiseItems(parseSheet(text).items, theme);
}
