// One round of the bridge round trip in the page: 25 batches of 20 calls to a command
// that answers at once; the mean time per call of each batch, in ms.
export const bridgeBatches = (driver) =>
  driver.executeAsync(`
    const done = arguments[0];
    (async () => {
      const times = [];
      for (let b = 0; b < 25; b++) {
        const t0 = performance.now();
        for (let i = 0; i < 20; i++) await window.__BASTION_ANVIL__.invoke('default_blocked_ports', {});
        times.push((performance.now() - t0) / 20);
      }
      done(times);
    })();`);
