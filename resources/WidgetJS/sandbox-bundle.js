// The sandbox bundle: the widget's page environment inside the engine. The host functions are
// captured here, before the engine deletes their globals; the entry is assigned, not declared, so
// the engine can hide it too.
import { createSandbox } from "./sandbox/runtime.js";

const g = globalThis;
const host = { host: g.__host, hostOps: g.__hostOps, hostCanvas: g.__hostCanvas, hostBinary: g.__hostBinary };
const sandbox = createSandbox(host, g);
g.__bwDispatch = function (kind, arg) {
  return sandbox.dispatch(kind, arg);
};
