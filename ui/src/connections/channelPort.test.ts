import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { desktopBackend } from '../backend';
import type { DetectionMap } from '../console/model';
import { LOCAL_ENDPOINTS_KEY } from '../console/storage';
import { createConsoleStore } from '../console/store';
import { installFakeBackend, removeFakeBackend, SESSION } from '../console/testSupport';
import { connectChannelPort, loopbackPort, PORT_NEEDS_DESKTOP, readPortText } from './channelPort';

beforeEach(() => localStorage.clear());
afterEach(() => removeFakeBackend());

describe('readPortText', () => {
  it.each([
    ['5001', 5001],
    [' 1 ', 1],
    ['65535', 65535],
    ['', 'Type a port number, 1 to 65535.'],
    ['0', 'Port 0 is out of range: ports run from 1 to 65535.'],
    ['70000', 'Port 70000 is out of range: ports run from 1 to 65535.'],
    ['-5', '"-5" is not a port: type a whole number, 1 to 65535.'],
    ['80.5', '"80.5" is not a port: type a whole number, 1 to 65535.'],
    ['５０００', '"５０００" is not a port: type a whole number, 1 to 65535.'],
  ])('%j -> %j', (text, expected) => expect(readPortText(text)).toBe(expected));
});

describe('loopbackPort', () => {
  it.each([
    ['http://localhost:11434', 11434],
    ['  http://127.0.0.1:1234/v1  ', 1234],
    ['http://[::1]:8080', 8080],
    ['http://LOCALHOST:5000', 5000],
    ['http://localhost', 80],
    ['https://localhost/', 443],
    ['http://192.168.1.4:11434', null],
    ['http://localhost.example.com:11434', null],
    ['ftp://localhost:21', null],
    ['localhost:11434', null],
    ['sk-not-an-address', null],
    ['', null],
  ])('%j -> %j', (address, expected) => expect(loopbackPort(address)).toBe(expected));
});

describe('connectChannelPort', () => {
  const probeAnswers = (models: unknown) =>
    installFakeBackend({
      probe_local_port: (a) =>
        a.port === 5001
          ? { id: a.id, label: 'Local Endpoint', port: a.port, online: true, models }
          : Promise.reject(`Nothing answered on port ${a.port}: Couldn't connect to server`),
    });

  it('arms the channel through detection and stores its port when the server lists models', async () => {
    const fake = probeAnswers(['tiny', 'other']);
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    const answer = await connectChannelPort(
      { backend: desktopBackend, applyLocalDetection: (f) => store.applyLocalDetection(f) },
      'local2',
      5001,
    );
    expect(answer).toEqual({ ok: true, message: 'LOCAL_2 armed on port 5001 — 2 model(s): tiny' });
    expect(fake.callsOf('probe_local_port')).toEqual([{ port: 5001, id: 'local2' }]);
    const c = store.getState().channels.local2;
    expect([c.active, c.localPort, c.localModels]).toEqual([true, 5001, ['tiny', 'other']]);
    expect(JSON.parse(localStorage.getItem(LOCAL_ENDPOINTS_KEY) ?? '{}')).toEqual({ local2: 5001 });
  });

  it.each([
    [5002, ['m'], "LOCAL_3 not set to port 5002: Nothing answered on port 5002: Couldn't connect to server"],
    [5001, [], 'LOCAL_3 not set to port 5001: no models are listed there.'],
    [5001, [7, null], 'LOCAL_3 not set to port 5001: no models are listed there.'],
  ])('port %i with models %j arms nothing: %s', async (port, models, message) => {
    probeAnswers(models);
    const armed: DetectionMap[] = [];
    const answer = await connectChannelPort(
      { backend: desktopBackend, applyLocalDetection: (f) => armed.push(f) },
      'local3',
      port,
    );
    expect(answer).toEqual({ ok: false, message });
    expect(armed).toEqual([]);
  });

  it('says it needs the desktop in the browser preview', async () => {
    const armed: DetectionMap[] = [];
    const answer = await connectChannelPort(
      { backend: desktopBackend, applyLocalDetection: (f) => armed.push(f) },
      'local2',
      5001,
    );
    expect(answer).toEqual({ ok: false, message: PORT_NEEDS_DESKTOP });
    expect(armed).toEqual([]);
  });
});

describe("detection's fallback port", () => {
  const tgwuiOn = (listening: number, storedPort?: number) => {
    if (storedPort !== undefined) localStorage.setItem(LOCAL_ENDPOINTS_KEY, JSON.stringify({ tgwui: storedPort }));
    return installFakeBackend({
      probe_local_port: (a) =>
        a.id === 'tgwui' && a.port === listening
          ? { id: 'tgwui', label: 'Text Gen WebUI', port: a.port, online: true, models: ['tg'] }
          : Promise.reject('down'),
    });
  };
  const tgwuiCalls = (fake: ReturnType<typeof installFakeBackend>) =>
    fake
      .callsOf('probe_local_port')
      .filter((a) => a.id === 'tgwui')
      .map((a) => a.port);

  it.each([
    ['found on 7860: 5000 is not asked', 7860, undefined, [7860], 7860],
    ['a stock install on 5000 is found after 7860', 5000, undefined, [7860, 5000], 5000],
    ['a stored port is the only one asked', 5000, 7860, [7860], undefined],
  ])('%s', async (_name, listening, stored, asked, armedOn) => {
    const fake = tgwuiOn(listening, stored);
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    await store.detectNow();
    expect(tgwuiCalls(fake)).toEqual(asked);
    const c = store.getState().channels.tgwui;
    expect(c.active ? c.localPort : undefined).toBe(armedOn);
  });
});
