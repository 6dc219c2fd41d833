// The updates made since the app started, one line each, to copy.
import { copyText, flash, h, replaceChildren } from '../../dom';
import type { FirmwareController } from '../../model/firmware';
import { updateLogText } from '../../model/updateLog';

export function updateRecord(firmware: FirmwareController): HTMLElement {
  const list = h('ol', { className: 'update-log' });
  const feedback = h('span', { className: 'feedback', 'aria-live': 'polite' });
  const copy = h('button', { type: 'button', onclick: () => void copyRecords() }, 'Copy');
  const section = h(
    'section',
    { className: 'update-log-section', hidden: true, 'aria-labelledby': 'fw-log-title' },
    h('div', { className: 'screen-head' }, h('h2', { id: 'fw-log-title' }, 'Updates since the app started'), h('div', { className: 'actions' }, copy, feedback)),
    list,
  );

  firmware.records.subscribe((records) => {
    section.hidden = records.list.length === 0;
    replaceChildren(list, ...updateLogText(records.list).split('\n').filter(Boolean).map((line) => h('li', { className: 'mono' }, line)));
  });

  async function copyRecords(): Promise<void> {
    const ok = await copyText(updateLogText(firmware.records.get().list));
    flash(feedback, ok ? 'Copied' : 'Copy failed');
  }

  return section;
}
