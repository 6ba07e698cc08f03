// The checks the native model asks of the script, shared with the script's own mirror so both
// paths judge style values, sheets and canvas commands alike.
import * as css from "./css.js";

export const state = { theme: "light" };

// "+" and the value to use when accepted, "" when refused.
export function cssProp(name, value) {
  return css.cssProp(name, value);
}

// The value to use, or null when refused.
export function cssValue(value, context) {
  const answer = css.cssValue(value, context);
  return answer ? answer.slice(1) : null;
}

export function cssAttr(text) {
  return css.cssDeclarations(text);
}

export function cssSheetText(text) {
  return css.cssSheet(text, state.theme);
}
