// HTML parsing into a plain tree: {t:"el", name, ns, attrs:[[name, value]], kids} | {t:"text", data}
// | {t:"comment", data}. The root is always html with head and body, as a browser builds them;
// entities, void elements and raw text follow the HTML rules a widget relies on. Linear in the
// input on any text.
import { decodeHTML, decodeHTMLAttribute } from "entities/decode";
import { aPush, dict, sCode, sIndexOf, sLower, sSlice } from "./prims.js";

const set = (words) => {
  const d = dict();
  for (const w of words.split(" ")) d[w] = true;
  return d;
};

export const voidElements = set("area base br col embed hr img input keygen link meta param source track wbr");
const rawText = set("script style xmp iframe noembed noframes noscript");
const escapableRawText = set("textarea title");
const headElements = set("base link meta noscript script style template title");
// Start tags that close an open p.
const closesP = set(
  "address article aside blockquote details dialog div dl fieldset figcaption figure footer form " +
    "h1 h2 h3 h4 h5 h6 header hgroup hr main menu nav ol p pre section table ul",
);
// Start tag -> open elements it closes when one of them is the current element's nearest kin.
const closesSame = {
  li: set("li"),
  dt: set("dt dd"),
  dd: set("dt dd"),
  option: set("option"),
  tr: set("tr td th"),
  td: set("td th"),
  th: set("td th"),
};
// Elements that stop the search for an implied end (a li inside a nested list stays open).
const scopeStops = set("ul ol dl table select html body svg");

const isAlpha = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isAlnum = (c) => isAlpha(c) || (c >= 48 && c <= 57);
const isSpace = (c) => c === 32 || c === 9 || c === 10 || c === 12 || c === 13;

// Decodes character references in `s` by the whole named-reference table; `inAttribute` keeps
// "&name=" and "&nameX" literal, as attribute values are read.
export function decodeEntities(s, inAttribute) {
  if (sIndexOf(s, "&") < 0) return s;
  return inAttribute ? decodeHTMLAttribute(s) : decodeHTML(s);
}

function element(name, ns) {
  return { t: "el", name, ns, attrs: [], kids: [] };
}

