// The choices sent with each upload: framing, number and length of clips, caption style and
// censoring. Remembered in localStorage between visits; an empty number means "the server's
// setting".

import { API_BASE, type CaptionStyle, type CropMode } from "../api";
import { h, setText } from "../dom";
import { speechModelChoice } from "./speechModel";

const STORAGE_KEY = "tarnwick.uploadOptions";

/** The choices limiting the clips; typed as text, where empty means the server's setting. */
const LIMIT_KEYS = ["max_clips", "min_seconds", "max_seconds"] as const;
type LimitKey = (typeof LIMIT_KEYS)[number];

export type UploadOptions = Record<LimitKey, string> & { crop_mode: CropMode; caption_style: CaptionStyle; censor: boolean };

const DEFAULTS: UploadOptions = {
  crop_mode: "blur_pad",
  max_clips: "",
  min_seconds: "",
  max_seconds: "",
  caption_style: "karaoke",
  censor: true,
};

export const CROP_MODES: { value: CropMode; label: string }[] = [
  { value: "blur_pad", label: "Whole picture" },
  { value: "center_crop", label: "Centre crop" },
  { value: "face_follow", label: "Follow the face" },
];

export const CAPTION_STYLES: { value: CaptionStyle; label: string }[] = [
  { value: "karaoke", label: "Karaoke (words light up)" },
  { value: "active_word", label: "Spoken word in colour" },
  { value: "pop", label: "Pop (a few big words)" },
];

function load(): UploadOptions {
  try {
    const saved = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "null") as Partial<UploadOptions> | null;
    return { ...DEFAULTS, ...(saved ?? {}) };
  } catch {
    return { ...DEFAULTS };
  }
}

let options: UploadOptions = load();
/** What is wrong with the choices as typed; empty when they can be sent. */
let problemText = "";
export function choicesProblem(): string {
  return problemText;
}

/** The form fields for the next upload: only the numbers the user filled in. */
export function uploadFields(): Record<string, string> {
  const fields: Record<string, string> = {
    crop_mode: options.crop_mode,
    caption_style: options.caption_style,
    censor: options.censor ? "true" : "false",
  };
  for (const key of LIMIT_KEYS)
    if (options[key].trim() !== "") fields[key] = options[key].trim();
  return fields;
}

/** A small picture of a framing: the portrait window over a landscape frame. */
export function framingPicture(mode: CropMode): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 36 64");
  svg.setAttribute("width", "36");
  svg.setAttribute("height", "64");
  svg.setAttribute("aria-hidden", "true");
  const rect = (x: number, y: number, w: number, hgt: number, cls: string) => {
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", String(x));
    r.setAttribute("y", String(y));
    r.setAttribute("width", String(w));
    r.setAttribute("height", String(hgt));
    r.setAttribute("class", cls);
    svg.appendChild(r);
  };
  const head = (cx: number, cy: number, r: number) => {
    const c = document.createElementNS(ns, "circle");
    c.setAttribute("cx", String(cx));
    c.setAttribute("cy", String(cy));
    c.setAttribute("r", String(r));
    c.setAttribute("class", "pic-face");
    svg.appendChild(c);
  };
  rect(0.5, 0.5, 35, 63, "pic-frame");
  if (mode === "blur_pad") {
    rect(1, 1, 34, 62, "pic-blur");
    rect(1, 22, 34, 20, "pic-picture");
    head(24, 30, 3);
  } else if (mode === "center_crop") {
    rect(1, 1, 34, 62, "pic-picture");
    head(18, 24, 7);
  } else {
    rect(1, 1, 34, 62, "pic-picture");
    head(18, 24, 7);
    const arrow = document.createElementNS(ns, "path");
    arrow.setAttribute("d", "M6 48h24m-4-4 4 4-4 4M10 44l-4 4 4 4");
    arrow.setAttribute("class", "pic-arrow");
    svg.appendChild(arrow);
  }
  return svg;
}

export function optionsPanel(): HTMLElement {
  const problems = h("p", { class: "error-text option-problem", role: "alert", "data-testid": "options-problem", hidden: true });
  const inputs = limitInputs(() => validate(inputs, problems));
  // What "auto" means on this server: its highlight settings, asked once.
  const autoText = h("p", { class: "muted option-auto", "data-testid": "option-auto" }, "Empty fields: Tarnwick decides (auto).");
  void fetch(`${API_BASE}/api/choices/defaults`)
    .then((r) => (r.ok ? r.json() : null))
    .then((d: Record<LimitKey, number> | null) => {
      if (!d) return;
      setText(autoText, `Empty fields mean auto: up to ${d.max_clips} clips, each ${d.min_seconds}–${d.max_seconds} s long.`);
      for (const key of LIMIT_KEYS) inputs[key].placeholder = `auto (${d[key]})`;
    })
    .catch(() => undefined);
  problems.id = "options-problem";
  queueMicrotask(() => validate(inputs, problems));

  return h(
    "section",
    { class: "card options-card", "aria-labelledby": "options-heading", "data-testid": "options" },
    h("h2", { id: "options-heading", class: "section-title" }, "Choices"),
    h("fieldset", { class: "option" }, h("legend", null, "Framing"), framingChoices()),
    h("label", { class: "option" }, h("span", null, "Number of clips (1–20)"), inputs.max_clips),
    h(
      "div",
      { class: "option" },
      h("span", null, "Clip length, seconds (5–180)"),
      h("span", { class: "option-range" }, inputs.min_seconds, "to", inputs.max_seconds),
    ),
    autoText,
    problems,
    h("label", { class: "option" }, h("span", null, "Caption style"), styleChoice()),
    h("label", { class: "option option-switch" }, censorSwitch(), h("span", null, "Mask swear words")),
    speechModelChoice(),
  );
}

