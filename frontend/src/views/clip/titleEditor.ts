// The title editor of a clip card.

import { api, errorText, type ClipRead } from "../../api";
import { h, setText } from "../../dom";

export function createTitleEditor(clip: () => ClipRead, onSaved: (clip: ClipRead) => void): HTMLDetailsElement {
  const input = h("input", { type: "text", maxlength: "200", class: "title-input", "data-testid": "title-input", "aria-label": "Title" });
  const message = h("p", { class: "edit-message", "aria-live": "polite" });
  const form = h(
    "form",
    { class: "title-form", novalidate: true },
    input,
    h("button", { type: "submit", class: "button primary small" }, "Save title"),
    message,
  );
  const el = h("details", { class: "trim" }, h("summary", null, "Edit title"), form);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (input.value.trim() === "") {
      setText(message, "Give the clip a title.");
      return;
    }
    try {
      onSaved(await api.renameClip(clip().id, input.value));
      setText(message, "Saved.");
      el.open = false;
    } catch (err) {
      setText(message, `Not saved: ${errorText(err)}`);
    }
  });
  el.addEventListener("toggle", () => {
    if (el.open) input.value = clip().title;
  });
  return el;
}
