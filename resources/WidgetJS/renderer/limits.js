// The two paint budgets: boxes that are costly to paint, and boxes with a backdrop filter. Each is
// reported once per document, when its count first exceeds the maximum.
export const maxHeavyBoxes = 16;
export const maxBackdropBoxes = 2;

export function isHeavy(style) {
  const shadow = style.boxShadow;
  const filter = style.filter;
  const opacity = parseFloat(style.opacity);
  return (shadow && shadow !== "none") || (filter && filter !== "none") || (Number.isFinite(opacity) && opacity < 1);
}

export function isBackdrop(style) {
  const b = style.backdropFilter || style.webkitBackdropFilter;
  return !!b && b !== "none";
}

const svgNamespace = "http://www.w3.org/2000/svg";

// Whether an element makes a box or layer of its own for the compositor: every HTML element, and
// an SVG drawing as a whole. The shapes inside one drawing are painted into its box, whatever
// their opacity, so counting each would stop an ordinary chart or clock.
export function makesCompositorBox(el) {
  if (el.namespaceURI !== svgNamespace) return true;
  const parent = el.parentElement;
  return !parent || parent.namespaceURI !== svgNamespace;
}

export function createLimitCounter(post) {
  const reported = { paint: false, backdrop: false };
  return {
    // styles: the computed styles of the document's elements.
    check(styles) {
      let heavy = 0;
      let backdrop = 0;
      for (const s of styles) {
        if (isHeavy(s)) heavy++;
        if (isBackdrop(s)) backdrop++;
      }
      if (heavy > maxHeavyBoxes && !reported.paint) {
        reported.paint = true;
        post({ type: "limit", code: "paint-limit", count: heavy });
      }
      if (backdrop > maxBackdropBoxes && !reported.backdrop) {
        reported.backdrop = true;
        post({ type: "limit", code: "backdrop-limit", count: backdrop });
      }
    },
  };
}
