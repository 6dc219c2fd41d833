// The bridge's contract: what ui/src/ipc.ts calls and listens to is what the application
// registers (bridge_registry prints that, from the application's own wiring with the simulated
// boards), and config/contract.json, the one table of names, stages and error texts, is what
// both generated sides are made of.
//
// Environment: VELTRA_SOURCE_DIR, VELTRA_BRIDGE_REGISTRY (the bridge_registry program),
// VELTRA_CONTRACT_HPP (the build's generated header), VELTRA_CMAKE (cmake).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';

const source = process.env.VELTRA_SOURCE_DIR;
const registryProgram = process.env.VELTRA_BRIDGE_REGISTRY;
const builtHeader = process.env.VELTRA_CONTRACT_HPP;
const cmake = process.env.VELTRA_CMAKE ?? 'cmake';
assert.ok(source && builtHeader && registryProgram, 'VELTRA_SOURCE_DIR, VELTRA_CONTRACT_HPP and VELTRA_BRIDGE_REGISTRY must be set');

const contractPath = join(source, 'config/contract.json');
const contract = JSON.parse(readFileSync(contractPath, 'utf8'));
const ipcSource = readFileSync(join(source, 'ui/src/ipc.ts'), 'utf8');
const registry = JSON.parse(execFileSync(registryProgram, { encoding: 'utf8' }));

// The member names of `export interface NAME { … }` in ipc.ts.
function mapKeys(text, name) {
  const block = new RegExp(`export interface ${name} \\{\\n([\\s\\S]*?)\\n\\}`).exec(text);
  assert.ok(block, `ui/src/ipc.ts has no interface ${name}`);
  return [...block[1].matchAll(/^ {2}'?([\w.-]+)'?\??:/gm)].map((m) => m[1]);
}

// grep's output; empty when nothing matches.
function grep(args) {
  try {
    return execFileSync('grep', args, { encoding: 'utf8' });
  } catch (error) {
    if (error.status === 1) return '';
    throw error;
  }
}

// What one side has that the other lacks.
function difference(page, native, notForPage = () => false) {
  const pageSet = new Set(page);
  const nativeSet = new Set(native);
  return {
    unregistered: page.filter((n) => !nativeSet.has(n)).sort(),
    missingFromPage: native.filter((n) => !pageSet.has(n) && !notForPage(n)).sort(),
  };
}

const nativeOnlyPrefixes = Object.keys(contract.bridge.native_only_command_prefixes);
const notForPageCommand = (name) => nativeOnlyPrefixes.some((prefix) => name.startsWith(prefix));
const facilityUse = (call) => {
  const [facility, operation] = call.split('.');
  return contract.bridge.facilities[facility]?.[operation];
};
// A facility call is available when the facility is registered and the call granted.
const availableCalls = registry.grants.filter((call) => registry.facilities.includes(call.split('.')[0]));

describe('the comparison', () => {
  const cases = [
    ['equal maps', ['a', 'b'], ['b', 'a'], { unregistered: [], missingFromPage: [] }],
    ['a page name the native side lacks', ['a', 'b', 'x'], ['a', 'b'], { unregistered: ['x'], missingFromPage: [] }],
    ['a registered name the page lacks', ['a'], ['a', 'b'], { unregistered: [], missingFromPage: ['b'] }],
    ['a registered name not for the page', ['a'], ['a', 'sim_b'], { unregistered: [], missingFromPage: [] }],
  ];
  for (const [what, page, native, expected] of cases) {
    it(`finds ${what}`, () => {
      assert.deepEqual(difference(page, native, notForPageCommand), expected);
    });
  }

  it('reads the maps of ipc.ts, quoted and optional names included', () => {
    const text = "export interface Events {\n  plain: string;\n  'with-dash': null;\n  // a comment: x\n  maybe?: number;\n}\n";
    assert.deepEqual(mapKeys(text, 'Events'), ['plain', 'with-dash', 'maybe']);
  });
});

describe('ui/src/ipc.ts and the table', () => {
  const tableCalls = Object.entries(contract.bridge.facilities).flatMap(([facility, operations]) =>
    Object.entries(operations).filter(([, use]) => use === 'page').map(([operation]) => `${facility}.${operation}`),
  );
  const cases = [
    ['commands', 'Commands', contract.bridge.commands.map((c) => c.name)],
    ['events', 'Events', contract.bridge.events.map((e) => e.name)],
    ['facility calls', 'Facilities', tableCalls],
  ];
  for (const [what, map, names] of cases) {
    it(`name the same ${what}`, () => {
      assert.deepEqual(difference(mapKeys(ipcSource, map), names), { unregistered: [], missingFromPage: [] });
    });
  }
});

