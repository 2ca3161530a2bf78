'use strict';

function median(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest-rank quantile of an unsorted list.
function quantile(values, q) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
}

// Each figure's median over the runs that succeeded.
function medianFigures(runs) {
  const ok = runs.filter((r) => r.ok).map((r) => r.result);
  if (!ok.length) return null;
  const out = {};
  for (const key of Object.keys(ok[0])) {
    if (typeof ok[0][key] === 'number') out[key] = median(ok.map((r) => r[key]));
  }
  return out;
}

function fmt(x, digits = 2) {
  if (x == null || !Number.isFinite(x)) return '-';
  if (Math.abs(x) >= 1000) return Math.round(x).toLocaleString('en-US');
  return x.toFixed(digits);
}

// A plain text table with right-aligned columns after the first.
function table(header, rows) {
  const all = [header, ...rows].map((r) => r.map(String));
  const widths = header.map((_, i) => Math.max(...all.map((r) => r[i].length)));
  const cell = (c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]));
  const line = (r) => r.map(cell).join('  ');
  const rule = widths.map((w) => '-'.repeat(w)).join('  ');
  return [line(all[0]), rule, ...all.slice(1).map(line)].join('\n');
}

// A table row for something that failed: its label, the first line of the error, blanks.
function errorRow(label, prefix, error, columns) {
  const row = [label, `${prefix}: ${String(error).split('\n')[0].slice(0, 90)}`];
  while (row.length < columns) row.push('');
  return row;
}

module.exports = { median, quantile, medianFigures, fmt, table, errorRow };
