// The page's side of the bridge to the native shell, injected at document start in the top
// frame. It defines window.__veltra: invoke (app commands), listen (events) and facility (the
// shell's facilities). Replies arrive as the JSON text of {ok: value} or {err: text}; a
// rejection carries the text itself, a plain string.
(() => {
  if (window.__veltra) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veltra;
  const listeners = new Map();
  // State events: the latest payload is the current state, handed to a listener that registers
  // after it arrived (the native side hands it again to each page that loads). The native side
  // fills in their names.
  const stateEvents = new Set(/*STATE_EVENTS*/[]);
  const states = new Map();

  const send = (message) => {
    if (!channel) return Promise.reject('the native bridge is not available');
    // Both ways travel as JSON text: WebKit's own value transfer does not keep member order.
    return channel.postMessage(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply.ok;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  };

  const invoke = (command, args) =>
      send({ kind: 'invoke', command: String(command), args: args ?? {} });

  const facility = (name, operation, args) => send(
      { kind: 'facility', facility: String(name), operation: String(operation), args: args ?? {} });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, handlers = new Set());
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    if (states.has(name)) {
      const state = states.get(name);
      queueMicrotask(() => {
        if (handlers.has(entry)) entry(state);
      });
    }
    return () => {
      handlers.delete(entry);
      if (handlers.size === 0 && listeners.get(name) === handlers) listeners.delete(name);
    };
  };

  // Called by the native side with every event queued since the last delivery, in order. One
  // failing handler does not keep the others from their events.
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      if (stateEvents.has(event)) states.set(event, payload);
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const handler of [...handlers]) {
        try {
          handler(payload);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    }
  };

  Object.defineProperty(window, '__veltra', {
    value: Object.freeze({ invoke, listen, facility, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
