/*
 * Supplies the JavaScript that puts a page's frame callbacks, performance.now() and document
 * animations under an outside time, and builds the short call that moves that time on. The two
 * halves meet only in the page's global __korvanePageClock, so a step has an effect only where the
 * script has already run. Inside the page a step first settles the page time, then runs the queued
 * frame callbacks, then sets the held animations. The C++ side keeps no state; the offset, the
 * latest time handed out and the record of each animation live in the page and go with it.
 */
#include "keyer/web/page_clock.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Times in the script are in milliseconds, as the page's own are.
const char kPageClockScript[] = R"JS((function () {
  'use strict';
  if (window.__korvanePageClock || typeof Animation !== 'function') return;
  const nativeRaf = window.requestAnimationFrame.bind(window);
  const nativeNow = performance.now.bind(performance);
  const proto = Animation.prototype;
  const nativePause = proto.pause, nativePlay = proto.play, nativeFinish = proto.finish;
  const nativeCancel = proto.cancel, nativeReverse = proto.reverse;
  const currentTime = Object.getOwnPropertyDescriptor(proto, 'currentTime');
  const playState = Object.getOwnPropertyDescriptor(proto, 'playState');
  const getAnimations = Document.prototype.getAnimations;
  const report = typeof window.reportError === 'function' ? window.reportError.bind(window)
                                                          : function (e) { setTimeout(function () { throw e; }); };

  let driven = false;     // the keyer has set a time
  let offset = 0;         // page time minus keyer time
  let now = 0;            // page time of the last step
  let stepAt = 0;         // the engine's time when the last step came
  let lead = Infinity;    // the shortest step so far: how far performance.now() runs ahead of a step
  let given = 0;          // the latest page time handed out
  let inStep = false;
  let frames = new Map(), running = null, nextHandle = 1, pumping = false;
  const held = new WeakMap();  // animation -> { time, at, paused, done }

  function give(t) { if (t > given) given = t; return t; }

  function pageNow() {
    if (!driven) return give(nativeNow());
    if (inStep) return now;
    const since = nativeNow() - stepAt;
    // A script that waits on the clock between steps for long is let go on
    // the wall clock rather than held for ever.
    const ahead = since > lead + 250 ? since - 250 : Math.min(since, lead);
    return give(now + ahead);
  }

  function runFrames(t) {
    running = frames;
    frames = new Map();
    for (const [handle, callback] of running) {
      if (!running.has(handle)) continue;  // cancelled by an earlier one
      try { callback.call(window, t); } catch (e) { report(e); }
    }
    running = null;
  }

  function pump() {
    if (pumping) return;
    pumping = true;
    nativeRaf(function (t) { pumping = false; if (!driven) runFrames(t); });
  }

  function requestFrame(callback) {
    if (typeof callback !== 'function') return nativeRaf(callback);  // the engine's own error
    const handle = nextHandle++;
    frames.set(handle, callback);
    if (!driven) pump();
    return handle;
  }

  function cancelFrame(handle) {
    handle = Number(handle);
    frames.delete(handle);
    if (running) running.delete(handle);
  }

  function cssPaused(a) {
    if (typeof CSSAnimation !== 'function' || !(a instanceof CSSAnimation) || !a.effect || !a.effect.target) return false;
    const style = getComputedStyle(a.effect.target, a.effect.pseudoElement || null);
    const names = style.animationName.split(',').map(function (n) { return n.trim(); });
    const states = style.animationPlayState.split(',').map(function (s) { return s.trim(); });
    const index = names.indexOf(a.animationName);
    return index >= 0 && states.length > 0 && states[index % states.length] === 'paused';
  }

  function endOf(a) {
    try { return a.effect ? a.effect.getComputedTiming().endTime : Infinity; } catch (e) { return Infinity; }
  }

  // since: how far this step moved the page on.
  function advanceAnimations(t, since) {
    let list;
    try { list = getAnimations.call(document); } catch (e) { return; }
    for (const a of list) {
      let s = held.get(a);
      const state = playState.get.call(a);
      if (!s) {
        if (state === 'idle' || state === 'finished') continue;
        let time = currentTime.get.call(a);
        if (time === null) time = 0;
        // Begun since the last step (the engine has moved it on less than a
        // step): it counts as begun at the last step, as a picture taken then
        // may show it at its start.
        if (state !== 'paused' && time < since && a.playbackRate > 0) time = since * a.playbackRate;
        s = { time: time, at: t, paused: state === 'paused', done: false };
        held.set(a, s);
      } else if (!s.paused && !s.done && !cssPaused(a)) {
        s.time += (t - s.at) * a.playbackRate;
      }
      s.at = t;
      if (s.paused || s.done) continue;
      const rate = a.playbackRate;
      try {
        if ((rate > 0 && s.time >= endOf(a)) || (rate < 0 && s.time <= 0)) {
          // Finished as it would have: its events and promises follow.
          s.done = true;
          nativeFinish.call(a);
          continue;
        }
        if (state !== 'paused') nativePause.call(a);
        currentTime.set.call(a, s.time);
      } catch (e) {}
    }
  }

  function step(keyerTime) {
    const before = driven ? now : null;
    let t = keyerTime + offset;
    if (!driven) {
      driven = true;
      offset = Math.max(nativeNow(), given) - keyerTime;
      t = keyerTime + offset;
    } else if (t < given) {
      offset += given - t;
      t = given;
    }
    if (t > now && t - now < lead) lead = t - now;
    now = give(t);
    stepAt = nativeNow();
    inStep = true;
    try {
      runFrames(now);
      // After the callbacks: what they start begins at this step.
      advanceAnimations(now, before === null ? 0 : now - before);
    } finally {
      inStep = false;
    }
  }

  // The page's own calls on an animation held by the clock: it keeps what
  // the page asked for.
  function control(a) { return driven ? held.get(a) : undefined; }
  proto.pause = function () {
    const s = control(this);
    if (s) s.paused = true;
    return nativePause.call(this);
  };
  // After play() or reverse(): held again from the time the engine gave it.
  function holdAgain(a) {
    if (!driven) return;
    const time = currentTime.get.call(a);
    held.set(a, { time: time === null ? 0 : time, at: now, paused: false, done: false });
    nativePause.call(a);
  }
  proto.play = function () {
    const result = nativePlay.call(this);
    holdAgain(this);
    return result;
  };
  proto.reverse = function () {
    const result = nativeReverse.call(this);
    holdAgain(this);
    return result;
  };
  proto.finish = function () {
    const s = control(this);
    if (s) s.done = true;
    return nativeFinish.call(this);
  };
  proto.cancel = function () {
    held.delete(this);
    return nativeCancel.call(this);
  };
  Object.defineProperty(proto, 'currentTime', {
    configurable: true, enumerable: currentTime.enumerable,
    get: currentTime.get,
    set: function (value) {
      currentTime.set.call(this, value);
      const s = control(this);
      if (s && typeof value === 'number') { s.time = value; s.at = now; s.done = false; }
    }
  });
  Object.defineProperty(proto, 'playState', {
    configurable: true, enumerable: playState.enumerable,
    get: function () {
      const s = control(this);
      if (s && !s.paused && !s.done) return 'running';
      return playState.get.call(this);
    }
  });

  window.requestAnimationFrame = requestFrame;
  window.cancelAnimationFrame = cancelFrame;
  Object.defineProperty(performance, 'now', { value: pageNow, configurable: true, writable: true });
  if (document.timeline) {
    const timelineTime = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(document.timeline), 'currentTime') ||
                         Object.getOwnPropertyDescriptor(AnimationTimeline.prototype, 'currentTime');
    if (timelineTime && timelineTime.get) {
      Object.defineProperty(document.timeline, 'currentTime', {
        configurable: true,
        get: function () { return driven ? pageNow() : timelineTime.get.call(this); }
      });
    }
  }
  Object.defineProperty(window, '__korvanePageClock', { value: Object.freeze({ step: step }) });
})();
)JS";

}  // namespace

