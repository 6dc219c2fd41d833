// The question before an update: which board, which firmware, what happens and what not to do.
import { confirmDialog, h } from '../../dom';

export interface UpdateFacts {
  board: string;
  // The file's name, or the host the download comes from.
  from: string;
  fromFile: boolean;
  size: string;
}

export function confirmUpdate(facts: UpdateFacts): Promise<boolean> {
  return confirmDialog({
    title: 'Update the board\u2019s firmware?',
    confirmLabel: 'Update firmware',
    danger: true,
    body: [
      h(
        'dl',
        { className: 'confirm-facts' },
        h('dt', {}, 'Board'),
        h('dd', {}, facts.board),
        h('dt', {}, facts.fromFile ? 'File' : 'Download from'),
        h('dd', { className: 'file-name' }, facts.from),
        h('dt', {}, 'Size'),
        h('dd', {}, facts.size),
      ),
      h('p', {}, facts.fromFile ? 'The file is checked first.' : 'The firmware file is downloaded and checked first.', ' If that fails, the board is not touched.'),
      h('p', {}, 'Then the board restarts into its update mode, its flash memory is erased and the new firmware is written. Its USB connection drops meanwhile and comes back when the board restarts.'),
      h('p', {}, h('b', {}, 'Do not unplug the board or close the application until the update has finished.'), ' An interrupted update can leave the board unable to start until it is updated again.'),
    ],
  });
}
