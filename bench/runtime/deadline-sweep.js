// The deadline sweep's script (run by bw-deadline-sweep): every function reachable from the global
// object and the prototypes, and argument shapes that multiply a built-in's work. Evaluated once in
// each fresh context; `__sweep.functions()` lists the paths, `__sweep.prepare(f, s)` builds a shape
// (no deadline) and `__sweep.call()` makes the one call that must end within its deadline.
globalThis.__sweep = (() => {
    const found = [];
    const seen = new Set();
    const name = (key) => (typeof key === "symbol" ? `[${key.description}]` : String(key));
    const record = (path, fn, kind) => {
        if (typeof fn === "function") found.push({ path, fn, kind });
    };
    const walk = (object, path, depth) => {
        if (object === null || (typeof object !== "object" && typeof object !== "function")) return;
        if (seen.has(object) || depth > 5) return;
        seen.add(object);
        for (const key of Reflect.ownKeys(object)) {
            if (path === "" && typeof key === "string" && key.startsWith("__sweep")) continue;
            const d = Reflect.getOwnPropertyDescriptor(object, key);
            const at = path ? `${path}.${name(key)}` : name(key);
            if (d.get) record(at, d.get, "get");
            if (d.set) record(at, d.set, "set");
            if ("value" in d) {
                if (typeof d.value === "function" && !seen.has(d.value)) record(at, d.value, "call");
                walk(d.value, at, depth + 1);
            }
        }
        walk(Object.getPrototypeOf(object), `${path}.__proto__`, depth + 1);
    };
    walk(globalThis, "", 0);
    // Prototypes no global names.
    const hidden = {
        ArrayIterator: [].values(),
        StringIterator: ""[Symbol.iterator](),
        MapIterator: new Map().entries(),
        SetIterator: new Set().values(),
        RegExpStringIterator: /a/g[Symbol.matchAll]("a"),
        Generator: (function* () {})(),
        AsyncGenerator: (async function* () {})(),
        IteratorHelper: [].values().map((x) => x),
        WrapForValidIterator: Iterator.from({ next() { return { done: true }; } }),
        AsyncFunction: async function () {},
        GeneratorFunction: function* () {},
        Arguments: (function () { return arguments; })(),
    };
    for (const [label, value] of Object.entries(hidden)) walk(Object.getPrototypeOf(value), label, 1);

    // Shapes: [this, arguments]. Built before each call, without a deadline; the strings, which no
    // call can change, once per context.
    const strings = new Map();
    const once = (key, make) => {
        if (!strings.has(key)) strings.set(key, make());
        return strings.get(key);
    };
    const long = (c, n) => once(c + n, () => c.repeat(n));
    const colliding = () => once("colliding", () => {
        // 2^16 keys of one h * 263 + c hash: each two-character block adds the same to it.
        let keys = [""];
        for (let i = 0; i < 16; i++) {
            const next = [];
            for (const k of keys) next.push(k + "a\u0200", k + "b\u00f9");
            keys = next;
        }
        return keys.join("\n");
    }).split("\n");
    const manyKeys = () => {
        const o = {};
        for (let i = 0; i < 2e5; i++) o["k" + i] = i;
        return o;
    };
    const bindings = (n, refs, sep) => {
        const names = Array.from({ length: n }, (_, i) => "v" + i);
        const uses = once("uses" + n + refs, () => Array.from({ length: refs }, (_, i) => "v" + (i % n)).join(sep));
        return { names, uses };
    };
    const shapes = {
        nearlyEqualStrings: () => {
            const s = long("a", 1e6);
            return [s + "b", [s + "c", s + "c", s + "c"]];
        },
        manyReferencesToOneString: () => {
            const s = long("\u0100", 1e5);
            return [new Array(3e5).fill(s), [s + "x", s]];
        },
        arrayOfNearlyEqualStrings: () => {
            const s = long("a", 2e5);
            return [new Array(2e5).fill(s + "b"), [s + "c", 0]];
        },
        ropes: () => {
            let a = "", b = "";
            for (let i = 0; i < 2e4; i++) { a += "abcdefghij"; b += "abcdefghij"; }
            return [a + "x", [b + "y", b + "y"]];
        },
        keyHeavyObjects: () => {
            const o = manyKeys();
            return [o, [o, o]];
        },
        collidingKeysJSON: () => [undefined, [once("json", () => "{" + colliding().map((k) => JSON.stringify(k) + ":1").join(",") + "}")]],
        collidingKeysLiteral: () => [undefined, [once("literal", () => "({" + colliding().map((k) => JSON.stringify(k) + ":1").join(",") + "})")]],
        collidingKeysObject: () => {
            const o = {};
            for (const k of colliding()) o[k] = 1;
            return [o, [o, Object.keys(o)]];
        },
        deepNesting: () => {
            let a = [], o = {};
            for (let i = 0; i < 1e5; i++) { a = [a]; o = { o }; }
            return [a, [o, a]];
        },
        manyLetsAndReferences: () => [undefined, [once("lets", () => {
            const { names, uses } = bindings(6e4, 6e5, ";");
            return "{" + names.map((n) => `let ${n}=0;`).join("") + uses + "}";
        })]],
        manyVarsAndReferences: () => [undefined, [once("vars", () => {
            const { names, uses } = bindings(6e4, 6e5, ";");
            return names.map((n) => `var ${n}=0;`).join("") + uses;
        })]],
        manyParametersAndReferences: () => {
            const { names, uses } = bindings(6e4, 6e5, ";");
            return [undefined, [once("params", () => names.join(",")), uses]];
        },
        closuresOverManyBindings: () => [undefined, [once("closures", () => {
            const { names, uses } = bindings(3e4, 3e5, ";");
            return "let " + names.map((n) => n + "=0").join(",") + ";(()=>{" + uses + "})()";
        })]],
        hugeArrayLike: () => {
            const o = { length: 2 ** 53 - 1 };
            return [o, [o, 0, 2 ** 32]];
        },
        largeTypedArray: () => {
            const t = new Uint8Array(1e7);
            return [{ raw: t, length: t.length }, [t, 0]];
        },
        typedArrayThis: () => {
            const t = new Float64Array(1e6);
            return [t, [{ length: 1e6 }, 0]];
        },
        longPrototypeChain: () => {
            let p = {};
            for (let i = 0; i < 5e4; i++) p = Object.create(p);
            const o = Object.create(p);
            o.length = 2e6;
            return [o, [o, 0]];
        },
        getters: () => {
            let n = 0;
            const o = { get length() { return 2 ** 32 - 1; } };
            for (let i = 0; i < 16; i++) Object.defineProperty(o, i, { get() { return n++; } });
            return [o, [o, o]];
        },
        proxies: () => {
            const p = new Proxy({}, {
                get: (t, k) => (k === "length" ? 2 ** 32 - 1 : 1),
                has: () => true,
                ownKeys: () => Array.from({ length: 1e5 }, (_, i) => "k" + i),
                getOwnPropertyDescriptor: () => ({ value: 1, enumerable: true, configurable: true }),
            });
            return [p, [p, p]];
        },
        endlessIterator: () => {
            const it = Array.prototype.keys.call({ length: 2 ** 53 - 1 });
            return [it, [it, (x) => false]];
        },
        hugeBigInts: () => [7n ** 100000n, [3n ** 100000n, "7".repeat(1e5)]],
    };
    const list = Object.keys(shapes);
    let prepared = null;
    const isConstructor = (f) => {
        try { Reflect.construct(String, [], f); return true; } catch { return false; }
    };
    return {
        functions: () => found.map((f) => f.path + (f.kind === "call" ? "" : ` (${f.kind}ter)`)).join("\n"),
        shapes: () => list.join("\n"),
        prepare: (fi, si) => {
            const [self, args] = shapes[list[si]]();
            prepared = { f: found[fi], self, args };
        },
        call: () => {
            const { f, self, args } = prepared;
            prepared = null;
            const tries = f.kind === "set" ? [[args[0]]] : [args, []];
            for (const a of tries) {
                try { Reflect.apply(f.fn, self, a); } catch (e) {
                    if (isConstructor(f.fn)) try { Reflect.construct(f.fn, a); } catch (e) {}
                }
            }
        },
    };
})();
