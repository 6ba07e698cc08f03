// The page's own reading of the DOM. A widget's markup can give elements names and ids that the
// document and forms expose as properties: `<img name="body">` is `document.body`, a form's
// `<input name="insertBefore">` is `form.insertBefore`. Every property the page uses is therefore
// read from the prototypes, which named elements never reach, captured before any widget content
// exists.
const getProto = Object.getPrototypeOf;
const getDescriptor = Object.getOwnPropertyDescriptor;
const apply = Reflect.apply;
const found = new WeakMap();

function describe(obj, name) {
  const start = getProto(obj);
  if (start === null) return null;
  let byName = found.get(start);
  if (!byName) found.set(start, (byName = new Map()));
  let d = byName.get(name);
  if (d === undefined) {
    d = null;
    for (let p = start; p; p = getProto(p)) {
      const own = getDescriptor(p, name);
      if (own) {
        d = own;
        break;
      }
    }
    byName.set(name, d);
  }
  return d;
}

// What the prototypes say `obj[name]` is; an object without it there (a test's plain fake) is read directly.
export function prop(obj, name) {
  const d = describe(obj, name);
  if (!d) return obj[name];
  return d.get ? apply(d.get, obj, []) : d.value;
}

export function setProp(obj, name, value) {
  const d = describe(obj, name);
  if (d && d.set) apply(d.set, obj, [value]);
  else obj[name] = value;
}

export function invoke(obj, name, ...args) {
  return apply(prop(obj, name), obj, args);
}