// Parses a whole document (`fragment` false) or the children of one element (`fragment` true,
// returning a body-like container whose kids are the result).
export function parseHTML(src, fragment = false, fragmentNs = null) {
  src = "" + src;
  const html = element("html", null);
  const head = element("head", null);
  const body = element("body", null);
  aPush(html.kids, head);
  aPush(html.kids, body);
  const container = fragment ? element("#fragment", fragmentNs) : null;
  // Open elements below the insertion root.
  const stack = [];
  let inBody = fragment;
  const current = () => (stack.length ? stack[stack.length - 1] : fragment ? container : inBody ? body : head);
  const toBody = () => {
    if (!inBody) {
      inBody = true;
      stack.length = 0;
    }
  };
  const appendText = (data) => {
    if (!data) return;
    if (!inBody) {
      let k = 0;
      while (k < data.length && isSpace(sCode(data, k))) k++;
      if (k === data.length) return;
      data = sSlice(data, k, data.length);
      toBody();
    }
    const parent = current();
    const last = parent.kids[parent.kids.length - 1];
    if (last && last.t === "text") last.data += data;
    else aPush(parent.kids, { t: "text", data });
  };
  const mergeAttrs = (target, attrs) => {
    for (let k = 0; k < attrs.length; k++) {
      let has = false;
      for (let m = 0; m < target.attrs.length; m++) if (target.attrs[m][0] === attrs[k][0]) has = true;
      if (!has) aPush(target.attrs, attrs[k]);
    }
  };
  const closeTo = (name) => {
    for (let k = stack.length - 1; k >= 0; k--) {
      if (stack[k].name === name) {
        stack.length = k;
        return true;
      }
      if (name !== "p" && scopeStops[stack[k].name] && stack[k].name !== name) return false;
    }
    return false;
  };

  const n = src.length;
  let lowerSrc = null;
  let i = 0;
  let textStart = 0;
  const flushText = (end) => {
    if (end > textStart) appendText(decodeEntities(sSlice(src, textStart, end), false));
  };
  while (i < n) {
    const lt = sIndexOf(src, "<", i);
    if (lt < 0 || lt + 1 >= n) break;
    const c = sCode(src, lt + 1);
    if (c === 33) {
      // Comment, doctype or bogus comment.
      flushText(lt);
      if (sSlice(src, lt, lt + 4) === "<!--") {
        let end = sIndexOf(src, "-->", lt + 4);
        const stop = end < 0 ? n : end;
        const data = sSlice(src, lt + 4, stop);
        const parent = current();
        aPush(parent.kids, { t: "comment", data });
        i = end < 0 ? n : end + 3;
      } else {
        const end = sIndexOf(src, ">", lt + 2);
        i = end < 0 ? n : end + 1;
      }
      textStart = i;
      continue;
    }
    const closing = c === 47;
    const nameStart = closing ? lt + 2 : lt + 1;
    if (nameStart >= n || !isAlpha(sCode(src, nameStart))) {
      if (c === 63) {
        // "<?...>" is a bogus comment.
        flushText(lt);
        const end = sIndexOf(src, ">", lt);
        i = end < 0 ? n : end + 1;
        textStart = i;
        continue;
      }
      i = lt + 1;
      continue;
    }
    flushText(lt);
    let j = nameStart;
    while (j < n) {
      const d = sCode(src, j);
      if (isSpace(d) || d === 47 || d === 62) break;
      j++;
    }
    const name = sLower(sSlice(src, nameStart, j));
    // Attributes.
    const attrs = [];
    let selfClosing = false;
    while (j < n) {
      let d = sCode(src, j);
      if (isSpace(d)) {
        j++;
        continue;
      }
      if (d === 62) break;
      if (d === 47) {
        j++;
        if (j < n && sCode(src, j) === 62) selfClosing = true;
        continue;
      }
      const an = j;
      j++;
      while (j < n) {
        d = sCode(src, j);
        if (isSpace(d) || d === 47 || d === 62 || d === 61) break;
        j++;
      }
      const attrName = sLower(sSlice(src, an, j));
      while (j < n && isSpace(sCode(src, j))) j++;
      let value = "";
      if (j < n && sCode(src, j) === 61) {
        j++;
        while (j < n && isSpace(sCode(src, j))) j++;
        const q = j < n ? sCode(src, j) : 0;
        if (q === 34 || q === 39) {
          const close = sIndexOf(src, q === 34 ? '"' : "'", j + 1);
          const stop = close < 0 ? n : close;
          value = sSlice(src, j + 1, stop);
          j = close < 0 ? n : close + 1;
        } else {
          const vs = j;
          while (j < n && !isSpace(sCode(src, j)) && sCode(src, j) !== 62) j++;
          value = sSlice(src, vs, j);
        }
        value = decodeEntities(value, true);
      }
      let seen = false;
      for (let k = 0; k < attrs.length; k++) if (attrs[k][0] === attrName) seen = true;
      if (!seen) aPush(attrs, [attrName, value]);
    }
    // A tag cut off by the end of the input is dropped.
    if (j >= n) {
      i = textStart = n;
      break;
    }
    i = j + 1;
    textStart = i;
    if (closing) {
      if (name === "body" || name === "html") {
        if (!fragment) toBody();
        continue;
      }
      if (name === "head") {
        continue;
      }
      if (name === "br") {
        toBody();
        aPush(current().kids, element("br", null));
        continue;
      }
      closeTo(name);
      continue;
    }
    // Start tags.
    if (!fragment && name === "html") {
      mergeAttrs(html, attrs);
      continue;
    }
    if (!fragment && name === "head") {
      if (!inBody) mergeAttrs(head, attrs);
      continue;
    }
    if (!fragment && name === "body") {
      toBody();
      mergeAttrs(body, attrs);
      continue;
    }
    if (!inBody && !headElements[name]) toBody();
    const parentNode = current();
    const svgParent = parentNode.ns === "svg" && parentNode.name !== "foreignobject";
    const ns = name === "svg" || svgParent ? "svg" : null;
    if (!ns) {
      if (closesP[name]) closeTo("p");
      const same = closesSame[name];
      if (same) {
        for (let k = stack.length - 1; k >= 0; k--) {
          const open = stack[k].name;
          if (same[open]) {
            stack.length = k;
            break;
          }
          if (scopeStops[open] || open === "div") break;
        }
      }
    }
    const el = element(name, ns);
    el.attrs = attrs;
    aPush(current().kids, el);
    if (ns ? selfClosing : voidElements[name]) continue;
    if (!ns && (rawText[name] || escapableRawText[name])) {
      // Raw text up to the matching end tag, whatever its case.
      if (lowerSrc === null) lowerSrc = sLower(src);
      const lower = lowerSrc;
      let end = i;
      let close = -1;
      while (true) {
        close = sIndexOf(lower, "</" + name, end);
        if (close < 0) break;
        const after = close + 2 + name.length;
        const d = after < n ? sCode(src, after) : 62;
        if (isSpace(d) || d === 47 || d === 62) break;
        end = after;
      }
      const stop = close < 0 ? n : close;
      const data = sSlice(src, i, stop);
      if (data) aPush(el.kids, { t: "text", data: escapableRawText[name] ? decodeEntities(data, false) : data });
      if (close < 0) {
        i = n;
      } else {
        const gt = sIndexOf(src, ">", close);
        i = gt < 0 ? n : gt + 1;
      }
      textStart = i;
      continue;
    }
    aPush(stack, el);
  }
  flushText(n);
  return fragment ? container : html;
}
