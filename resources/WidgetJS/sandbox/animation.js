// Element.animate: the sandbox keeps each animation's timing and tells the page through "anim"
// records, which the page plays with its own animation engine. Times are in the sandbox's clock
// (the host's media time), the same one the page is given with each batch.
import { CapturedPromise, ErrorClass, TypeErrorClass, aIndexOf, aPush, aSplice, call, defineProperty, dict, floor, isArray, isFinite_, max, min, objectCreate, ownKeys, promiseThen, reTest, sLower, sReplace, sStarts, weakTable } from "./prims.js";

const maxKeyframes = 64;
const maxValues = 64;
const maxTime = 86400000;
const directions = { normal: true, reverse: true, alternate: true, "alternate-reverse": true };
const fills = { none: true, forwards: true, backwards: true, both: true };
const composites = { replace: true, add: true, accumulate: true };
const reserved = { offset: true, easing: true, composite: true, "computed-offset": true };
const propertyName = /^(?:--[A-Za-z0-9_-]{1,128}|-?[a-z][a-z-]{0,63})$/;
const animationProperty = /^(?:-webkit-)?(?:animation|transition)(?:-|$)/;
const S = "[\\t\\n\\f\\r \\u000b\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]";
const N = S + "*[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?" + S + "*";
const easingPattern = new RegExp(
  "^(?:linear|ease|ease-in|ease-out|ease-in-out|step-start|step-end|cubic-bezier\\(" + N + "," + N + "," + N + "," + N + "\\)|" +
    "steps\\(" + S + "*[0-9]{1,6}" + S + "*(?:," + S + "*(?:start|end|jump-start|jump-end|jump-both|jump-none)" + S + "*)?\\)|" +
    "linear\\((?:[0-9eE.%,+-]|" + S + "){1,8192}\\))$",
);

const clamp = (v, lo, hi, fallback) => {
  v = +v;
  return isFinite_(v) ? min(max(v, lo), hi) : fallback;
};
function easing(v) {
  const text = v === undefined ? "linear" : "" + v;
  if (text.length > 8192 || !reTest(easingPattern, text)) throw new TypeErrorClass("Invalid easing: " + text);
  return text;
}
const cssName = (key) => {
  if (key === "cssFloat") return "float";
  if (key === "cssOffset") return "offset";
  return sStarts(key, "--") ? key : sReplace(key, /[A-Z]/g, (m) => "-" + sLower(m));
};
const usable = (name) => !reserved[name] && reTest(propertyName, name) && !reTest(animationProperty, name);

