import assert from "node:assert/strict";
import { test } from "node:test";
import { checkValue, cssSheet, pinMediaQuery } from "../validator/css.js";
import { complexTextUnits, quotedText, scanStylesheet } from "../validator/text.js";
import { checkURLValue, emptyImage } from "../validator/urls.js";

const mime = new Set(["image/png", "image/gif", "image/jpeg", "image/webp"]);
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const png = (w, h) => {
  const b = Buffer.alloc(24);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b, 0);
  b.write("IHDR", 12, "latin1");
  b.writeUInt32BE(w, 16);
  b.writeUInt32BE(h, 20);
  return b;
};

test("URL values: fragments, and data images by their header size", () => {
  const small = "data:image/png;base64," + b64(png(1024, 1024));
  const cases = [
    ["#top", false, "#top"],
    ["  #top\n", false, "#top"],
    ["#a b", false, null],
    ["#a(", false, null],
    ["javascript:alert(1)", true, null],
    [small, true, small],
    [small + "#bw00ff", true, small + "#bw00ff"],
    [small, false, null],
    ["data:image/png;base64," + b64(png(1025, 1024)), true, null],
    ["data:image/png;base64,AAAA", true, emptyImage],
    ["data:image/png;base64,AAAAA", true, emptyImage],
    ["data:image/svg+xml,<svg onload=x>", true, null],
    ["data:image/gif," + "GIF89a%01%00%01%00%00%00%00%2C%00%00%00%00%10%00%10%00", true,
      "data:image/gif," + "GIF89a%01%00%01%00%00%00%00%2C%00%00%00%00%10%00%10%00"],
  ];
  for (const [value, images, want] of cases) assert.equal(checkURLValue(value, images, mime), want, value);
});

test("CSS values: resource loading and escapes are refused, space is normalised", () => {
  const cases = [
    ["  1px   solid red ", "1px solid red"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ['"a;b"', null],
    ["url(x)", null],
    ["URL(x)", null],
    ["u\\72l(x)", null],
    ["image-set('x' 1x)", null],
    ["var(--x)", null],
    ["calc(1px + (2px)", null],
    ["expression(alert(1))", null],
    ["red !important", null],
  ];
  for (const [value, want] of cases) assert.equal(checkValue(value), want, value);
});

test("sheets keep style rules and pinned media queries", () => {
  const cases = [
    ["@import 'x.css'; p { color: red }", "p{color: red}"],
    ["a{background:url(x);color:blue}", "a{color: blue}"],
    ["@media (prefers-color-scheme: dark) { p { color: white } }", "@media (max-width: -1px){p{color: white}}"],
    ["@font-face { src: url(x) } @keyframes k { from { opacity: 0 } to { opacity: 1 } }",
      "@keyframes k{from{opacity: 0}to{opacity: 1}}"],
    ["p<script>{color:red}", ""],
    ["/* c */ p { color: red } /* open", "p{color: red}"],
  ];
  for (const [sheet, want] of cases) assert.equal(cssSheet(sheet, "light"), want, sheet);
  assert.equal(pinMediaQuery("(prefers-color-scheme:light)", "light"), "(min-width: 0px)");
});

test("text measures", () => {
  assert.deepEqual(scanStylesheet("@keyframes k{from{content:\"}\"}}p{}q{}@media x{a{}}"), { rules: 3, keyframes: 1 });
  assert.equal(quotedText("a:'x\\'y';b:\"z\""), "x'yz");
  assert.equal(complexTextUnits("hello world"), 2);
  assert.equal(complexTextUnits("日本語"), 3);
});
