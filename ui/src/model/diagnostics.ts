// The USB diagnostic report, read into one block per device for the screen: the line that says
// where the device is (USB location and serial number), the technical lines, and the verdict in
// plain words. The text itself is kept whole for copying.

export interface ReportBlock {
  // "USB 1-2, serial SIM0002"; null when the block has no such line.
  where: string | null;
  lines: string[];
  // "running board, reachable"; null when the block has no verdict line.
  verdict: string | null;
  // The verdict says the device cannot be used as it is.
  problem: boolean;
}

const VERDICT = /^\s*verdict:\s*(.*)$/;
const TECHNICAL = /^(device |\s)/;
const PROBLEM = /\bcannot\b|\bnot a board\b/i;

// The report's blocks, in order; empty when the text is no report of devices (the list could not
// be read, or no device of the range is attached): the screen then shows the text as it is.
export function reportBlocks(text: string): ReportBlock[] {
  const blocks = text
    .split(/\n\s*\n/)
    .map((block) => block.split('\n').filter((line) => line.trim() !== ''))
    .filter((lines) => lines.length > 0);
  if (!blocks.every((lines) => lines.some((line) => line.startsWith('device ')))) return [];
  const read = blocks.map(toBlock);
  return read.some((b) => b.where !== null || b.verdict !== null) ? read : [];
}

function toBlock(lines: string[]): ReportBlock {
  const where = TECHNICAL.test(lines[0]!) ? null : lines[0]!;
  const rest = where === null ? lines : lines.slice(1);
  const verdictMatch = rest.length > 0 ? VERDICT.exec(rest[rest.length - 1]!) : null;
  const verdict = verdictMatch ? verdictMatch[1]! : null;
  return {
    where,
    lines: verdict === null ? rest : rest.slice(0, -1),
    verdict,
    problem: verdict !== null && PROBLEM.test(verdict),
  };
}
