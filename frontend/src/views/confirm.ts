// A question before a step that cannot be taken back, in the page's own dialog rather than the
// browser's: it reads the same in light and dark, and the safe answer has the focus.

import { h } from "../dom";

export interface Question {
  title: string;
  text: string;
  confirm: string;
  keep: string;
  testid?: string;
}

/** Resolves true when the user confirms; Escape, the keep button or a click outside say no. */
export function confirmStep(q: Question): Promise<boolean> {
  const keep = h("button", { type: "button", class: "button ghost" }, q.keep);
  const confirm = h("button", { type: "button", class: "button danger", "data-testid": q.testid ? `confirm-${q.testid}` : undefined }, q.confirm);
  const titleId = `dialog-title-${Math.random().toString(36).slice(2)}`;
  const dialog = h(
    "dialog",
    { class: "dialog", "aria-labelledby": titleId, "data-testid": q.testid ? `dialog-${q.testid}` : undefined },
    h("h2", { id: titleId, class: "dialog-title" }, q.title),
    h("p", { class: "dialog-text" }, q.text),
    h("div", { class: "dialog-actions" }, keep, confirm),
  );
  document.body.appendChild(dialog);
  return new Promise((resolve) => {
    let answer = false;
    keep.addEventListener("click", () => dialog.close());
    confirm.addEventListener("click", () => {
      answer = true;
      dialog.close();
    });
    dialog.addEventListener("click", (e) => {
      if (e.target === dialog) dialog.close();
    });
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(answer);
    });
    dialog.showModal();
    keep.focus();
  });
}
