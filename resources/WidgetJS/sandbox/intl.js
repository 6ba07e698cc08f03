// Intl and the toLocale* methods, answered by the host's Intl service: the engine has no locale
// data of its own. A failed answer ("") falls back to plain text.
import { defineProperty, isArray, parseJSON, toJSON } from "./prims.js";

const DateClass = Date;
const dateNow = Date.now;
const dateFields = ["weekday", "era", "year", "month", "day", "hour", "minute", "second", "fractionalSecondDigits", "dateStyle", "timeStyle"];
const dateDefaults = {
  toLocaleString: { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" },
  toLocaleDateString: { year: "numeric", month: "numeric", day: "numeric" },
  toLocaleTimeString: { hour: "numeric", minute: "numeric", second: "numeric" },
};

export function installIntl(send, g, defaultLocale) {
  const ask = (request) => {
    const answer = send("intl", toJSON(request));
    return typeof answer === "string" ? answer : "";
  };
  const askJSON = (request, fallback) => {
    try {
      return parseJSON(ask(request));
    } catch (e) {
      return fallback;
    }
  };
  const locale = (l) => (l === undefined || l === null ? defaultLocale() : isArray(l) ? l.map((x) => "" + x) : "" + l);
  const options = (o) => {
    const out = {};
    if (!o || typeof o !== "object") return out;
    for (const k in o) {
      const v = o[k];
      if (typeof v === "string" || typeof v === "number" || typeof v === "boolean") out[k] = v;
    }
    return out;
  };
  const time = (d) => (d === undefined ? dateNow() : +d);
  const withDateDefaults = (opts, method) => {
    for (const f of dateFields) if (opts[f] !== undefined) return opts;
    return { ...opts, ...dateDefaults[method] };
  };

  class NumberFormat {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = options(opts);
    }
    format(v) {
      return ask({ kind: "number", locale: this.#l, opts: this.#o, value: +v }) || "" + +v;
    }
    formatToParts(v) {
      return askJSON({ kind: "numberParts", locale: this.#l, opts: this.#o, value: +v }, [{ type: "literal", value: "" + +v }]);
    }
    resolvedOptions() {
      return askJSON({ kind: "numberOptions", locale: this.#l, opts: this.#o }, {});
    }
  }
  class DateTimeFormat {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = withDateDefaults(options(opts), "toLocaleDateString");
    }
    format(d) {
      return ask({ kind: "date", locale: this.#l, opts: this.#o, value: time(d) }) || new DateClass(time(d)).toString();
    }
    formatToParts(d) {
      return askJSON({ kind: "dateParts", locale: this.#l, opts: this.#o, value: time(d) }, []);
    }
    resolvedOptions() {
      return askJSON({ kind: "dateOptions", locale: this.#l, opts: this.#o }, {});
    }
  }
  class PluralRules {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = options(opts);
    }
    select(v) {
      return ask({ kind: "plural", locale: this.#l, opts: this.#o, value: +v }) || "other";
    }
  }
  class Collator {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = options(opts);
      this.compare = this.compare.bind(this);
    }
    compare(a, b) {
      return +ask({ kind: "compare", locale: this.#l, opts: this.#o, a: "" + a, b: "" + b }) || 0;
    }
  }
  class RelativeTimeFormat {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = options(opts);
    }
    format(v, unit) {
      return ask({ kind: "relative", locale: this.#l, opts: this.#o, value: +v, unit: "" + unit }) || +v + " " + unit;
    }
  }
  class ListFormat {
    #l;
    #o;
    constructor(locales, opts) {
      this.#l = locale(locales);
      this.#o = options(opts);
    }
    format(list) {
      const items = [];
      for (const x of list) items.push("" + x);
      return ask({ kind: "list", locale: this.#l, opts: this.#o, value: items }) || items.join(", ");
    }
  }
  const Intl = { NumberFormat, DateTimeFormat, PluralRules, Collator, RelativeTimeFormat, ListFormat };
  defineProperty(g, "Intl", { value: Intl, writable: true, configurable: true });

  // The built-in prototypes of the realm `g` is the global object of.
  if (g.Number !== Number) return;
  const method = (proto, name, fn) => defineProperty(proto, name, { value: fn, writable: true, configurable: true });
  method(Number.prototype, "toLocaleString", function (l, o) {
    return new NumberFormat(l, o).format(+this);
  });
  for (const name of ["toLocaleString", "toLocaleDateString", "toLocaleTimeString"])
    method(DateClass.prototype, name, function (l, o) {
      const value = DateClass.prototype.getTime.call(this);
      const opts = withDateDefaults(options(o), name);
      return ask({ kind: "dateMethod", method: name, locale: locale(l), opts, value }) || new DateClass(value).toString();
    });
  method(String.prototype, "localeCompare", function (b, l, o) {
    return +ask({ kind: "compare", locale: locale(l), opts: options(o), a: "" + this, b: "" + b }) || 0;
  });
  const upper = String.prototype.toUpperCase;
  const lower = String.prototype.toLowerCase;
  method(String.prototype, "toLocaleUpperCase", function (l) {
    const s = "" + this;
    return ask({ kind: "upper", locale: locale(l), value: s }) || upper.call(s);
  });
  method(String.prototype, "toLocaleLowerCase", function (l) {
    const s = "" + this;
    return ask({ kind: "lower", locale: locale(l), value: s }) || lower.call(s);
  });
}
