// The script set both engine benchmarks run: each setup defines run().
#pragma once

namespace bw::bench {

// Holds JavaScript workloads as pairs of a benchmark name and a source text. The text is evaluated
// once, which defines run() and builds any input as top-level constants; run() is then called
// again and again on that same input. A new entry therefore has to give a run() that can be
// repeated without piling up state.
struct Script {
    const char* name;
    const char* setup;
};

// Adjacent literals join without a newline, so a // comment inside a script would swallow the rest
// of it. Backslashes meant for JavaScript are doubled. Results can be checked by hand: fib(22) is
// 17711.
inline constexpr Script engineScripts[] = {
    {"fib", "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }"
            "function run() { return fib(22); }"},
    {"loop", "function run() { let s = 0; for (let i = 0; i < 1000000; i++) s = (s + i * 7) % 1000003; return s; }"},
    {"json-1MB", "const doc = Array.from({length: 14000}, (_, i) => ({id: i, name: 'item ' + i,"
                 "  tags: ['a', 'b', 'c'], score: i * 0.5, ok: i % 2 === 0}));"
                 "const text = JSON.stringify(doc);"
                 "function run() { return JSON.stringify(JSON.parse(text)).length; }"},
    {"string-building", "function run() { let s = ''; for (let i = 0; i < 20000; i++) s += i.toString(36) + ',';"
                        "  const parts = []; for (let i = 0; i < 20000; i++) parts.push('<li>' + i + '</li>');"
                        "  return s.length + parts.join('').length; }"},
    {"regexp", "const text = Array.from({length: 2000}, (_, i) => 'user' + i + '@example.test says hi #' + i).join('\\n');"
               "function run() { let n = 0; for (const m of text.matchAll(/(\\w+)@(\\w+)\\.test says (\\w+) #(\\d+)/g)) n += m[4].length;"
               "  return n + text.replace(/\\d+/g, 'N').length; }"},
    {"object-churn", "function run() { let live = []; for (let i = 0; i < 50000; i++) {"
                     "  live.push({i, next: null, data: [i, i + 1]}); if (live.length > 1000) live = live.slice(500); }"
                     "  return live.length; }"},
};

}  // namespace bw::bench
