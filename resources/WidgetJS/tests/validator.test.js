import assert from "node:assert/strict";
import { test } from "node:test";
import { checkValue, cssDeclarations, cssProp, cssSheet, cssValue, pinMediaQuery, setReporter } from "../validator/css.js";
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

test("CSS values: resource loading is refused, theme variables, escapes and other scripts pass", () => {
  const cases = [
    ["  1px   solid red ", "1px solid red"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ["var(--bw-theme-bg-color)", "var(--bw-theme-bg-color)"],
    ["var(--bw-button-color, #2481cc)", "var(--bw-button-color, #2481cc)"],
    ["calc(var(--a) * 2)", "calc(var(--a) * 2)"],
    ["var(--a, var(--b, 4px))", "var(--a, var(--b, 4px))"],
    ['"\\2713"', '"\\2713"'],
    ['"\\"quoted\\""', '"\\"quoted\\""'],
    ['"a;b"', '"a;b"'],
    ['"  two  spaces  "', '"  two  spaces  "'],
    ['"微软雅黑", sans-serif', '"微软雅黑", sans-serif'],
    ["Noto Sans 日本語", "Noto Sans 日本語"],
    ['"Expression Sans"', '"Expression Sans"'],
    ["\\31  0", "\\31  0"],
    ["var(x)", null],
    ["var( --a x)", null],
    ["var(--a", null],
    ["v\\61r(--a)", "v\\61r(--a)"],
    ["v\\61r(a)", null],
    ["url(x)", null],
    ["URL(x)", null],
    ["u\\72l(x)", null],
    ["u\\000072l(x)", null],
    ['url("x")', null],
    ["image-set('x' 1x)", null],
    ["env(safe-area-inset-top)", null],
    ["attr(title)", null],
    ["calc(1px + (2px)", null],
    ["expression(alert(1))", null],
    ["-moz-binding", null],
    ["red !important", null],
    ["red\\", null],
    ['"</style>"', null],
    ['"open', null],
    ['"a\nb"', null],
    ["red; x: y", null],
    ["a { b }", null],
    ["@import x", null],
    ["red\u0001", null],
  ];
  for (const [value, want] of cases) assert.equal(checkValue(value), want, value);
});

test("paint, filter, clip, mask and marker values may point at the widget's own elements, nothing else", () => {
  const cases = [
    ["fill", "url(#shine)", "+url(#shine)"],
    ["stroke", "URL( #rim )", "+url(#rim)"],
    ["filter", "url(#f1) blur(2px)", "+url(#f1) blur(2px)"],
    ["clip-path", "url(#c)", "+url(#c)"],
    ["mask", "url(#m)", "+url(#m)"],
    ["marker-start", "url(#a)", "+url(#a)"],
    ["marker-mid", "url(#a)", "+url(#a)"],
    ["marker-end", "url(#a)", "+url(#a)"],
    ["marker", "url(#a)", "+url(#a)"],
    ["marker", "url(http://x/#a)", ""],
    ["fill", "url(#a) red", "+url(#a) red"],
    ["fill", "url(#a) url(http://x)", ""],
    ["fill", "url(http://x/#a)", ""],
    ["fill", "url(data:image/png,x)", ""],
    ["fill", 'url("#a")', ""],
    ["fill", "url('#a')", ""],
    ["fill", "u\\72l(#a)", ""],
    ["fill", "\\75 url(#a)", ""],
    ["fill", "url(#a\\29)", ""],
    ["fill", "url(#a b)", ""],
    ["fill", "url(#a<b)", ""],
    ["fill", "xurl(#a)", ""],
    ["background", "url(#a)", ""],
    ["--paint", "url(#a)", ""],
  ];
  for (const [name, value, want] of cases) assert.equal(cssProp(name, value), want, name + ": " + value);
  assert.equal(cssValue("url(#g)", "circle[fill]"), "+url(#g)");
  assert.equal(cssValue("url(#g)", "animate[values]"), "");
  assert.equal(cssValue("url(#g)"), "");
  assert.equal(cssDeclarations("fill: url(#g); stroke: url(x)"), "fill: url(#g)");
  assert.equal(cssSheet(".face{fill:url(#shine);filter:url(#soft)}", "light"), ".face{fill: url(#shine); filter: url(#soft)}");
});

test("CSS declarations: custom properties pass the value check, and every drop is reported", () => {
  const reported = [];
  setReporter((code, detail) => reported.push(code + " " + detail));
  try {
    assert.equal(cssDeclarations("--accent: #2481cc; color: var(--accent); --evil: url(x); background: url(y)"),
      "--accent: #2481cc; color: var(--accent)");
    assert.deepEqual(reported, ["css-dropped --evil: url(x)", "css-dropped background: url(y)"]);
    reported.length = 0;
    assert.equal(cssSheet("@import 'x.css'; .a > .b { content: \"✓\" } @font-face { src: url(f) }", "light"),
      '.a > .b{content: "✓"}');
    assert.deepEqual(reported, ["css-dropped @import 'x.css'", "css-dropped @font-face"]);
  } finally {
    setReporter(null);
  }
});

// A quadratic pass over these megabyte sheets would run for many minutes; the bound only ends a hang.
test("sheets are checked in one pass, however their braces nest or fail to close", { timeout: 120000 }, () => {
  const n = 200000;
  const hostile = [
    "a{".repeat(n),
    "@media screen{".repeat(n) + "p{color:red}",
    "/* x */".repeat(n) + "p{color:red}",
    "{".repeat(n) + "}".repeat(n),
    "p{color:red;".repeat(n),
  ];
  for (const sheet of hostile) assert.equal(typeof cssSheet(sheet, "light"), "string");
  assert.equal(cssSheet("@media screen{".repeat(40) + "p{color:red}", "light").includes("p{"), false);
  assert.equal(cssSheet("@media screen{".repeat(3) + "p{color:red}", "light"),
    "@media screen{@media screen{@media screen{p{color: red}}}}");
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
