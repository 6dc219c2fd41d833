import { PERMISSION_MARKERS } from '../generated/contract';

// A board this user may not open, and the exact command that lets them. Device files of USB
// boards belong to root unless a udev rule grants the logged-in user access; which command
// installs that rule depends on how this copy was installed (the core facility's bundle_type).

// The native side's texts for a refused open: the system's ("Permission denied", "Operation not
// permitted"), libusb's name and words for it, and the update path's own sentences about
// permission (config/contract.json's permission markers).
export function isPermissionProblem(text: string | null | undefined): boolean {
  if (typeof text !== 'string') return false;
  const lower = text.toLowerCase();
  return PERMISSION_MARKERS.some((marker) => lower.includes(marker.toLowerCase()));
}

export interface AccessFix {
  // What is wrong and where to run the command.
  lead: string;
  command: string;
  // What to do after the command.
  after: string;
}

const RULE = '70-veltra-connect.rules';
const REPLUG = 'Then unplug the board and plug it in again.';

// The fix for this installation: the package's own rule, the rule in the bundle's folder, or
// the source tree's script.
export function accessFix(bundleType: string | null | undefined): AccessFix {
  switch (bundleType) {
    case 'deb':
      return {
        lead: 'This user may not open the board. The package installed the rule that allows it; make udev apply it with:',
        command: 'sudo udevadm control --reload-rules && sudo udevadm trigger',
        after: REPLUG,
      };
    case 'portable':
      return {
        lead: 'This user may not open the board. Install the rule that allows it, from the application\u2019s folder:',
        command: `sudo install -m 644 ${RULE} /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger`,
        after: REPLUG,
      };
    default:
      return {
        lead: 'This user may not open the board. Install the rule that allows it, from the source folder:',
        command: 'scripts/install-udev-rule',
        after: REPLUG,
      };
  }
}

// The fix when any of these texts is a permission problem, else null.
export function accessFixFor(
  texts: readonly (string | null | undefined)[],
  bundleType: string | null | undefined,
): AccessFix | null {
  return texts.some(isPermissionProblem) ? accessFix(bundleType) : null;
}
