// Where the firmware comes from: a download (address, token) or a file on this computer (the
// native chooser, or a drop on the form), and the checks that go with it (encrypted image and
// its nonce, the SHA-256).
import { h, replaceChildren, setText } from '../../dom';
import { errorMessage, type ChosenFile, type VeltraClient } from '../../ipc';
import { pathFromUriList, type UpdateForm, type UpdateFormErrors } from '../../model/flash';
import { bytes } from '../../model/format';

interface Field {
  element: HTMLElement;
  input: HTMLInputElement;
  error: HTMLElement;
}

function field(id: string, label: string, input: HTMLInputElement, help: string): Field {
  const error = h('span', { className: 'field-error', id: `${id}-error` });
  input.id = id;
  input.setAttribute('aria-describedby', `${id}-help ${id}-error`);
  const element = h(
    'div',
    { className: 'field' },
    h('label', { for: id }, label),
    input,
    h('span', { className: 'field-help', id: `${id}-help` }, help),
    error,
  );
  return { element, input, error };
}

export interface SourceChoice {
  // The form's fields, in their order.
  elements: HTMLElement[];
  values(): UpdateForm;
  // The file chosen, while the source is a file.
  chosenFile(): ChosenFile | null;
  // Marks the fields with problems and puts the focus on the first; false when there was one.
  check(problems: UpdateFormErrors): boolean;
  // The token typed, once: the field is cleared (it is never put anywhere else).
  takeToken(): string | null;
  // Where the keyboard user continues when the form comes back.
  focus(): void;
  // Lets a file dropped on `target` become the source.
  acceptDrops(target: HTMLElement): void;
}

