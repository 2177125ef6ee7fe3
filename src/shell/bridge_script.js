// Injected at document start: the page's only way to reach the back end.
(() => {
  if (window.__BASTION_ANVIL__) return;
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();
  // The shell rejects with an Error whose message is the failure as JSON text,
  // {"message": text, "kind": name or null}. The page gets the plain text, or, for a
  // failure it must tell apart, an Error with that text and its kind. Anything else
  // (WebKit's own refusals) arrives as its plain message.
  const plain = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const failure = (e) => {
    const text = plain(e);
    let sent;
    try { sent = JSON.parse(text); } catch { return text; }
    if (!sent || typeof sent !== 'object' || typeof sent.message !== 'string') return text;
    if (typeof sent.kind !== 'string') return sent.message;
    const error = new Error(sent.message);
    error.kind = sent.kind;
    return error;
  };
  const api = Object.freeze({
    invoke(command, args) {
      try {
        return handlers.anvil
          .postMessage({ cmd: String(command), args: args === undefined || args === null ? {} : args })
          .catch((e) => { throw failure(e); });
      } catch (e) {
        return Promise.reject(plain(e));
      }
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  });
  Object.defineProperty(window, '__BASTION_ANVIL__', { value: api });
  Object.defineProperty(window, '__BASTION_ANVIL_EMIT__', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
  // A left press on the element marked as the drag region (and not on a control
  // inside it) moves the window.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target || !target.closest('[data-anvil-drag-region]')) return;
    if (target.closest('button, input, select, textarea, a, [role="button"], [role="slider"], [data-anvil-no-drag]')) return;
    handlers.anvilDrag.postMessage('drag').catch(() => {});
  }, true);
})();
