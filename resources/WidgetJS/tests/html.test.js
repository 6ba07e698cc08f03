import assert from "node:assert/strict";
import { test } from "node:test";
import { decodeEntities, parseHTML } from "../sandbox/html.js";

// A compact form of the parsed tree: tag(attr=value)[children], "text", <!--comment-->.
function show(n) {
  if (n.t === "text") return JSON.stringify(n.data);
  if (n.t === "comment") return "<!--" + n.data + "-->";
  const attrs = n.attrs.map(([k, v]) => `${k}=${v}`).join(",");
  return (n.ns ? "svg:" : "") + n.name + (attrs ? `(${attrs})` : "") + (n.kids.length ? `[${n.kids.map(show).join(" ")}]` : "");
}

test("documents get html, head and body, with elements in the right one", () => {
  const cases = [
    ["", "html[head body]"],
    ["hi", 'html[head body["hi"]]'],
    ['<title>a &amp; b</title><p class=x>1', 'html[head[title["a & b"]] body[p(class=x)["1"]]]'],
    ["<html lang=en><body id=b><p>x</body></html>", 'html(lang=en)[head body(id=b)[p["x"]]]'],
    ['<meta charset="utf-8">  <div>x</div>', 'html[head[meta(charset=utf-8)] body[div["x"]]]'],
    ["<!DOCTYPE html><!--c--><p>a", 'html[head[<!--c-->] body[p["a"]]]'],
    ["<script>s()</script><p>a", 'html[head[script["s()"]] body[p["a"]]]'],
  ];
  for (const [html, want] of cases) assert.equal(show(parseHTML(html)), want, html);
});

test("void elements, raw text, implied ends and svg", () => {
  const cases = [
    ['<br><img src="a.png">x', 'body[br img(src=a.png) "x"]'],
    ["<i></i><script>if (a < b && c) x = '</p>'</script>", `body[i script["if (a < b && c) x = '</p>'"]]`],
    ["<i></i><script>a</SCRIPT >b", 'body[i script["a"] "b"]'],
    ["<i></i><style>p > a { color: red }</style>", 'body[i style["p > a { color: red }"]]'],
    ["<textarea><b>&lt;</textarea>", 'body[textarea["<b><"]]'],
    ["<p>a<p>b<div>c</div>", 'body[p["a"] p["b"] div["c"]]'],
    ["<ul><li>a<li>b<ul><li>c</ul></ul>", 'body[ul[li["a"] li["b" ul[li["c"]]]]]'],
    ['<svg viewBox="0 0 1 1"><circle r=1 /><g></g></svg>x', 'body[svg:svg(viewbox=0 0 1 1)[svg:circle(r=1) svg:g] "x"]'],
    ["<p>a</span>b</p>", 'body[p["ab"]]'],
    ["<a x=1 x=2 y>", "body[a(x=1,y=)]"],
    ["a < b <3 <", 'body["a < b <3 <"]'],
    ["<div><script>never closed", 'body[div[script["never closed"]]]'],
  ];
  for (const [html, want] of cases) {
    const body = parseHTML(html).kids[1];
    assert.equal(show(body), want, html);
  }
});

test("character references", () => {
  const cases = [
    ["&amp;&lt;&gt;&quot;&apos;&nbsp;", "&<>\"'\u00a0", false],
    ["&#65;&#x42;&#X43;&#0;&#xD800;&#x110000;", "ABC\ufffd\ufffd\ufffd", false],
    ["&#128512;", "\u{1F600}", false],
    ["&unknown; & &amp", "&unknown; & &", false],
    ["?a=1&copy=2&amp=3", "?a=1&copy=2&amp=3", true],
    ["&copy 2024", "\u00a9 2024", false],
    ["&Prime; &check; &rightarrow; &NotSquareSupersetEqual; &fjlig;", "\u2033 \u2713 \u2192 \u22e3 fj", false],
    ["&notit; &copy2024 &AMP", "\u00acit; \u00a92024 &", false],
    ["&#x80;&#150;", "\u20ac\u2013", false],
    ["a&notin=1&Prime;", "a&notin=1\u2033", true],
  ];
  for (const [text, want, inAttr] of cases) assert.equal(decodeEntities(text, inAttr), want, text);
});

test("unterminated markup ends at the end of the input", () => {
  const cases = [
    ["<i></i><!--open", "body[i <!--open-->]"],
    ['<i title="open', "body"],
    ["<i></i>&#x", 'body[i "&#x"]'],
  ];
  for (const [html, want] of cases) assert.equal(show(parseHTML(html).kids[1]), want, html);
});
