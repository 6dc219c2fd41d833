// Writes ui/src/generated/contract.ts from config/contract.json: the update stages, the rules that
// recognise the native side's error texts (with their kinds and hints) and the bridge's names.
// The native side's constants come from the same table (cmake/contract.cmake).
//
//   node scripts/contract.mjs [CONTRACT_JSON [OUTPUT_TS]]
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const defaultInput = resolve(here, '../../config/contract.json');
const defaultOutput = resolve(here, '../src/generated/contract.ts');

class ContractError extends Error {}

// The fixed start of a text: everything before its first {placeholder}.
function head(template) {
  const brace = template.indexOf('{');
  return brace === -1 ? template : template.slice(0, brace);
}

// A rule's piece: literal text in which "@id" stands for the fixed start of texts[id].
function resolvePiece(piece, texts, where) {
  return piece.replace(/@([a-z0-9_]+)/g, (_, id) => {
    if (!(id in texts)) throw new ContractError(`${where}: no text "${id}"`);
    return head(texts[id]);
  });
}

function resolveRule(rule, contract, where) {
  const pieces = (list, key) => (list ?? []).map((p, i) => resolvePiece(p, contract.texts, `${where}.${key}[${i}]`));
  if (!(rule.kind in contract.kinds)) throw new ContractError(`${where}: unknown kind "${rule.kind}"`);
  if (typeof rule.hint !== 'string' || rule.hint === '') throw new ContractError(`${where}: no hint`);
  const resolved = {
    kind: rule.kind,
    hint: rule.hint,
    untouched: rule.untouched === true,
    starts: pieces(rule.starts, 'starts'),
    exact: pieces(rule.exact, 'exact'),
    contains: pieces(rule.contains, 'contains'),
    pattern: rule.pattern ?? null,
    flags: rule.flags ?? '',
    permission: rule.permission === true,
  };
  if (resolved.pattern !== null) new RegExp(resolved.pattern, resolved.flags);  // throws when invalid
  const tests = resolved.starts.length + resolved.exact.length + resolved.contains.length;
  if (tests === 0 && resolved.pattern === null) throw new ContractError(`${where}: matches every text`);
  return resolved;
}

function ruleSource(rule) {
  const pattern = rule.pattern === null ? 'null' : `new RegExp(${JSON.stringify(rule.pattern)}, ${JSON.stringify(rule.flags)})`;
  return [
    '  {',
    `    kind: ${JSON.stringify(rule.kind)},`,
    `    hint: ${JSON.stringify(rule.hint)},`,
    `    untouched: ${rule.untouched},`,
    `    starts: ${JSON.stringify(rule.starts)},`,
    `    exact: ${JSON.stringify(rule.exact)},`,
    `    contains: ${JSON.stringify(rule.contains)},`,
    `    pattern: ${pattern},`,
    `    permission: ${rule.permission},`,
    '  },',
  ].join('\n');
}

function rulesSource(name, rules, contract) {
  const resolved = rules.map((rule, i) => resolveRule(rule, contract, `hints.${name}[${i}]`));
  return resolved.map(ruleSource).join('\n');
}

function constList(values) {
  return `[\n${values.map((v) => `  ${JSON.stringify(v)},`).join('\n')}\n] as const`;
}

function unique(values, what) {
  const seen = new Set();
  for (const v of values) {
    if (seen.has(v)) throw new ContractError(`${what} "${v}" is listed twice`);
    seen.add(v);
  }
  return values;
}

// The TypeScript module for a parsed contract.
export function contractModule(contract) {
  const stages = contract.stages;
  unique(stages.map((s) => s.id), 'stage');
  const nativeStages = stages.filter((s) => s.from === 'native').map((s) => s.text);
  const stageText = (id) => {
    const stage = stages.find((s) => s.id === id);
    if (!stage) throw new ContractError(`stages: no stage "${id}"`);
    return stage.text;
  };
  const bridge = contract.bridge;
  const commands = unique(bridge.commands.map((c) => c.name), 'command');
  const events = unique(bridge.events.map((e) => e.name), 'event');
  const facilityCalls = Object.entries(bridge.facilities).flatMap(([facility, operations]) =>
    Object.entries(operations)
      .filter(([, use]) => use === 'page')
      .map(([operation]) => `${facility}.${operation}`),
  );
  for (const usb of contract.usb_errors) {
    if (!(usb.kind in contract.kinds)) throw new ContractError(`usb_errors.${usb.name}: unknown kind "${usb.kind}"`);
  }

  return `// Generated from config/contract.json by ui/scripts/contract.mjs (run by npm run build, test,
// typecheck and dev). Do not edit: change the table.

export const ERROR_KINDS = ${constList(Object.keys(contract.kinds))};
export type ErrorKind = (typeof ERROR_KINDS)[number];

// The stages a firmware update reports, in order, exactly as the native side sends them.
export const UPDATE_STAGES = ${constList(nativeStages)};
// The stages before the board is touched, which the front ends show themselves.
export const DOWNLOAD_STAGE = ${JSON.stringify(stageText('downloading'))};
export const READ_STAGE = ${JSON.stringify(stageText('reading_file'))};

// How one error text is recognised: every test given must hold. \`starts\`: it starts with one of
// these; \`exact\`: it is one of these; \`contains\`: it holds each of these; \`pattern\`: it matches;
// \`permission\`: it names a refused access (PERMISSION_MARKERS). \`untouched\`: the text can only
// come from a step before the reboot request, so the board was not touched.
export interface ErrorRule {
  readonly kind: ErrorKind;
  readonly hint: string;
  readonly untouched: boolean;
  readonly starts: readonly string[];
  readonly exact: readonly string[];
  readonly contains: readonly string[];
  readonly pattern: RegExp | null;
  readonly permission: boolean;
}

// First match wins.
export const UPDATE_RULES: readonly ErrorRule[] = [
${rulesSource('update', contract.hints.update, contract)}
];

export const DEVICE_RULES: readonly ErrorRule[] = [
${rulesSource('device', contract.hints.device, contract)}
];

export const APP_UPDATE_RULES: readonly ErrorRule[] = [
${rulesSource('app_update', contract.hints.app_update, contract)}
];

// Words of a refused open, in any letter case: the system's, libusb's name and text, and the
// update path's own sentences about permission.
export const PERMISSION_MARKERS = ${constList(contract.permission_markers)};

// What crosses the bridge for the page: the commands and events of ui/src/ipc.ts, and the facility
// calls it makes as "facility.operation".
export const PAGE_COMMANDS = ${constList(commands)};
export const EVENTS = ${constList(events)};
export const PAGE_FACILITY_CALLS = ${constList(facilityCalls)};
`;
}

export function generate(input = defaultInput, output = defaultOutput) {
  const contract = JSON.parse(readFileSync(input, 'utf8'));
  const source = contractModule(contract);
  mkdirSync(dirname(output), { recursive: true });
  // Unchanged output is not written again, so that watchers do not rebuild for nothing.
  let current = null;
  try {
    current = readFileSync(output, 'utf8');
  } catch {
    // not there yet
  }
  if (current !== source) writeFileSync(output, source);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    generate(process.argv[2] ?? defaultInput, process.argv[3] ?? defaultOutput);
  } catch (error) {
    console.error(`contract: ${error instanceof ContractError ? error.message : error}`);
    process.exit(1);
  }
}
