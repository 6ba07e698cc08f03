// Events: the DOM event classes and dispatch through capture, target and bubble phases to the
// window. A listener's error is caught and reported, and the dispatch goes on.
import { aPush, aSlice, call, defineProperty, ownKeys, weakTable } from "./prims.js";

const TypeErrorClass = TypeError;
const empty = Object.freeze({ __proto__: null });

export function createEvents(env) {
  const internals = weakTable();
  const ev = (e) => {
    const s = internals.get(e);
    if (!s) throw new TypeErrorClass("parameter is not of type 'Event'");
    return s;
  };

  class Event {
    constructor(type, init) {
      if (type === undefined) throw new TypeErrorClass("Event: 1 argument required");
      init = init || empty;
      internals.set(this, {
        type: "" + type,
        bubbles: !!init.bubbles,
        cancelable: !!init.cancelable,
        target: null,
        current: null,
        phase: 0,
        stop: false,
        stopNow: false,
        prevented: false,
        passive: false,
        trusted: false,
        dispatching: false,
        timeStamp: env.now(),
      });
    }
    get type() {
      return ev(this).type;
    }
    get bubbles() {
      return ev(this).bubbles;
    }
    get cancelable() {
      return ev(this).cancelable;
    }
    get target() {
      return env.nodeOf(ev(this).target);
    }
    get srcElement() {
      return this.target;
    }
    get currentTarget() {
      return env.nodeOf(ev(this).current);
    }
    get eventPhase() {
      return ev(this).phase;
    }
    get defaultPrevented() {
      return ev(this).prevented;
    }
    get isTrusted() {
      return ev(this).trusted;
    }
    get timeStamp() {
      return ev(this).timeStamp;
    }
    get returnValue() {
      return !ev(this).prevented;
    }
    preventDefault() {
      const s = ev(this);
      if (!s.cancelable || s.passive) return;
      s.prevented = true;
      if (s.current) env.prevented(s.type, s.current);
    }
    stopPropagation() {
      ev(this).stop = true;
    }
    stopImmediatePropagation() {
      const s = ev(this);
      s.stop = true;
      s.stopNow = true;
    }
    composedPath() {
      const s = ev(this);
      const out = [];
      if (!s.dispatching) return out;
      for (let r = s.target; r; r = env.parentOf(r)) aPush(out, env.nodeOf(r));
      return out;
    }
  }
  Event.NONE = 0;
  Event.CAPTURING_PHASE = 1;
  Event.AT_TARGET = 2;
  Event.BUBBLING_PHASE = 3;

  // Subclasses keep their init members as plain properties, defined rather than assigned so that
  // no accessor a widget put on Object.prototype is called or refuses them.
  const sub = (name, Base, defaults) => {
    const keys = ownKeys(defaults);
    const C = class extends Base {
      constructor(type, init) {
        super(type, init);
        init = init || empty;
        for (let i = 0; i < keys.length; i++) {
          const k = keys[i];
          const v = init[k];
          defineProperty(this, k, { value: v !== undefined ? v : defaults[k], writable: true, enumerable: true, configurable: true });
        }
      }
    };
    defineProperty(C, "name", { value: name });
    return C;
  };
  const UIEvent = sub("UIEvent", Event, { detail: 0, view: null });
  const mouseKeys = {
    detail: 0, screenX: 0, screenY: 0, clientX: 0, clientY: 0, pageX: 0, pageY: 0, offsetX: 0, offsetY: 0, x: 0, y: 0,
    button: 0, buttons: 0, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, relatedTarget: null, movementX: 0, movementY: 0,
  };
  const MouseEvent = sub("MouseEvent", UIEvent, mouseKeys);
  const PointerEvent = sub("PointerEvent", MouseEvent, { pointerId: 0, pointerType: "", width: 1, height: 1, pressure: 0, isPrimary: true });
  const WheelEvent = sub("WheelEvent", MouseEvent, { deltaX: 0, deltaY: 0, deltaZ: 0, deltaMode: 0 });
  const KeyboardEvent = sub("KeyboardEvent", UIEvent, { key: "", code: "", repeat: false, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, isComposing: false, location: 0 });
  const FocusEvent = sub("FocusEvent", UIEvent, { relatedTarget: null });
  const InputEvent = sub("InputEvent", UIEvent, { data: null, inputType: "", isComposing: false });
  const CustomEvent = sub("CustomEvent", Event, { detail: null });
  const ErrorEvent = sub("ErrorEvent", Event, { message: "", error: null });

  function invoke(r, event, s, capturePhase, targetPhase) {
    const list = aSlice(r.listeners, 0, r.listeners.length);
    for (let k = 0; k < list.length; k++) {
      const l = list[k];
      if (l.removed || l.type !== s.type) continue;
      if (!targetPhase && l.capture !== capturePhase) continue;
      if (l.once) env.removeListener(r, l);
      s.passive = l.passive === true;
      try {
        if (typeof l.fn === "function") call(l.fn, env.nodeOf(r), [event]);
        else if (l.fn && typeof l.fn.handleEvent === "function") l.fn.handleEvent(event);
      } catch (error) {
        env.reportError(error);
      }
      s.passive = false;
      if (s.stopNow) return;
    }
  }

  // Dispatches `event` at record `target`; the path ends with the document and the window.
  function dispatch(target, event) {
    const s = ev(event);
    if (s.dispatching) throw new TypeErrorClass("The event is already being dispatched.");
    s.dispatching = true;
    s.target = target;
    s.stop = s.stopNow = false;
    const path = [];
    for (let r = target; r; r = env.parentOf(r)) aPush(path, r);
    for (let k = path.length - 1; k > 0 && !s.stop; k--) {
      s.phase = 1;
      s.current = path[k];
      invoke(path[k], event, s, true, false);
    }
    if (!s.stop) {
      s.phase = 2;
      s.current = target;
      invoke(target, event, s, true, true);
    }
    if (s.bubbles)
      for (let k = 1; k < path.length && !s.stop; k++) {
        s.phase = 3;
        s.current = path[k];
        invoke(path[k], event, s, false, false);
      }
    s.phase = 0;
    s.current = null;
    s.dispatching = false;
    return !s.prevented;
  }

  const markTrusted = (event) => {
    ev(event).trusted = true;
  };

  return {
    classes: { Event, UIEvent, MouseEvent, PointerEvent, WheelEvent, KeyboardEvent, FocusEvent, InputEvent, CustomEvent, ErrorEvent },
    dispatch,
    markTrusted,
  };
}
