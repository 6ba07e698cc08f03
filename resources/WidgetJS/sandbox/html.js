// HTML parsing into a plain tree: {t:"el", name, ns, attrs:[[name, value]], kids} | {t:"text", data}
// | {t:"comment", data}. The root is always html with head and body, as a browser builds them;
// entities, void elements and raw text follow the HTML rules a widget relies on. Linear in the
// input on any text.
import { aPush, dict, fromCharCode, sCode, sIndexOf, sLower, sSlice } from "./prims.js";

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

const named = dict();
{
  const pairs =
    "amp & lt < gt > quot \" apos ' nbsp \u00a0 copy \u00a9 reg \u00ae trade \u2122 hellip \u2026 " +
    "mdash \u2014 ndash \u2013 lsquo \u2018 rsquo \u2019 ldquo \u201c rdquo \u201d bull \u2022 " +
    "middot \u00b7 times \u00d7 divide \u00f7 deg \u00b0 plusmn \u00b1 laquo \u00ab raquo \u00bb " +
    "euro \u20ac pound \u00a3 yen \u00a5 cent \u00a2 sect \u00a7 para \u00b6 larr \u2190 rarr \u2192 " +
    "uarr \u2191 darr \u2193 harr \u2194 hearts \u2665 minus \u2212 le \u2264 ge \u2265 ne \u2260 " +
    "infin \u221e shy \u00ad thinsp \u2009 ensp \u2002 emsp \u2003 zwj \u200d zwnj \u200c iexcl \u00a1 " +
    "iquest \u00bf frac12 \u00bd frac14 \u00bc frac34 \u00be sup2 \u00b2 sup3 \u00b3 micro \u00b5";
  const parts = pairs.split(" ");
  for (let i = 0; i + 1 < parts.length; i += 2) named[parts[i]] = parts[i + 1];
}
// Names a browser also reads without the semicolon.
const legacy = set("amp lt gt quot nbsp copy reg");

const isAlpha = (c) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isAlnum = (c) => isAlpha(c) || (c >= 48 && c <= 57);
const isSpace = (c) => c === 32 || c === 9 || c === 10 || c === 12 || c === 13;

function codePoint(n) {
  if (n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return "\ufffd";
  if (n > 0xffff) {
    n -= 0x10000;
    return fromCharCode(0xd800 + (n >> 10), 0xdc00 + (n & 0x3ff));
  }
  return fromCharCode(n);
}

// Decodes character references in `s`; `inAttribute` keeps "&name=" and "&nameX" literal.
export function decodeEntities(s, inAttribute) {
  if (sIndexOf(s, "&") < 0) return s;
  let out = "";
  let i = 0;
  const n = s.length;
  while (i < n) {
    const amp = sIndexOf(s, "&", i);
    if (amp < 0) break;
    out += sSlice(s, i, amp);
    i = amp + 1;
    if (i < n && sCode(s, i) === 35) {
      let j = i + 1;
      let hex = false;
      if (j < n && (sCode(s, j) | 32) === 120) {
        hex = true;
        j++;
      }
      let v = 0;
      const start = j;
      while (j < n) {
        const c = sCode(s, j);
        let d = -1;
        if (c >= 48 && c <= 57) d = c - 48;
        else if (hex && (c | 32) >= 97 && (c | 32) <= 102) d = (c | 32) - 87;
        if (d < 0) break;
        if (v <= 0x10ffff) v = v * (hex ? 16 : 10) + d;
        j++;
      }
      if (j === start) {
        out += "&";
        continue;
      }
      if (j < n && sCode(s, j) === 59) j++;
      out += codePoint(v);
      i = j;
      continue;
    }
    let j = i;
    while (j < n && j - i < 32 && isAlnum(sCode(s, j))) j++;
    const name = sSlice(s, i, j);
    const semi = j < n && sCode(s, j) === 59;
    if (named[name] !== undefined && (semi || legacy[name])) {
      const next = j < n ? sCode(s, j) : 0;
      if (!semi && inAttribute && (isAlnum(next) || next === 61)) {
        out += "&";
        continue;
      }
      out += named[name];
      i = semi ? j + 1 : j;
      continue;
    }
    out += "&";
  }
  return out + sSlice(s, i, n);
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
