// Application shell: header, routing by the address's hash (so the back end's index page serves
// every route), and the switch to the "shut down" screen.

import "./styles.css";
import { connection } from "./connection";
import { h } from "./dom";
import type { View } from "./view";
import { jobListView } from "./views/jobList";
import { jobView } from "./views/jobPage";
import { shutdownButton, stoppedScreen } from "./views/shutdown";

const root = document.getElementById("app")!;
const main = h("main", { id: "main", class: "main", tabindex: -1 });
const header = h(
  "header",
  { class: "app-header" },
  h(
    "div",
    { class: "header-inner" },
    h(
      "a",
      { href: "#/", class: "brand", "aria-label": "Tarnwick, all videos" },
      h("span", { class: "brand-mark", "aria-hidden": "true" }),
      h("span", { class: "brand-name" }, "Tarnwick"),
    ),
    h("span", { class: "brand-tagline muted" }, "Highlights from long videos"),
  ),
);
// At the foot of the page: a keyboard user tabbing in from the logo meets the page first.
const footer = h(
  "footer",
  { class: "app-footer" },
  h("div", { class: "footer-inner" }, h("span", { class: "muted" }, "Tarnwick runs on this computer; your videos stay here."), shutdownButton()),
);
const skipLink = h("a", { href: "#/", class: "skip-link" }, "Skip to content");
// Not a hash link: the hash is the route.
skipLink.addEventListener("click", (e) => {
  e.preventDefault();
  (current?.focus ?? main).focus();
});
root.replaceChildren(skipLink, header, connection.banner, main, footer);

let current: View | null = null;

function route(): View {
  const path = location.hash.replace(/^#/, "") || "/";
  const job = /^\/jobs\/([^/?#]+)\/?$/.exec(path);
  if (job) return jobView(decodeURIComponent(job[1]));
  return jobListView();
}

function show(): void {
  if (connection.stopped) return;
  const focusWasInMain = current !== null;
  current?.dispose();
  current = route();
  document.title = current.title;
  main.replaceChildren(current.el);
  window.scrollTo(0, 0);
  // After a navigation, start keyboard and screen-reader users at the new page's heading.
  if (focusWasInMain) current.focus?.focus({ preventScroll: true });
}

window.addEventListener("hashchange", show);

connection.onStop(() => {
  current?.dispose();
  current = null;
  header.classList.add("stopped-header");
  footer.hidden = true;
  const screen = stoppedScreen();
  main.replaceChildren(screen);
  document.title = "Tarnwick has shut down";
  screen.querySelector<HTMLElement>("h1")?.focus();
});

// Files dropped outside the drop zone would otherwise replace the page with the video.
window.addEventListener("dragover", (e) => e.preventDefault());
window.addEventListener("drop", (e) => e.preventDefault());

show();
