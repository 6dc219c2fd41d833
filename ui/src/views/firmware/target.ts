// The board the update is for: the boards listed, the last update's board while it restarts,
// and a newly connected board chosen by itself.
import { h, replaceChildren } from '../../dom';
import type { DeviceController, DeviceState } from '../../model/device';
import type { FirmwareController } from '../../model/firmware';
import { targetOptions, type TargetOption } from '../../model/updateTarget';

export interface TargetChoice {
  element: HTMLElement;
  select: HTMLSelectElement;
  // Lists the choices again from the device controller's state.
  render(): void;
  // The board chosen, as the confirmation names it; null when the native side chooses.
  chosen(): TargetOption | null;
  // Chooses the board at a location when it is a choice.
  choose(location: string): void;
}

export function targetChoice(firmware: FirmwareController, device: DeviceController | null): TargetChoice {
  const select = h('select', { id: 'fw-target' });
  const element = h(
    'div',
    { className: 'field' },
    h('label', { for: 'fw-target' }, 'Board'),
    select,
    h('span', { className: 'field-help' }, 'Only this board is updated; other boards are not touched.'),
  );
  let lastConnected = '';

  const choices = (state: DeviceState) => targetOptions(state, firmware.names, firmware.absentTarget());

  function render(state: DeviceState): void {
    const options = choices(state);
    const previous = select.value;
    const connected = state.connection === 'connected' ? (state.board?.location ?? '') : '';
    replaceChildren(
      select,
      ...(options.length === 0 ? [h('option', { value: '' }, 'The board that is attached')] : []),
      ...options.map((c) => h('option', { value: c.value }, c.label)),
    );
    // A newly connected board becomes the target; else the choice made stays while it is there.
    const keep =
      connected !== '' && connected !== lastConnected
        ? connected
        : options.some((c) => c.value === previous)
          ? previous
          : connected || (options[0]?.value ?? '');
    lastConnected = connected;
    select.value = keep;
  }

  // One memory of the boards seen: the board list's, which the update's result adds to.
  if (device) firmware.names = device.names;
  device?.state.subscribe(render);

  return {
    element,
    select,
    render() {
      if (device) render(device.state.get());
    },
    chosen() {
      if (!device) return null;
      return choices(device.state.get()).find((c) => c.value === select.value) ?? null;
    },
    choose(location) {
      if (Array.from(select.options).some((o) => o.value === location)) select.value = location;
    },
  };
}
