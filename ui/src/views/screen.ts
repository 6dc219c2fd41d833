export interface Screen {
  id: string;
  title: string;
  element: HTMLElement;
  // Called when the screen becomes visible (sizes are known from then on) and when it is left.
  shown?(): void;
  hidden?(): void;
  // The firmware screen: preselects the board at this USB location.
  chooseTarget?(location: string): void;
}