// The widget's keyframes (a list of frames or an object of value lists) as records, offsets filled in.
function normalizeKeyframes(input) {
  const frames = [];
  if (input === null || input === undefined) return frames;
  if (isArray(input)) {
    for (let k = 0; k < input.length && k < maxKeyframes; k++) {
      const f = input[k] || {};
      const values = dict();
      const keys = ownKeys(f);
      let count = 0;
      for (let j = 0; j < keys.length && count < maxValues; j++) {
        const name = cssName(keys[j]);
        if (!usable(name)) continue;
        values[name] = "" + f[keys[j]];
        count++;
      }
      const composite = f.composite === undefined || f.composite === "auto" ? null : "" + f.composite;
      if (composite !== null && !composites[composite]) throw new TypeErrorClass("Invalid composite: " + composite);
      aPush(frames, { offset: f.offset === undefined || f.offset === null ? null : +f.offset, easing: easing(f.easing), composite, values });
    }
  } else {
    const keys = ownKeys(input);
    let count = 0;
    for (let j = 0; j < keys.length; j++) {
      const list = isArray(input[keys[j]]) ? input[keys[j]] : [input[keys[j]]];
      if (keys[j] === "offset" || keys[j] === "easing" || keys[j] === "composite") continue;
      count = max(count, list.length);
    }
    count = min(count, maxKeyframes);
    for (let k = 0; k < count; k++) aPush(frames, { offset: null, easing: "linear", composite: null, values: dict() });
    let used = 0;
    for (let j = 0; j < keys.length; j++) {
      const key = keys[j];
      const list = isArray(input[key]) ? input[key] : [input[key]];
      if (key === "offset" || key === "easing" || key === "composite") {
        for (let k = 0; k < count && k < list.length; k++) {
          if (key === "offset") frames[k].offset = list[k] === null ? null : +list[k];
          else if (key === "easing") frames[k].easing = easing(list[k]);
          else frames[k].composite = list[k] === "auto" ? null : "" + list[k];
        }
        continue;
      }
      const name = cssName(key);
      if (!usable(name) || used >= maxValues) continue;
      used++;
      // A list's values spread evenly over the frames; a lone value is the end state.
      for (let k = 0; k < list.length && k < count; k++) {
        const at = list.length === 1 ? count - 1 : list.length === count ? k : floor((k * (count - 1)) / (list.length - 1) + 0.5);
        frames[at].values[name] = "" + list[k];
      }
    }
  }
  // Missing offsets: the ends at 0 and 1, the rest spread evenly between their neighbours.
  const n = frames.length;
  if (n === 1 && frames[0].offset === null) frames[0].offset = 1;
  else if (n > 1) {
    if (frames[0].offset === null) frames[0].offset = 0;
    if (frames[n - 1].offset === null) frames[n - 1].offset = 1;
  }
  for (let k = 1; k < n; k++) {
    if (frames[k].offset !== null) continue;
    let next = k;
    while (frames[next].offset === null) next++;
    const from = frames[k - 1].offset;
    const to = frames[next].offset;
    for (let m = k; m < next; m++) frames[m].offset = from + ((to - from) * (m - k + 1)) / (next - k + 1);
  }
  let previous = 0;
  for (let k = 0; k < n; k++) {
    const o = frames[k].offset;
    if (!isFinite_(o) || o < previous || o > 1) throw new TypeErrorClass("Offsets must be in order and between 0 and 1");
    previous = o;
  }
  return frames;
}

function normalizeTiming(options) {
  const o = typeof options === "number" ? { duration: options } : options && typeof options === "object" ? options : {};
  const iterations = o.iterations === undefined ? 1 : +o.iterations;
  if (iterations !== iterations || iterations < 0) throw new TypeErrorClass("iterations must be a non-negative number");
  const direction = o.direction === undefined ? "normal" : "" + o.direction;
  const fill = o.fill === undefined || o.fill === "auto" ? "none" : "" + o.fill;
  if (!directions[direction]) throw new TypeErrorClass("Invalid direction: " + direction);
  if (!fills[fill]) throw new TypeErrorClass("Invalid fill: " + fill);
  return {
    duration: o.duration === undefined || o.duration === "auto" ? 0 : clamp(o.duration, 0, maxTime, 0),
    delay: clamp(o.delay, -maxTime, maxTime, 0),
    endDelay: clamp(o.endDelay, -maxTime, maxTime, 0),
    iterations: iterations === Infinity ? null : min(iterations, 1e9),
    iterationStart: clamp(o.iterationStart, 0, 1e9, 0),
    direction,
    fill,
    easing: easing(o.easing),
  };
}