function save(): void {
  localStorage.setItem(STORAGE_KEY, JSON.stringify(options));
}

function framingChoices(): HTMLElement {
  return h(
    "div",
    { class: "framing-choices", role: "radiogroup", "aria-label": "Framing" },
    CROP_MODES.map(({ value, label }) => {
      const input = h("input", {
        type: "radio",
        name: "crop_mode",
        value,
        checked: options.crop_mode === value,
        "data-testid": `crop-${value}`,
        onchange: () => {
          options.crop_mode = value;
          save();
        },
      });
      return h("label", { class: "framing-choice" }, input, framingPicture(value), h("span", null, label));
    }),
  );
}

/** The number of clips and the length range; `changed` runs after each keystroke is kept. */
function limitInputs(changed: () => void): Record<LimitKey, HTMLInputElement> {
  const numberInput = (key: LimitKey, min: number, max: number, step: string, label: string) =>
    h("input", {
      type: "number",
      min,
      max,
      step,
      placeholder: "auto",
      value: options[key],
      class: "option-number",
      inputmode: key === "max_clips" ? "numeric" : "decimal",
      "aria-label": label,
      "data-testid": `option-${key}`,
      oninput: (e: Event) => {
        options[key] = (e.target as HTMLInputElement).value;
        save();
        changed();
      },
    });
  return {
    max_clips: numberInput("max_clips", 1, 20, "1", "Number of clips"),
    min_seconds: numberInput("min_seconds", 5, 180, "any", "Shortest clip, seconds"),
    max_seconds: numberInput("max_seconds", 5, 180, "any", "Longest clip, seconds"),
  };
}

/** Checks the numbers as they are typed, so a refusal never waits for an upload. */
function validate(inputs: Record<LimitKey, HTMLInputElement>, problems: HTMLElement): void {
  const found: string[] = [];
  const bad = new Set<string>();
  const read = (key: LimitKey) => {
    const text = options[key].trim();
    return text === "" ? null : Number(text);
  };
  const clips = read("max_clips");
  if (clips !== null && (!Number.isInteger(clips) || clips < 1 || clips > 20)) {
    found.push("Number of clips: a whole number from 1 to 20.");
    bad.add("max_clips");
  }
  const lo = read("min_seconds");
  const hi = read("max_seconds");
  for (const [key, v, name] of [["min_seconds", lo, "Shortest"], ["max_seconds", hi, "Longest"]] as const)
    if (v !== null && (!Number.isFinite(v) || v < 5 || v > 180)) {
      found.push(`${name} clip: between 5 and 180 seconds.`);
      bad.add(key);
    }
  if (lo !== null && hi !== null && !bad.has("min_seconds") && !bad.has("max_seconds") && lo > hi) {
    found.push("The shortest clip cannot be longer than the longest.");
    bad.add("min_seconds");
    bad.add("max_seconds");
  }
  for (const [key, input] of Object.entries(inputs)) {
    input.setAttribute("aria-invalid", bad.has(key) ? "true" : "false");
    if (bad.has(key)) input.setAttribute("aria-describedby", "options-problem");
    else input.removeAttribute("aria-describedby");
  }
  problems.hidden = found.length === 0;
  problemText = found.join(" ");
  setText(problems, problemText);
}

function styleChoice(): HTMLSelectElement {
  const style = h(
    "select",
    {
      class: "select",
      "data-testid": "option-caption_style",
      onchange: (e: Event) => {
        options.caption_style = (e.target as HTMLSelectElement).value as CaptionStyle;
        save();
      },
    },
    CAPTION_STYLES.map(({ value, label }) => h("option", { value }, label)),
  );
  style.value = options.caption_style;
  return style;
}

function censorSwitch(): HTMLInputElement {
  return h("input", {
    type: "checkbox",
    role: "switch",
    checked: options.censor,
    "data-testid": "option-censor",
    onchange: (e: Event) => {
      options.censor = (e.target as HTMLInputElement).checked;
      save();
    },
  });
}
