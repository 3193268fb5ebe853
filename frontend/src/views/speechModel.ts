// The speech model: which Whisper size the next uploads are heard with (with its download size,
// remembered in the browser with the other choices), and what a job was heard with.

import { API_BASE, type JobRead } from "../api";
import { h, setText } from "../dom";

const STORAGE_KEY = "tarnwick.whisperModel";

interface SpeechModel {
  name: string;
  repo: string;
  download_mb: number;
  on_disk: boolean;
}

interface SpeechModels {
  default: string;
  speech_engine: string;
  downloads: boolean;
  models: SpeechModel[];
}

/** What a job says about its transcription; null members until it is transcribed. */
export type HeardWith = Pick<JobRead, "speech_engine" | "speech_model" | "speech_notice">;

function saved(): string {
  try {
    return localStorage.getItem(STORAGE_KEY) ?? "";
  } catch {
    return "";
  }
}

/** The upload field for the chosen size; none when the server's setting is kept. */
export function speechModelFields(): Record<string, string> {
  const name = saved();
  return name ? { whisper_model: name } : {};
}

function sizeText(mb: number): string {
  return mb >= 1000 ? `${(mb / 1000).toFixed(1)} GB` : `${mb} MB`;
}

/** A select of the sizes, filled from the server; hidden when the server does not use Whisper. */
export function speechModelChoice(): HTMLElement {
  const select = h("select", {
    "data-testid": "option-whisper_model",
    onchange: (e: Event) => {
      const value = (e.target as HTMLSelectElement).value;
      try {
        if (value) localStorage.setItem(STORAGE_KEY, value);
        else localStorage.removeItem(STORAGE_KEY);
      } catch {
        // Private windows may refuse storage; the choice then lasts for this page only.
      }
    },
  });
  const note = h("span", { class: "muted" });
  const label = h("label", { class: "option", hidden: true }, h("span", null, "Speech model"), select, note);
  void fetch(`${API_BASE}/api/speech_models`)
    .then((r) => (r.ok ? (r.json() as Promise<SpeechModels>) : null))
    .then((list) => {
      if (!list || list.speech_engine === "pocketsphinx") return;
      const describe = (m: SpeechModel) =>
        `${m.name} (${m.on_disk ? "on this computer" : list.downloads ? `${sizeText(m.download_mb)} download` : "not on this computer"})`;
      const usual = list.models.find((m) => m.name === list.default);
      select.replaceChildren(
        h("option", { value: "" }, usual ? `Usual: ${describe(usual)}` : `Usual (${list.default})`),
        ...list.models.map((m) => h("option", { value: m.name }, describe(m))),
      );
      const chosen = saved();
      select.value = list.models.some((m) => m.name === chosen) ? chosen : "";
      setText(note, list.downloads ? "Downloaded once, on first use." : "Downloads are switched off.");
      label.hidden = false;
    })
    .catch(() => undefined);
  return label;
}

/** "Heard with Whisper small", "Heard with pocketsphinx: <why>", or "" before transcription. */
export function heardWithText(job: HeardWith): string {
  if (!job.speech_engine) return "";
  const engine = job.speech_engine === "whisper" ? `Whisper ${job.speech_model ?? ""}`.trim() : "pocketsphinx";
  return job.speech_notice ? `Heard with ${engine}. ${job.speech_notice}` : `Heard with ${engine}`;
}
