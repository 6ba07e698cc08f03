import assert from "node:assert/strict";
import { test } from "node:test";
import { URL, URLSearchParams } from "../sandbox/url.js";

test("URLs parse and resolve as a browser does for the common cases", () => {
  const cases = [
    ["https://User:pw@Example.COM:443/a/./b/../c?x=1#h", undefined, "https://User:pw@example.com/a/c?x=1#h", "example.com", "/a/c"],
    ["http://h:8080", undefined, "http://h:8080/", "h:8080", "/"],
    ["d/e?q", "https://h/a/b/c", "https://h/a/b/d/e?q", "h", "/a/b/d/e"],
    ["/root", "https://h/a/b", "https://h/root", "h", "/root"],
    ["../up", "https://h/a/b/c", "https://h/a/up", "h", "/a/up"],
    ["//other/x", "https://h/a", "https://other/x", "other", "/x"],
    ["?only", "https://h/p?old#f", "https://h/p?only", "h", "/p"],
    ["mailto:me@x.org", undefined, "mailto:me@x.org", "", "me@x.org"],
  ];
  for (const [url, base, href, host, path] of cases) {
    const u = new URL(url, base);
    assert.deepEqual([u.href, u.host, u.pathname], [href, host, path], url);
  }
  for (const bad of ["", "no scheme", "://x"]) assert.throws(() => new URL(bad), TypeError, bad);
});

test("search params read, write and stay in step with their URL", () => {
  const u = new URL("https://h/p?a=1&b=x+y&a=2&c=%E2%9C%93");
  assert.deepEqual([u.searchParams.get("a"), u.searchParams.getAll("a"), u.searchParams.get("b"), u.searchParams.get("c")], ["1", ["1", "2"], "x y", "\u2713"]);
  u.searchParams.set("a", "3 & 4");
  u.searchParams.delete("b");
  assert.equal(u.href, "https://h/p?a=3+%26+4&c=%E2%9C%93");
  assert.equal(new URLSearchParams({ k: "v", n: 1 }).toString(), "k=v&n=1");
  assert.deepEqual([...new URLSearchParams("?x=1&y")], [["x", "1"], ["y", ""]]);
});
