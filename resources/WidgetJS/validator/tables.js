// The validator tables: the one JSON file the native validator is built with, embedded when the
// bundle is built, answered to the host as text and read here into sets and maps.
import tablesJSON from "../../../WidgetSandbox/validation/tables/validator-tables.json";

export const tablesText = JSON.stringify(tablesJSON);

const set = (list, fallback) => new Set(Array.isArray(list) ? list : fallback);
const pairs = (list) => new Map(Array.isArray(list) ? list : []);
const number = (v, fallback) => (typeof v === "number" ? Math.trunc(v) : fallback);

export function readTables(j = tablesJSON) {
  const [maxNodes, maxText, maxAttr, maxOps, maxCanvasCommands, limbo] = j.limits;
  return {
    html: set(j.html), svg: pairs(j.svg), dropped: set(j.dropped), attrs: set(j.attrs),
    svgAttrs: set(j.svgAttrs, j.attrs), replace: pairs(j.replace), securityDropped: set(j.securityDropped, j.dropped),
    silent: set(j.silent), url: set(j.url), css: set(j.css), anim: set(j.anim), animTags: set(j.animTags),
    fragTags: set(j.fragTags), svgCase: pairs(j.svgCase), mime: set(j.mime), placeholder: j.placeholder,
    props: new Map(j.props.map(([name, type, tags]) => [name, { type, tags: tags ? new Set(tags) : null }])),
    methods: new Map(j.methods),
    maxNodes, maxText, maxAttr, maxOps, maxCanvasCommands, limbo,
    complexTextBudget: number(j.complexTextBudget, 0), textBudget: number(j.textBudget, 0),
    documentNodes: number(j.documentNodes, 0), nestingDepth: number(j.nestingDepth, 0),
    cssRules: number(j.cssRules, 0), keyframes: number(j.keyframes, 0), liveAnims: number(j.liveAnims, 1024),
    canvasPixels: number(j.canvasPixels, 0), stop: j.stop === true,
    textAttrs: set(j.textAttrs, ["value", "placeholder", "alt", "label", "title"]),
    textAttrPrefixes: Array.isArray(j.textAttrPrefixes) ? j.textAttrPrefixes : ["data-", "aria-"],
  };
}
