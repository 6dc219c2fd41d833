export interface Screen {
  id: string;
  title: string;
  element: HTMLElement;
  // Called when the screen becomes visible (sizes are known from then on) and when it is left.
  shown?(): void;
  hidden?(): void;
  // Loads what the screen needs before it is first shown (its code kept out of the start).
  preload?(): void;
  // The firmware screen: preselects the board at this USB location.
  chooseTarget?(location: string): void;
}
