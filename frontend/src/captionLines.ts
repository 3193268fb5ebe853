// Caption words as lines of text, and back: the editor shows a clip's words as short lines the
// user edits as plain text; saving turns each line's text into timed words again. Words whose
// text is unchanged keep their times; new, merged or split words share the time of the words
// they replace (or borrow half of a neighbour's when they are only inserted).

import type { CaptionWord } from "./api";

export interface CaptionLine {
  words: CaptionWord[];
}

/** A new line after a pause, after a sentence, or after this many words. */
const LINE_WORDS = 7;
const LINE_PAUSE = 0.7;

export function wordsToLines(words: CaptionWord[]): CaptionLine[] {
  const lines: CaptionLine[] = [];
  let current: CaptionWord[] = [];
  words.forEach((w, i) => {
    const prev = words[i - 1];
    if (current.length && (current.length >= LINE_WORDS || w.start - prev.end > LINE_PAUSE || /[.?!…]$/.test(prev.text.trim()))) {
      lines.push({ words: current });
      current = [];
    }
    current.push(w);
  });
  if (current.length) lines.push({ words: current });
  return lines;
}

export function lineText(line: CaptionLine): string {
  return line.words.map((w) => w.text.trim()).join(" ");
}

function tokens(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

/** Index pairs of a longest common subsequence of `a` and `b`. */
function commonPairs(a: string[], b: string[]): [number, number][] {
  const n = a.length;
  const m = b.length;
  const table = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) table[i][j] = a[i] === b[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
  const pairs: [number, number][] = [];
  for (let i = 0, j = 0; i < n && j < m; ) {
    if (a[i] === b[j]) {
      pairs.push([i, j]);
      i++;
      j++;
    } else if (table[i + 1][j] >= table[i][j + 1]) i++;
    else j++;
  }
  return pairs;
}

const round = (t: number) => Math.round(t * 1000) / 1000;

/** Gives `texts` consecutive times across [from, to], each by its length. */
function spread(texts: string[], from: number, to: number): CaptionWord[] {
  const weights = texts.map((t) => Math.max(1, t.length));
  const total = weights.reduce((a, b) => a + b, 0);
  const out: CaptionWord[] = [];
  let at = from;
  texts.forEach((text, k) => {
    const end = k === texts.length - 1 ? to : at + ((to - from) * weights[k]) / total;
    out.push({ start: round(at), end: round(end), text });
    at = end;
  });
  return out;
}

/** The timed words for a line whose text is now `text`. */
export function lineToWords(line: CaptionLine, text: string): CaptionWord[] {
  const old = line.words.map((w) => ({ ...w }));
  const before = old.map((w) => w.text.trim());
  const after = tokens(text);
  const pairs = commonPairs(before, after);
  // Sentinels at both ends make every run of new words sit between two anchors.
  const anchors: [number, number][] = [[-1, -1], ...pairs, [old.length, after.length]];
  const out: CaptionWord[] = [];
  for (let k = 0; k + 1 < anchors.length; k++) {
    const [i0, j0] = anchors[k];
    const [i1, j1] = anchors[k + 1];
    const fresh = after.slice(j0 + 1, j1);
    if (fresh.length) {
      let from: number;
      let to: number;
      if (i1 - i0 > 1) {
        // Replacing old words: their time, from the first one's start to the last one's end.
        from = old[i0 + 1].start;
        to = old[i1 - 1].end;
      } else {
        // Only inserted: the pause between the neighbours, widened with half of a neighbour
        // when the pause is too short for the new words.
        const prev = i0 >= 0 ? old[i0] : null;
        const next = i1 < old.length ? old[i1] : null;
        from = prev ? prev.end : next!.start;
        to = next ? next.start : prev!.end;
        if (to - from < 0.1 * fresh.length) {
          if (prev) {
            const mid = (prev.start + prev.end) / 2;
            prev.end = round(mid);
            from = mid;
          } else if (next) {
            const mid = (next.start + next.end) / 2;
            next.start = round(mid);
            to = mid;
          }
        }
      }
      out.push(...spread(fresh, from, to));
    }
    if (k + 1 < anchors.length - 1) out.push(old[i1]);
  }
  return out.sort((a, b) => a.start - b.start);
}
