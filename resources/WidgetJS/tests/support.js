// A sandbox over a recording host and a global object of its own, for tests in node.
import { createSandbox } from "../sandbox/runtime.js";

export function makeSandbox(html, config = {}) {
  const calls = [];
  let clock = 0;
  const answers = {};
  const host = {
    host(kind, arg) {
      calls.push([kind, arg]);
      if (kind === "now") return (clock += 16);
      if (kind === "query") return answers.query ? answers.query(arg) : "{}";
      return undefined;
    },
  };
  host.hostOps = (words, strings) => calls.push(["binary", { words: [...words], strings }]);
  host.hostCanvas = (key, words, text) => calls.push(["canvas", { key, words: [...words], text }]);
  const g = {};
  const sandbox = createSandbox(host, g);
  const t = {
    g,
    calls,
    answers,
    sandbox,
    dispatch: (kind, arg = "") => sandbox.dispatch(kind, arg),
    // The op objects sent since the last call.
    takeOps() {
      const out = [];
      for (const [kind, arg] of calls.splice(0)) if (kind === "ops") out.push(...JSON.parse(arg));
      return out;
    },
    sent: (kind) => calls.filter((c) => c[0] === kind).map((c) => c[1]),
    tick: () => sandbox.dispatch("endTick", ""),
  };
  if (html !== undefined) {
    t.dispatch("boot", JSON.stringify({ html, config }));
    t.tick();
  }
  return t;
}
