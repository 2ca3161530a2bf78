#!/usr/bin/env node
// Prints the include graph of one folder's C++ files: a file and its header are one node (its
// stem), an arrow runs from a node to each node of the folder that one of its files includes
// with #include "…". Floors count from the nodes that include none of the others; nodes on one
// cycle share a floor, so the longest chain (of includes through includes, each node once) is
// given too: with no cycle it is the number of floors. Two-way ties are pairs that include each
// other, cycles are every set of nodes that reach each other.
// Usage: node scripts/include-graph.js <folder> [--json]
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const SOURCE = /\.(c|cc|cpp|h|hh|hpp)$/;

// { nodes: [stem], arrows: Map<stem, Set<stem>> } of the folder's own includes.
function readGraph(folder) {
  const files = fs
    .readdirSync(folder)
    .filter((f) => SOURCE.test(f))
    .sort();
  const stemOf = (file) => file.replace(/\.[^.]+$/, '');
  const byName = new Map(files.map((f) => [f, stemOf(f)]));
  const nodes = [...new Set(files.map(stemOf))];
  const arrows = new Map(nodes.map((n) => [n, new Set()]));
  for (const file of files) {
    const text = fs.readFileSync(path.join(folder, file), 'utf8');
    for (const [, included] of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
      const target = byName.get(path.basename(included));
      if (target !== undefined && target !== stemOf(file)) arrows.get(stemOf(file)).add(target);
    }
  }
  return { nodes, arrows };
}

// Strongly connected components (Tarjan), each a sorted list of stems.
function components({ nodes, arrows }) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of arrows.get(v)) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const component = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      component.push(w);
    } while (w !== v);
    found.push(component.sort());
  };
  for (const v of nodes) if (!index.has(v)) visit(v);
  return found;
}

// The longest path that visits no node twice; a walk of every such path, which a folder's few
// dozen files allow.
function longestChain({ nodes, arrows }) {
  let best = [];
  const path = [];
  const onPath = new Set();
  const walk = (n) => {
    path.push(n);
    onPath.add(n);
    if (path.length > best.length) best = [...path];
    for (const m of [...arrows.get(n)].sort()) if (!onPath.has(m)) walk(m);
    onPath.delete(n);
    path.pop();
  };
  for (const n of nodes) walk(n);
  return best;
}

function analyse(folder) {
  const graph = readGraph(folder);
  const { nodes, arrows } = graph;
  const comps = components(graph);
  const compOf = new Map();
  comps.forEach((c, i) => c.forEach((n) => compOf.set(n, i)));
  // Tarjan emits a component after every component it reaches: floors in one pass.
  const compFloor = new Array(comps.length).fill(0);
  comps.forEach((c, i) => {
    for (const n of c) {
      for (const m of arrows.get(n)) {
        const j = compOf.get(m);
        if (j !== i) compFloor[i] = Math.max(compFloor[i], compFloor[j] + 1);
      }
    }
  });
  const floor = new Map(nodes.map((n) => [n, compFloor[compOf.get(n)]]));
  const ties = [];
  for (const a of nodes) {
    for (const b of arrows.get(a)) if (a < b && arrows.get(b).has(a)) ties.push([a, b]);
  }
  const cycles = comps.filter((c) => c.length > 1);
  let arrowCount = 0;
  for (const set of arrows.values()) arrowCount += set.size;
  const floors = nodes.length === 0 ? 0 : Math.max(...floor.values()) + 1;
  const chain = longestChain(graph);
  return { nodes, arrows, floor, floors, ties, cycles, arrowCount, chain };
}

function print(folder, a) {
  const n = a.nodes.length;
  const lines = [
    `${folder}: ${n} files, ${a.arrowCount} of ${(n * (n - 1)) / 2} possible arrows, ` +
      `${a.floors} floors, longest chain ${a.chain.length}, ${a.ties.length} two-way ties, ` +
      `${a.cycles.length} cycles`,
  ];
  for (let f = a.floors - 1; f >= 0; f--) {
    lines.push(`floor ${f}`);
    for (const node of a.nodes.filter((x) => a.floor.get(x) === f)) {
      const to = [...a.arrows.get(node)].sort();
      lines.push(`  ${node}${to.length ? ` -> ${to.join(', ')}` : ''}`);
    }
  }
  for (const [x, y] of a.ties) lines.push(`two-way: ${x} <-> ${y}`);
  for (const c of a.cycles) lines.push(`cycle: ${c.join(', ')}`);
  lines.push(`longest chain: ${a.chain.join(' -> ')}`);
  return lines.join('\n');
}

if (require.main === module) {
  const folder = process.argv[2];
  if (!folder) {
    console.error('usage: node scripts/include-graph.js <folder> [--json]');
    process.exit(2);
  }
  const a = analyse(folder);
  if (process.argv.includes('--json')) {
    const arrows = Object.fromEntries([...a.arrows].map(([k, v]) => [k, [...v].sort()]));
    const floor = Object.fromEntries(a.floor);
    const { floors, chain, ties, cycles } = a;
    console.log(JSON.stringify({ arrows, floor, floors, chain, ties, cycles }, null, 2));
  } else {
    console.log(print(folder, a));
  }
}

module.exports = { analyse };