// The pointer is to a constant array that lasts as long as the program, so callers neither free
// nor copy it. The script leaves at once if its global is already there, so running it twice in
// one document does not wrap the Animation methods twice. It also leaves where Animation does not
// exist; the global is then never defined and steps do nothing.
const char* PageClockScript() { return kPageClockScript; }

// Times below an earlier one may be passed: the script, not this function, keeps the page from
// going back. For example, a first step of 100 ms when the engine's clock reads 500 ms fixes the
// offset at 400, and a step of 116 ms gives page time 516. If 110 ms follows and nothing later
// than 516 was handed out, 510 is too low, so the offset rises to 406 and the page stays at 516.
std::string PageClockStep(std::int64_t pageTimeUs) {
  // Division and remainder both truncate toward zero and keep the sign, so the split below works
  // only from zero up. Without this line -1500 would be written as -1.-500, which JavaScript reads
  // as -1 minus 500, or -501 ms.
  if (pageTimeUs < 0) pageTimeUs = 0;
  // The fixed text takes 59 characters with its closing parenthesis, and the largest 64-bit time
  // adds 20 (16 digits, the point and 3 decimals), so 80 bytes with the terminator are enough. A
  // longer global name needs this checked again, as snprintf would cut off the end of the call.
  char text[96];
  // The test before && makes the call do nothing, rather than throw, in a page that lacks the
  // clock. Whole milliseconds and the rest are printed as integers, so the value is exact and no
  // locale can turn the point into a comma. The padding to three digits matters: 2005 us becomes
  // 2.005, where an unpadded rest would give 2.5.
  std::snprintf(text, sizeof text, "window.__korvanePageClock&&window.__korvanePageClock.step(%" PRId64 ".%03d)",
                pageTimeUs / 1000, static_cast<int>(pageTimeUs % 1000));
  // The characters are copied into the returned string, so nothing refers to the local buffer
  // afterwards.
  return text;
}
