// CSS from the widget: property values, style attributes and sheets. Only what cannot fetch,
// run or reach outside the page passes; the rest is dropped, never repaired.

// Functions and words that load resources or run code, in any letter case.
const unsafe = /url\(|image-set\(|image\(|element\(|cross-fade\(|paint\(|src\(|var\(|env\(|attr\(|expression|binding|behavior|javascript:/i;

function collapse(text) {
  return text.replace(/[\t\n\f\r ]+/g, " ").trim();
}

// The normalised value, or null when it is refused.
export function checkValue(value) {
  if (value.length > 4096) return null;
  if (/[\\@<>{};!\u0000-\u0008\u000b\u000e-\u001f\u007f]/.test(value)) return null;
  if (unsafe.test(value)) return null;
  let quote = "";
  let depth = 0;
  for (const ch of value) {
    if (quote) {
      if (ch === quote) quote = "";
    } else if (ch === '"' || ch === "'") quote = ch;
    else if (ch === "(") depth++;
    else if (ch === ")" && --depth < 0) return null;
    else if (ch.codePointAt(0) > 0x7e) return null;
  }
  if (quote || depth !== 0) return null;
  return collapse(value);
}

const propertyName = /^-{0,2}[A-Za-z_][A-Za-z0-9_-]*$/;
const refusedProperties = new Set(["behavior", "-moz-binding", "-webkit-binding"]);

export function cssProp(name, value) {
  if (!propertyName.test(name) || refusedProperties.has(name.toLowerCase())) return "";
  const checked = checkValue(value);
  return checked === null ? "" : "+" + checked;
}

export function cssValue(value) {
  const checked = checkValue(value);
  return checked === null ? "" : "+" + checked;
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
    } else if (ch === '"' || ch === "'") quote = ch;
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
  for (const part of splitOutside(text, ";")) {
    const colon = part.indexOf(":");
    if (colon < 0) continue;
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

// Media conditions with the colour scheme pinned to the theme; null when the query is refused.
export function pinMediaQuery(query, theme) {
  const pinned = query.replace(schemePattern, (_, scheme) =>
    scheme.toLowerCase() === theme ? "(min-width: 0px)" : "(max-width: -1px)");
  if (pinned.length > 1024 || /[\\@<>{};!"'\u0000-\u001f]/.test(pinned) || unsafe.test(pinned)) return null;
  return collapse(pinned);
}

const selectorRefused = /[\\<>@;{}]|url\(|expression/i;

// Blocks of one level: [prelude, body] pairs, strings and comments respected; a missing close ends the text.
function blocks(text) {
  const out = [];
  let i = 0;
  let prelude = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === "/" && text[i + 1] === "*") {
      const close = text.indexOf("*/", i + 2);
      text = text.slice(0, i) + (close < 0 ? "" : text.slice(close + 2));
      continue;
    }
    if (ch === '"' || ch === "'") {
      let e = i + 1;
      while (e < text.length && text[e] !== ch) e += text[e] === "\\" ? 2 : 1;
      i = e + 1;
      continue;
    }
    if (ch === ";") {
      out.push([text.slice(prelude, i).trim(), null]);
      prelude = ++i;
      continue;
    }
    if (ch === "{") {
      let depth = 1;
      let e = i + 1;
      while (e < text.length && depth > 0) {
        const c = text[e];
        if (c === '"' || c === "'") {
          let q = e + 1;
          while (q < text.length && text[q] !== c) q += text[q] === "\\" ? 2 : 1;
          e = q + 1;
          continue;
        }
        if (c === "{") depth++;
        else if (c === "}") depth--;
        e++;
      }
      out.push([text.slice(prelude, i).trim(), text.slice(i + 1, depth === 0 ? e - 1 : e)]);
      prelude = i = e;
      continue;
    }
    i++;
  }
  return out;
}

// The sheet with only style rules, @media, @supports and @keyframes kept, every declaration checked.
export function cssSheet(text, theme) {
  const out = [];
  for (const [prelude, body] of blocks(text)) {
    if (body === null || !prelude) continue;
    if (prelude.startsWith("@")) {
      const keyword = /^@[-a-zA-Z]+/.exec(prelude)[0].toLowerCase();
      const rest = prelude.slice(keyword.length).trim();
      if (keyword === "@media" || keyword === "@supports") {
        const condition = keyword === "@media" ? pinMediaQuery(rest, theme) : checkValue(rest);
        if (condition === null) continue;
        out.push(keyword + " " + condition + "{" + cssSheet(body, theme) + "}");
      } else if (keyword === "@keyframes" || keyword === "@-webkit-keyframes") {
        if (!/^[A-Za-z_-][A-Za-z0-9_-]*$/.test(rest)) continue;
        const frames = [];
        for (const [selector, declarations] of blocks(body))
          if (declarations !== null && /^[a-z0-9%., ]+$/i.test(selector))
            frames.push(selector + "{" + cssDeclarations(declarations) + "}");
        out.push(keyword + " " + rest + "{" + frames.join("") + "}");
      }
      continue;
    }
    if (selectorRefused.test(prelude)) continue;
    out.push(collapse(prelude) + "{" + cssDeclarations(body) + "}");
  }
  return out.join("");
}
