// The validator bundle: `__bwValidator`, the checks the trusted validator runs between a widget's
// engine and its page. The host functions are captured here; the host's glue calls the methods.
import { canvasCmds } from "./validator/canvas.js";
import * as checks from "./validator/checks.js";
import * as css from "./validator/css.js";
import { Mirror } from "./validator/mirror.js";
import { state } from "./validator/oracle.js";
import { readTables, tablesText } from "./validator/tables.js";

const g = globalThis;
const hostNode = g.__bwNode;
const hostDiag = g.__diag;
const diag = (code, message) => {
  if (typeof hostDiag === "function") hostDiag(code, message);
};

css.setReporter(diag);

const tables = readTables();
let mirror = new Mirror(tables, diag);
let native = false;
let live = new Set();

// The rendered tag of an element: the native model's while it runs, else the mirror's.
function tagOf(id) {
  if (native) return typeof hostNode === "function" ? String(hostNode(String(id))) : "";
  return mirror.renderedTag(id);
}
const rendered = (id) => tagOf(id) !== "";

function opsText(ops) {
  return ops.length ? JSON.stringify(ops) : "";
}

g.__bwValidator = {
  create(theme) {
    state.theme = theme === "dark" ? "dark" : "light";
    mirror = new Mirror(tables, diag);
    native = false;
    live = new Set();
  },
  tables() {
    return tablesText;
  },
  setPolicy() {
    return "";
  },
  native(flag) {
    native = flag === "1";
    if (!native) mirror = new Mirror(tables, diag);
    return "";
  },
  processOps(json) {
    let ops;
    try {
      ops = JSON.parse(json);
    } catch {
      diag("protocol-violation", "ops batch is not valid JSON");
      return "";
    }
    return opsText(mirror.processBatch(ops));
  },
  nodeCount() {
    return mirror.nodes.size;
  },
  isCanvas(id) {
    return tagOf(id) === "canvas";
  },
  markLoaded() {
    mirror.loading = false;
  },
  setTheme(theme) {
    state.theme = theme === "dark" ? "dark" : "light";
    return opsText(mirror.restyleAll());
  },
  setNativeScrolling() {
    return "";
  },
  warmStylesheets(json) {
    // Checking the sheets once compiles the checker's patterns before the first batch needs them;
    // what it drops is reported when the sheet really arrives.
    css.setReporter(null);
    try {
      for (const sheet of JSON.parse(json)) if (typeof sheet === "string") css.cssSheet(sheet, state.theme);
    } catch {
      // Nothing to warm.
    } finally {
      css.setReporter(diag);
    }
    return "";
  },
  validateQuery: (json) => checks.validateQuery(json, rendered),
  validateListen: (json) => checks.validateListen(json, rendered),
  validatePreventDefault: (json) => checks.validatePreventDefault(json, rendered),
  validateAnim: (json) => checks.validateAnim(json, rendered, live, tables.liveAnims),
  rewriteMediaQuery: (query) => checks.rewriteMediaQuery(query, state.theme),
  cssProp: (name, value) => css.cssProp(name, value),
  cssValue: (value, context) => css.cssValue(value, context),
  cssAttr: (text) => css.cssDeclarations(text),
  cssSheet: (text) => css.cssSheet(text, state.theme),
  canvasCmds: (json) => canvasCmds(json, tagOf),
};
