// URL-valued attributes: a fragment reference, or where images are allowed a data: image of an
// allowed type whose header names at most 1,048,576 pixels.
import { isJsSpace } from "./text.js";

export const maxImagePixels = 1048576;
export const emptyImage = "data:image/png;base64,";

// TAB, LF and CR removed; anything up to U+0020 trimmed at both ends.
export function normalizeURL(value) {
  const v = value.replace(/[\t\n\r]/g, "");
  let begin = 0;
  let end = v.length;
  while (begin < end && v.charCodeAt(begin) <= 0x20) begin++;
  while (end > begin && v.charCodeAt(end - 1) <= 0x20) end--;
  return v.slice(begin, end);
}

export function dataMediaType(url) {
  const rest = url.slice(5);
  const stop = rest.search(/[,;]/);
  if (stop < 0) return null;
  if (rest[stop] === ";" && rest.indexOf(",", stop) < 0) return null;
  let type = rest.slice(0, stop);
  let b = 0;
  let e = type.length;
  while (b < e && isJsSpace(type.charCodeAt(b))) b++;
  while (e > b && isJsSpace(type.charCodeAt(e - 1))) e--;
  return type.slice(b, e).toLowerCase();
}

const base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padding optional, "=" only at the end, white space skipped; null when malformed.
function decodeBase64(text) {
  const out = [];
  let acc = 0;
  let chars = 0;
  let pads = 0;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    if (u >= 128) return null;
    if (u === 0x09 || u === 0x0a || u === 0x0c || u === 0x0d || u === 0x20) continue;
    if (pads === 0) {
      const v = base64Alphabet.indexOf(text[i]);
      if (v >= 0) {
        acc = ((acc << 6) | v) & 0xffffff;
        if (++chars % 4 === 0) {
          out.push((acc >> 16) & 255, (acc >> 8) & 255, acc & 255);
          acc = 0;
        }
        continue;
      }
    }
    if (text[i] !== "=" || ++pads > 2) return null;
  }
  const left = chars % 4;
  if (left === 1) return null;
  if (pads > 0 && (left === 0 || left + pads !== 4)) return null;
  if (left === 2) out.push((acc >> 4) & 255);
  if (left === 3) out.push((acc >> 10) & 255, (acc >> 2) & 255);
  return out;
}

// The validator context has no TextEncoder: lone surrogates become U+FFFD as there.
function utf8(text) {
  const out = [];
  for (const ch of text) {
    let cp = ch.codePointAt(0);
    if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
    if (cp < 0x80) out.push(cp);
    else if (cp < 0x800) out.push(0xc0 | (cp >> 6), 0x80 | (cp & 63));
    else if (cp < 0x10000) out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
    else out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
  }
  return out;
}

function percentDecode(text) {
  const out = [];
  const bytes = utf8(text);
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    if (c === 0x25 && i + 2 < bytes.length && /^[0-9A-Fa-f]{2}$/.test(String.fromCharCode(bytes[i + 1], bytes[i + 2]))) {
      out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
      i += 2;
    } else out.push(c);
  }
  return out;
}

// (width, height) from a PNG, GIF, WebP or JPEG header, or null.
function sniffSize(b) {
  const have = (to) => to <= b.length;
  const at = (i) => b[i] ?? 0;
  const be16 = (i) => (at(i) << 8) | at(i + 1);
  const le16 = (i) => at(i) | (at(i + 1) << 8);
  const le24 = (i) => at(i) | (at(i + 1) << 8) | (at(i + 2) << 16);
  const be32 = (i) => be16(i) * 65536 + be16(i + 2);
  const is = (text, i) => [...text].every((ch, k) => at(i + k) === ch.charCodeAt(0)) && have(i + text.length);
  if (is("\x89PNG\r\n\x1a\n", 0) && is("IHDR", 12) && have(24)) return [be32(16), be32(20)];
  if ((is("GIF87a", 0) || is("GIF89a", 0)) && have(13)) return gifSize(b, at, le16, have);
  if (is("RIFF", 0) && is("WEBP", 8)) {
    if (is("VP8X", 12) && have(30)) return [1 + le24(24), 1 + le24(27)];
    if (is("VP8L", 12) && have(25) && at(20) === 0x2f)
      return [1 + (at(21) | ((at(22) & 0x3f) << 8)), 1 + ((at(22) >> 6) | (at(23) << 2) | ((at(24) & 0x0f) << 10))];
    if (is("VP8 ", 12) && have(30)) return [le16(26) & 0x3fff, le16(28) & 0x3fff];
    return null;
  }
  if (is("\xff\xd8", 0) && have(4)) {
    let p = 2;
    for (let markers = 0; ; markers++) {
      if (p + 9 > 65536 || markers >= 1024) return null;
      if (!have(p + 4) || at(p) !== 0xff) return null;
      const m = at(p + 1);
      if (m === 0x01 || (m >= 0xd0 && m <= 0xd8)) p += 2;
      else if (m === 0xff) p += 1;
      else if (m === 0xd9 || m === 0xda) return null;
      else if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
        if (!have(p + 9)) return null;
        return [be16(p + 7), be16(p + 5)];
      } else p += 2 + be16(p + 2);
    }
  }
  return null;
}

// The logical screen, widened by the first image's frame; extensions walked up to their bounds.
function gifSize(b, at, le16, have) {
  const w0 = le16(6);
  const h0 = le16(8);
  let p = 13;
  if (at(10) & 0x80) p += 3 * (1 << ((at(10) & 7) + 1));
  let extensions = 0;
  let sizeBytes = 0;
  for (;;) {
    if (!have(p + 2)) return null;
    const x = at(p);
    if (x === 0x21) {
      if (++extensions > 255) return null;
      let q = p + 2;
      for (;;) {
        if (q > 65535 || sizeBytes >= 4096) return null;
        if (!have(q + 1)) return null;
        const size = at(q);
        sizeBytes++;
        if (size === 0) {
          p = q + 1;
          break;
        }
        q += 1 + size;
      }
      if (p > 65535) return null;
    } else if (x === 0x2c) {
      if (!have(p + 9)) return null;
      return [Math.max(w0, le16(p + 1) + le16(p + 5)), Math.max(h0, le16(p + 3) + le16(p + 7))];
    } else return null;
  }
}

// The URL when its image is small enough, emptyImage when no size can be read, null when larger.
export function checkDataImage(url) {
  const hash = url.indexOf("#");
  const whole = url;
  if (hash >= 0) url = url.slice(0, hash);
  const comma = url.indexOf(",");
  if (comma < 0) return emptyImage;
  const head = url.slice(5, comma);
  const body = url.slice(comma + 1);
  const base64 = /;[\t\n\f\r ]*base64[\t\n\f\r ]*$/i.test(head);
  let bytes = percentDecode(body);
  if (base64) {
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    bytes = decodeBase64(text);
  }
  if (!bytes) return emptyImage;
  const size = sniffSize(bytes);
  if (!size) return emptyImage;
  return size[0] * size[1] <= maxImagePixels ? whole : null;
}

// The value to keep, or null when it is refused.
export function checkURLValue(value, images, mime) {
  const v = normalizeURL(value);
  if (v.startsWith("#")) {
    for (let i = 1; i < v.length; i++) {
      const u = v.charCodeAt(i);
      if (isJsSpace(u) || "\"'()<>\\".includes(v[i])) return null;
    }
    return v;
  }
  if (images && v.slice(0, 5).toLowerCase() === "data:") {
    const type = dataMediaType(v);
    if (type !== null && mime.has(type)) return checkDataImage(v);
  }
  return null;
}