// `client` answers the native file chooser; `firmwareKey` says whether this build can decrypt
// encrypted images.
export function sourceChoice(client: VeltraClient | null, firmwareKey: Promise<boolean>): SourceChoice {
  const sourceUrl = h('input', { type: 'radio', name: 'fw-source', value: 'url', checked: true, id: 'fw-source-url' });
  const sourceFile = h('input', { type: 'radio', name: 'fw-source', value: 'file', id: 'fw-source-file' });
  const text = (type: string, className?: string) =>
    h('input', { type, className, autocomplete: 'off', spellcheck: 'false' });
  const url = h('input', { type: 'url', autocomplete: 'off', spellcheck: 'false', required: true });
  const encrypted = h('input', { type: 'checkbox', id: 'fw-encrypted' });
  const fields = {
    url: field('fw-url', 'Firmware URL', url, 'http:// or https:// address of the firmware file.'),
    nonce: field('fw-nonce', 'Nonce', text('text', 'mono'), '24 hexadecimal digits, published with the encrypted file.'),
    sha256: field('fw-sha256', 'SHA-256', text('text', 'mono'), 'Published with the firmware. It proves that the file is complete and the right one.'),
    token: field('fw-token', 'Access token (optional)', text('password'), 'Sent to the download server only. Not shown again and not stored.'),
  };
  const keyNote = h('p', { className: 'field-help', id: 'fw-encrypted-note' });
  const chooseButton = h('button', { type: 'button', onclick: () => void chooseFile() }, 'Choose file\u2026');
  const fileInfo = h('div', { className: 'file-info', 'aria-live': 'polite' });
  const fileError = h('span', { className: 'field-error', id: 'fw-file-error' });
  const fileBox = h(
    'div',
    { className: 'field drop-zone', hidden: true },
    h('span', { className: 'label' }, 'Firmware file'),
    h('div', { className: 'actions left' }, chooseButton, h('span', { className: 'muted' }, 'or drop the file here')),
    fileInfo,
    fileError,
  );
  const elements = [
    h(
      'fieldset',
      { className: 'source-choice' },
      h('legend', {}, 'Firmware from'),
      h('label', { for: 'fw-source-url' }, sourceUrl, ' a download'),
      h('label', { for: 'fw-source-file' }, sourceFile, ' a file on this computer'),
    ),
    fields.url.element,
    fileBox,
    h('div', { className: 'field checkbox' }, h('label', { for: 'fw-encrypted' }, encrypted, ' Encrypted image'), keyNote),
    fields.nonce.element,
    fields.sha256.element,
    fields.token.element,
  ];

  let chosen: ChosenFile | null = null;
  let keyAvailable = true;
  void firmwareKey.then((has) => {
    keyAvailable = has;
    showFields();
  });
  for (const input of [sourceUrl, sourceFile, encrypted]) input.addEventListener('change', showFields);
  showFields();

  function showFields(): void {
    const file = sourceFile.checked;
    fields.url.element.hidden = file;
    fields.token.element.hidden = file;
    fileBox.hidden = !file;
    encrypted.disabled = !keyAvailable;
    if (!keyAvailable) encrypted.checked = false;
    setText(
      keyNote,
      keyAvailable
        ? 'Only for an image published encrypted, with a nonce. The checksum is then that of the decrypted firmware.'
        : 'This copy of the application has no firmware key, so it cannot decrypt encrypted images. Use an unencrypted image.',
    );
    fields.nonce.element.hidden = !encrypted.checked;
  }

  // Shows the chosen file before anything is written.
  function showFile(file: ChosenFile | null, problem: string | null = null): void {
    chosen = file;
    setText(fileError, problem ?? '');
    if (file === null) {
      replaceChildren(fileInfo);
      return;
    }
    replaceChildren(
      fileInfo,
      h('div', { className: 'file-name', title: file.path, tabindex: '0' }, file.name),
      h('div', { className: 'muted' }, `${bytes(file.size)} (${file.size.toLocaleString('en')} bytes)`),
      h('div', { className: 'mono sha' }, `SHA-256 ${file.sha256}`),
    );
  }

  async function chooseFile(): Promise<void> {
    if (!client) return;
    try {
      const file = await client.facility('dialog.open_file', { title: 'Choose the firmware file' });
      if (file) showFile(file);
    } catch (error) {
      showFile(chosen, errorMessage(error));
    }
  }

  // A dropped file: its bytes give size and checksum, the drop's file URL gives the path the
  // update reads (it checks the checksum again, so a file changed since is refused).
  async function onDrop(target: HTMLElement, event: DragEvent): Promise<void> {
    target.classList.remove('dragging');
    const file = event.dataTransfer?.files[0];
    if (!file) return;
    event.preventDefault();
    sourceFile.checked = true;
    showFields();
    const path = pathFromUriList(event.dataTransfer?.getData('text/uri-list') ?? '');
    if (path === null) {
      showFile(null, 'The drop did not say where the file is. Choose it with \u201cChoose file\u2026\u201d instead.');
      return;
    }
    try {
      const digest = await crypto.subtle.digest('SHA-256', await file.arrayBuffer());
      const sha = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
      showFile({ path, name: file.name, size: file.size, sha256: sha });
    } catch (error) {
      showFile(null, `The file could not be read: ${errorMessage(error)}`);
    }
  }

  return {
    elements,
    values() {
      return {
        source: sourceFile.checked ? 'file' : 'url',
        url: url.value,
        fileSha256: chosen?.sha256 ?? null,
        encrypted: encrypted.checked,
        nonce: encrypted.checked ? fields.nonce.input.value : '',
        sha256: fields.sha256.input.value,
      };
    },
    chosenFile: () => (sourceFile.checked ? chosen : null),
    check(problems) {
      for (const key of ['url', 'nonce', 'sha256'] as const) {
        setText(fields[key].error, problems[key] ?? '');
        if (problems[key]) fields[key].input.setAttribute('aria-invalid', 'true');
        else fields[key].input.removeAttribute('aria-invalid');
      }
      setText(fileError, problems.file ?? '');
      const first = problems.url ? url
        : problems.file ? chooseButton
        : problems.nonce ? fields.nonce.input
        : problems.sha256 ? fields.sha256.input
        : null;
      first?.focus();
      return first === null;
    },
    takeToken() {
      const token = fields.token.input.value;
      fields.token.input.value = '';
      return token === '' ? null : token;
    },
    focus() {
      (sourceFile.checked ? chooseButton : url).focus();
    },
    acceptDrops(target) {
      target.addEventListener('dragover', (event) => {
        if (!sourceFile.checked && !event.dataTransfer?.types.includes('Files')) return;
        event.preventDefault();
        target.classList.add('dragging');
      });
      target.addEventListener('dragleave', () => target.classList.remove('dragging'));
      target.addEventListener('drop', (event) => void onDrop(target, event));
    },
  };
}
