// The transport against its limit: 100,000 small POSTs through the pooled HTTP/2 clients
// (bench_small_posts, built with -DZORVANE_BUILD_BENCH=ON) and h2load, same nginx, body and
// concurrency. h2load gets as many connections as our pool opens (8 requests per client).
// usage: node bench/transport.js [REQUESTS] [PAIRS]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startNginx } = require('./nginx');
const { runH2load } = require('./h2load');
const { writeWorkloads } = require('./workloads');
const { median } = require('./stats');

async function main() {
  const n = Number(process.argv[2] || 100000);
  const runs = Number(process.argv[3] || 7);
  const bin = path.join(__dirname, '..', 'build', 'bench_small_posts');
  if (!fs.existsSync(bin)) throw new Error(`${bin} missing: build with -DZORVANE_BUILD_BENCH=ON`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-transport-'));
  const { sites } = writeWorkloads(dir);
  const site = sites.find((s) => s.name === 'S');
  const bodyFile = path.join(dir, 'small.json');
  fs.writeFileSync(bodyFile, '{"inputs":"ping"}');
  const nginx = await startNginx(dir, sites);
  const oursOnce = (inFlight) => {
    const r = spawnSync(bin, [`${site.h2Url}/predict`, String(n), String(inFlight)], {
      encoding: 'utf8',
    });
    const m = /([\d.]+) req\/s/.exec(r.stdout);
    if (!m) throw new Error(`bench_small_posts failed: ${r.stdout}${r.stderr}`);
    return Number(m[1]);
  };
  const limitOnce = async (inFlight, conns) => {
    const h = await runH2load(
      {
        url: site.h2Url,
        path: '/predict',
        requests: n,
        connections: conns,
        threads: conns,
        streams: inFlight / conns,
        body: bodyFile,
      },
      120000,
    );
    if (h.error) throw new Error(h.error);
    return h.reqPerS;
  };
  try {
    for (const inFlight of [32, 128]) {
      const conns = Math.ceil(inFlight / 8);
      const ours = [];
      const limit = [];
      const ratios = [];
      // The machine's speed swings within seconds: each of our runs is paired with an h2load
      // run right beside it (the order alternating), and the figure is the median pair ratio.
      for (let run = 0; run < runs; run++) {
        let o;
        let l;
        if (run % 2 === 0) {
          o = oursOnce(inFlight);
          l = await limitOnce(inFlight, conns);
        } else {
          l = await limitOnce(inFlight, conns);
          o = oursOnce(inFlight);
        }
        ours.push(o);
        limit.push(l);
        ratios.push(o / l);
      }
      console.log(
        `${inFlight} in flight: pooled clients ${median(ours).toFixed(0)} req/s, ` +
          `h2load (${conns} conn x ${inFlight / conns}) ${median(limit).toFixed(0)} req/s, ` +
          `ratio ${median(ratios).toFixed(2)} (median of ${runs} side-by-side pairs: ` +
          `${ratios.map((r) => r.toFixed(2)).join(' ')})`,
      );
    }
  } finally {
    await nginx.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
});