describe('ui/src/ipc.ts and the application', () => {
  it('call the same commands (sim_… are not for the page)', () => {
    assert.deepEqual(difference(mapKeys(ipcSource, 'Commands'), registry.commands, notForPageCommand), {
      unregistered: [],
      missingFromPage: [],
    });
  });

  it('make the same facility calls (the table marks the calls not for the page)', () => {
    const page = mapKeys(ipcSource, 'Facilities');
    assert.deepEqual(difference(page, availableCalls, (call) => facilityUse(call) === 'not-for-page'), {
      unregistered: [],
      missingFromPage: [],
    });
  });

  it('know the same events, and the same state events', () => {
    const tableEvents = contract.bridge.events.map((e) => e.name);
    assert.deepEqual(difference(mapKeys(ipcSource, 'Events'), tableEvents), { unregistered: [], missingFromPage: [] });
    const tableStates = contract.bridge.events.filter((e) => e.state === true).map((e) => e.name);
    assert.deepEqual([...registry.state_events].sort(), [...tableStates].sort());
  });

  it('name in the table every call and command the application has', () => {
    const tableCommands = contract.bridge.commands.map((c) => c.name);
    assert.deepEqual(difference(tableCommands, registry.commands, notForPageCommand), {
      unregistered: [],
      missingFromPage: [],
    });
    const tableCalls = Object.entries(contract.bridge.facilities).flatMap(([facility, operations]) =>
      Object.keys(operations).map((operation) => `${facility}.${operation}`),
    );
    assert.deepEqual([...tableCalls].sort(), [...availableCalls].sort());
  });
});

describe('the native side', () => {
  it('emit events only through the table: no event name is written as a literal in src/', () => {
    const names = contract.bridge.events.map((e) => e.name);
    const patterns = names.flatMap((name) => ['-e', `"${name}"`]);
    const literals = grep(['-rnF', '--include=*.cpp', '--include=*.hpp', ...patterns, join(source, 'src')])
      .split('\n')
      .filter((line) => names.some((name) => line.replace(/^[^:]*:\d+:/, '').split('//')[0].includes(`"${name}"`)));
    assert.deepEqual(literals, []);
  });
});

// Generates both sides from `table` into a fresh folder; returns their texts.
function generateBoth(table) {
  const dir = mkdtempSync(join(tmpdir(), 'contract-'));
  try {
    const json = join(dir, 'contract.json');
    writeFileSync(json, JSON.stringify(table, null, 2));
    execFileSync(cmake, [`-DCONTRACT_JSON=${json}`, `-DCONTRACT_HPP=${join(dir, 'contract.hpp')}`, '-P', join(source, 'cmake/contract.cmake')]);
    execFileSync(process.execPath, [join(source, 'ui/scripts/contract.mjs'), json, join(dir, 'contract.ts')]);
    return { hpp: readFileSync(join(dir, 'contract.hpp'), 'utf8'), ts: readFileSync(join(dir, 'contract.ts'), 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('the generated files', () => {
  it('of the build are made from the table as it is', () => {
    assert.equal(readFileSync(builtHeader, 'utf8'), generateBoth(contract).hpp);
  });

  it('both follow a change of the table', () => {
    const changed = structuredClone(contract);
    changed.stages.find((s) => s.id === 'erasing').text = 'Wiping…';
    changed.texts.empty_image = 'the image holds nothing';
    changed.hints.update.find((r) => r.starts?.[0] === '@empty_image').hint = 'Nothing to write.';
    changed.bridge.commands.push({ name: 'new_command' });
    changed.bridge.events.push({ name: 'board-list-changed', state: true });

    const before = generateBoth(contract);
    const after = generateBoth(changed);
    for (const [side, text] of Object.entries(after)) {
      assert.ok(text.includes('Wiping…') && !text.includes('Erasing…'), `${side}: the stage`);
      assert.ok(text.includes('new_command'), `${side}: the command`);
      assert.ok(text.includes('board-list-changed'), `${side}: the event`);
      assert.ok(!before[side].includes('new_command'), `${side}: the command before`);
    }
    assert.ok(after.hpp.includes('the image holds nothing') && !after.hpp.includes('empty firmware image'));
    assert.ok(after.ts.includes('"the image holds nothing"') && after.ts.includes('Nothing to write.'));
    assert.match(after.hpp, /kStateEvents\{\{[^}]*device-status[^}]*board-list-changed/);
  });

  it('are refused for a table that contradicts itself', () => {
    const cases = [
      ['an unknown kind', (t) => (t.hints.update[0].kind = 'no-such-kind')],
      ['a reference to no text', (t) => (t.hints.update[0].starts = ['@no_such_text'])],
      ['a command listed twice', (t) => t.bridge.commands.push({ name: 'list_devices' })],
    ];
    for (const [what, spoil] of cases) {
      const table = structuredClone(contract);
      spoil(table);
      assert.throws(() => generateBoth(table), undefined, what);
    }
  });
});
