/** One page of the application: its element, what to focus when shown, and how to tear it down. */
export interface View {
  el: HTMLElement;
  title: string;
  focus?: HTMLElement;
  dispose(): void;
}
