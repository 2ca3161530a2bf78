#!/usr/bin/env node
// `npm pack` around the tarball: before, the add-on that ships in it is built and the manifest
// loses what only a checkout can use (the development scripts and dependencies, whose files
// the tarball leaves out); after, the manifest is put back as it was.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const manifest = path.join(root, 'package.json');
const saved = path.join(root, 'build-prebuild', 'package.json.checkout');
const SHIPPED_SCRIPTS = ['install'];

function restore() {
  if (!fs.existsSync(saved)) return;
  fs.copyFileSync(saved, manifest);
  fs.unlinkSync(saved);
}

function prepack() {
  restore(); // a pack that died half-way left the trimmed manifest behind
  const built = spawnSync('bash', [path.join(__dirname, 'prebuild.sh')], {
    cwd: root,
    stdio: 'inherit',
  });
  if (built.status !== 0) process.exit(built.status ?? 1);
  const text = fs.readFileSync(manifest, 'utf8');
  const pkg = JSON.parse(text);
  fs.mkdirSync(path.dirname(saved), { recursive: true });
  fs.writeFileSync(saved, text);
  pkg.scripts = Object.fromEntries(
    Object.entries(pkg.scripts).filter(([name]) => SHIPPED_SCRIPTS.includes(name)),
  );
  delete pkg.devDependencies;
  fs.writeFileSync(manifest, `${JSON.stringify(pkg, null, 2)}\n`);
}

const step = process.argv[2];
if (step === 'prepack') prepack();
else if (step === 'postpack') restore();
else {
  process.stderr.write('usage: pack.js prepack|postpack\n');
  process.exit(2);
}
