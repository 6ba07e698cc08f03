// The theme and safe-area custom properties the page sets on :root, from the host's messages.

const cssName = (key) => String(key).replace(/_/g, "-").replace(/[^A-Za-z0-9-]/g, "");
// Values reach a style sheet: no character may end the declaration or the rule.
const cssValue = (value) => String(value).replace(/[;{}<>\\\n\r]/g, "");

export function themeDeclarations(theme) {
  const out = [];
  if (!theme || typeof theme !== "object") return out;
  if (theme.colorScheme === "dark" || theme.colorScheme === "light") out.push(["color-scheme", theme.colorScheme]);
  const params = theme.params && typeof theme.params === "object" ? theme.params : {};
  for (const key of Object.keys(params)) out.push(["--bw-theme-" + cssName(key), cssValue(params[key])]);
  for (const group of ["button", "text"]) {
    const tokens = theme[group];
    if (!tokens || typeof tokens !== "object") continue;
    for (const key of Object.keys(tokens)) {
      const v = tokens[key];
      out.push(["--bw-" + group + "-" + cssName(key), typeof v === "number" ? v + (/opacity/i.test(key) ? "" : "px") : cssValue(v)]);
    }
  }
  return out;
}

const insetNames = [
  ["top", "top"],
  ["right", "right"],
  ["bottom", "bottom"],
  ["left", "left"],
  ["cornerLeft", "corner-left"],
  ["cornerRight", "corner-right"],
];

export function safeAreaDeclarations(inset) {
  const out = [];
  for (const [member, name] of insetNames) {
    const v = inset && Number(inset[member]);
    out.push(["--bw-safe-area-" + name, (Number.isFinite(v) ? v : 0) + "px"]);
  }
  return out;
}

export function rootRule(declarations) {
  return ":root{" + declarations.map(([k, v]) => k + ":" + v + ";").join("") + "}";
}