// env: { now(), send(recordsText), later(fn, ms) -> cancel, toJSON, reportError, makeEvent(type) }
export function createAnimations(env) {
  let nextAid = 1;
  let pending = [];
  const live = [];

  class Animation {
    constructor() {
      throw new TypeErrorClass("Animations are made by Element.animate");
    }
  }
  function make(r, keyframes, options) {
    const frames = normalizeKeyframes(keyframes);
    const timing = normalizeTiming(options);
    const o = options && typeof options === "object" ? options : {};
    const composite = o.composite === undefined || o.composite === "auto" ? "replace" : "" + o.composite;
    const iterationComposite = o.iterationComposite === undefined ? "replace" : "" + o.iterationComposite;
    if (!composites[composite]) throw new TypeErrorClass("Invalid composite: " + composite);
    if (iterationComposite !== "replace" && iterationComposite !== "accumulate") throw new TypeErrorClass("Invalid iterationComposite");
    const a = objectCreate(Animation.prototype);
    const s = { aid: nextAid++, r, frames, timing, composite, iterationComposite, startTime: null, holdTime: 0, rate: 1, state: "idle", cancelTimer: null, listeners: [], self: a };
    states.set(a, s);
    a.id = o.id === undefined ? "" : "" + o.id;
    a.onfinish = null;
    a.oncancel = null;
    newFinished(s);
    play(a, s);
    return a;
  }
  const states = weakTable();
  const st = (a) => {
    const s = states.get(a);
    if (!s) throw new TypeErrorClass("Illegal invocation");
    return s;
  };
  const endTime = (s) => (s.timing.iterations === null ? Infinity : max(s.timing.delay + s.timing.duration * s.timing.iterations + s.timing.endDelay, 0));
  const currentTime = (s) => (s.state === "idle" ? null : s.holdTime !== null ? s.holdTime : (env.now() - s.startTime) * s.rate);
  function newFinished(s) {
    s.finished = new CapturedPromise((resolve, reject) => {
      s.resolve = resolve;
      s.reject = reject;
    });
    promiseThen(s.finished, undefined, () => {});
  }
  function record(s) {
    return {
      aid: s.aid,
      target: s.r.id,
      keyframes: s.frames,
      timing: s.timing,
      composite: s.composite,
      iterationComposite: s.iterationComposite,
      startTime: s.startTime,
      holdTime: s.holdTime,
      playbackRate: s.rate,
    };
  }
  function changed(s) {
    if (s.state === "idle") aPush(pending, { aid: s.aid, remove: true });
    else aPush(pending, record(s));
  }
  function fire(a, s, type) {
    const handler = type === "finish" ? a.onfinish : a.oncancel;
    const event = env.makeEvent(type);
    try {
      if (typeof handler === "function") call(handler, a, [event]);
    } catch (e) {
      env.reportError(e);
    }
    for (let k = 0; k < s.listeners.length; k++)
      if (s.listeners[k].type === type)
        try {
          call(s.listeners[k].fn, a, [event]);
        } catch (e) {
          env.reportError(e);
        }
  }
  function schedule(a, s) {
    if (s.cancelTimer) s.cancelTimer();
    s.cancelTimer = null;
    if (s.state !== "running" || s.rate === 0) return;
    const end = endTime(s);
    if (end === Infinity) return;
    const left = s.rate > 0 ? (end - currentTime(s)) / s.rate : currentTime(s) / -s.rate;
    s.cancelTimer = env.later(() => finishNow(a, s), max(left, 0));
  }
  function finishNow(a, s) {
    if (s.state === "idle" || s.state === "finished") return;
    s.holdTime = s.rate < 0 ? 0 : endTime(s);
    s.startTime = null;
    s.state = "finished";
    if (s.cancelTimer) s.cancelTimer();
    s.cancelTimer = null;
    changed(s);
    const i = aIndexOf(live, s);
    if (i >= 0 && s.timing.fill === "none") aSplice(live, i, 1);
    s.resolve(a);
    fire(a, s, "finish");
  }
  function play(a, s) {
    const t = currentTime(s);
    if (s.state === "finished" || s.state === "idle" || t === null) {
      s.holdTime = s.rate < 0 ? endTime(s) : 0;
      if (s.state !== "running" && s.state !== "paused") newFinished(s);
    }
    if (s.holdTime === null) return;
    s.startTime = env.now() - s.holdTime / (s.rate || 1);
    s.holdTime = null;
    s.state = "running";
    if (aIndexOf(live, s) < 0) aPush(live, s);
    changed(s);
    schedule(a, s);
  }

  Animation.prototype.play = function () {
    play(this, st(this));
  };
  Animation.prototype.pause = function () {
    const s = st(this);
    if (s.state === "paused" || s.state === "idle") return;
    s.holdTime = currentTime(s);
    s.startTime = null;
    s.state = "paused";
    changed(s);
    schedule(this, s);
  };
  Animation.prototype.cancel = function () {
    const s = st(this);
    if (s.state === "idle") return;
    s.state = "idle";
    s.startTime = null;
    s.holdTime = null;
    if (s.cancelTimer) s.cancelTimer();
    s.cancelTimer = null;
    const i = aIndexOf(live, s);
    if (i >= 0) aSplice(live, i, 1);
    changed(s);
    const error = new ErrorClass("The animation was cancelled");
    error.name = "AbortError";
    s.reject(error);
    newFinished(s);
    fire(this, s, "cancel");
  };
  Animation.prototype.finish = function () {
    const s = st(this);
    if (s.rate === 0 || (s.rate > 0 && endTime(s) === Infinity)) throw new TypeErrorClass("Cannot finish an endless animation");
    if (s.state === "idle") play(this, s);
    finishNow(this, s);
  };
  Animation.prototype.reverse = function () {
    const s = st(this);
    const t = currentTime(s);
    s.rate = -s.rate;
    if (t !== null && s.state === "running") s.startTime = env.now() - t / s.rate;
    if (s.state !== "running") {
      s.holdTime = t === null ? null : t;
      if (s.state === "finished") s.state = "paused";
      play(this, s);
    } else {
      changed(s);
      schedule(this, s);
    }
  };
  Animation.prototype.updatePlaybackRate = function (rate) {
    this.playbackRate = rate;
  };
  Animation.prototype.addEventListener = function (type, fn) {
    if (typeof fn === "function") aPush(st(this).listeners, { type: "" + type, fn });
  };
  Animation.prototype.removeEventListener = function (type, fn) {
    const list = st(this).listeners;
    for (let k = 0; k < list.length; k++)
      if (list[k].type === "" + type && list[k].fn === fn) {
        aSplice(list, k, 1);
        return;
      }
  };
  const getter = (name, get, set) => defineProperty(Animation.prototype, name, { get, set, configurable: true });
  getter("playState", function () {
    return st(this).state;
  });
  getter("pending", () => false);
  getter("finished", function () {
    return st(this).finished;
  });
  getter("startTime", function () {
    return st(this).startTime;
  });
  getter(
    "currentTime",
    function () {
      return currentTime(st(this));
    },
    function (v) {
      const s = st(this);
      v = +v;
      if (!isFinite_(v)) throw new TypeErrorClass("currentTime must be a number");
      if (s.state === "running") s.startTime = env.now() - v / (s.rate || 1);
      else {
        s.holdTime = v;
        if (s.state === "idle" || s.state === "finished") s.state = "paused";
        if (aIndexOf(live, s) < 0) aPush(live, s);
      }
      changed(s);
      schedule(this, s);
    },
  );
  getter(
    "playbackRate",
    function () {
      return st(this).rate;
    },
    function (v) {
      const s = st(this);
      const t = currentTime(s);
      s.rate = clamp(v, -1000, 1000, 1);
      if (s.state === "running" && t !== null && s.rate !== 0) s.startTime = env.now() - t / s.rate;
      if (s.state !== "idle") {
        changed(s);
        schedule(this, s);
      }
    },
  );

  return {
    Animation,
    animate: (r, keyframes, options) => make(r, keyframes, options),
    of: (r) => {
      const out = [];
      for (let k = 0; k < live.length; k++) if (live[k].r === r) aPush(out, findAnimation(live[k]));
      return out;
    },
    // The records gathered since the last flush, as the "anim" text, or "" when there are none.
    take() {
      if (!pending.length) return "";
      const text = env.toJSON(pending);
      pending = [];
      return text;
    },
  };
  function findAnimation(s) {
    return s.self;
  }
}
