// The control that stops the back end, behind a confirmation: stopping interrupts whatever the
// worker is doing, which the next start takes up again from its last finished step.

import { api, errorText, isJobActive } from "../api";
import { connection } from "../connection";
import { h, setText } from "../dom";

export function shutdownButton(): HTMLElement {
  const warning = h("p", { class: "dialog-text" });
  const error = h("p", { class: "error-text", role: "alert", hidden: true });
  const confirm = h("button", { type: "button", class: "button danger", "data-testid": "confirm-shutdown" }, "Shut down");
  const cancel = h("button", { type: "button", class: "button ghost", value: "cancel" }, "Keep running");
  const dialog = h(
    "dialog",
    { class: "dialog", "aria-labelledby": "shutdown-title" },
    h("h2", { id: "shutdown-title", class: "dialog-title" }, "Shut down Tarnwick?"),
    warning,
    error,
    h("div", { class: "dialog-actions" }, cancel, confirm),
  );
  const button = h(
    "button",
    { type: "button", class: "button ghost small", "data-testid": "shutdown" },
    powerIcon(),
    h("span", null, "Shut down"),
  );

  button.addEventListener("click", async () => {
    error.hidden = true;
    setText(warning, "The page stops working until Tarnwick is started again.");
    dialog.showModal();
    cancel.focus();
    // Say plainly what would be lost, when something is.
    try {
      const active = (await api.listJobs()).filter(isJobActive).length;
      if (active > 0)
        setText(
          warning,
          `${active === 1 ? "A video is" : `${active} videos are`} still being processed. Shutting down stops ${active === 1 ? "it" : "them"} for now; ${active === 1 ? "it carries" : "they carry"} on from the last finished step the next time Tarnwick starts.`,
        );
    } catch {
      /* the plain warning stands */
    }
  });
  cancel.addEventListener("click", () => dialog.close());
  confirm.addEventListener("click", async () => {
    confirm.disabled = true;
    try {
      await api.shutdown();
      dialog.close();
      connection.stop();
    } catch (err) {
      error.hidden = false;
      setText(error, errorText(err));
    } finally {
      confirm.disabled = false;
    }
  });
  return h("div", null, button, dialog);
}

/** Shown in place of the application once the back end has stopped. */
export function stoppedScreen(): HTMLElement {
  return h(
    "div",
    { class: "stopped", role: "status", "data-testid": "stopped" },
    h("div", { class: "stopped-icon", "aria-hidden": "true" }, powerIcon(40)),
    h("h1", { class: "page-title", tabindex: -1 }, "Tarnwick has shut down"),
    h("p", { class: "muted" }, "Your videos and clips are kept. Start Tarnwick again to carry on, then reload this page."),
  );
}

function powerIcon(size = 18): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "2");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0");
  svg.appendChild(path);
  return svg;
}
