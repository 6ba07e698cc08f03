// Intl and the toLocale* methods, answered by the host's Intl service: the engine has no locale
// data of its own. A failed answer ("") falls back to plain text.
import { defineProperty, dict, isArray, parseJSON, toJSON, weakTable } from "./prims.js";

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
    const out = dict();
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

  // The locale and options of one formatter, kept out of the widget's reach.
  const bound = weakTable();
  const request = (self, kind, extra) => {
    const b = bound.get(self);
    return { kind, locale: b.locale, opts: b.opts, ...extra };
  };
  class Formatter {
    constructor(locales, opts, withDefaults) {
      const o = options(opts);
      bound.set(this, { locale: locale(locales), opts: withDefaults ? withDefaults(o) : o });
    }
  }
  class NumberFormat extends Formatter {
    // A getter answering a bound function, so `values.map(nf.format)` works as it does elsewhere.
    get format() {
      return (v) => ask(request(this, "number", { value: +v })) || "" + +v;
    }
    formatToParts(v) {
      return askJSON(request(this, "numberParts", { value: +v }), [{ type: "literal", value: "" + +v }]);
    }
    resolvedOptions() {
      return askJSON(request(this, "numberOptions", {}), {});
    }
  }
  class DateTimeFormat extends Formatter {
    constructor(locales, opts) {
      super(locales, opts, (o) => withDateDefaults(o, "toLocaleDateString"));
    }
    get format() {
      return (d) => ask(request(this, "date", { value: time(d) })) || new DateClass(time(d)).toString();
    }
    formatToParts(d) {
      return askJSON(request(this, "dateParts", { value: time(d) }), []);
    }
    resolvedOptions() {
      return askJSON(request(this, "dateOptions", {}), {});
    }
  }
  class PluralRules extends Formatter {
    select(v) {
      return ask(request(this, "plural", { value: +v })) || "other";
    }
  }
  class Collator extends Formatter {
    constructor(locales, opts) {
      super(locales, opts);
      this.compare = (a, b) => +ask(request(this, "compare", { a: "" + a, b: "" + b })) || 0;
    }
  }
  class RelativeTimeFormat extends Formatter {
    format(v, unit) {
      return ask(request(this, "relative", { value: +v, unit: "" + unit })) || +v + " " + unit;
    }
  }
  class ListFormat extends Formatter {
    format(list) {
      const items = [];
      for (const x of list) items.push("" + x);
      return ask(request(this, "list", { value: items })) || items.join(", ");
    }
  }
  // NumberFormat, DateTimeFormat and Collator may also be called without `new`; the newer
  // constructors may not, as classes already refuse.
  const callable = (Class) => {
    const construct = function (locales, opts) {
      return new Class(locales, opts);
    };
    construct.prototype = Class.prototype;
    defineProperty(Class.prototype, "constructor", { value: construct, writable: true, configurable: true });
    defineProperty(construct, "name", { value: Class.name });
    return construct;
  };
  const Intl = {
    NumberFormat: callable(NumberFormat),
    DateTimeFormat: callable(DateTimeFormat),
    PluralRules,
    Collator: callable(Collator),
    RelativeTimeFormat,
    ListFormat,
  };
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
