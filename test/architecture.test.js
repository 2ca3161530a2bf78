// ARCHITECTURE.md names files and functions so that a reader can find them, and this keeps it
// true: every path and code name in backticks exists; each name the map places in a file is
// defined there (the rule is in support/map_check.js); the Locks section lists exactly the
// product code's locks, and the Threads section every place that starts a thread. A failure says
// which row or line to change and to what.
'use strict';

const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  blankNonCode,
  analyze,
  definesIn,
  enclosingTypes,
  enclosingFunction,
  isPath,
  backticked,
  sectionText,
  claimsIn,
  mapClaims,
} = require('./support/map_check');

const ROOT = path.join(__dirname, '..');
const SOURCES = [
  'core',
  'node_bindings',
  'lib',
  'bin',
  'scripts',
  'test',
  'bench',
  'examples',
  'cmake',
  'CMakeLists.txt',
  'index.js',
  'index.mjs',
  'index.d.ts',
  'package.json',
];
const SOURCE_FILE = /\.(cpp|hpp|h|js|mjs|ts|sh|cmake|txt|json)$/;
// Where the product's locks and threads live: the core and the add-on, not their tests, fuzzing
// harnesses or dependencies.
const PRODUCT = /^(core|node_bindings)\//;
const NOT_PRODUCT = /^core\/(tests|fuzz)\/|\/deps\/|^deps\//;
const PRODUCT_FILE = /\.(cpp|hpp|h)$/;

function productFiles(files) {
  return files.filter((f) => PRODUCT.test(f) && !NOT_PRODUCT.test(f) && PRODUCT_FILE.test(f));
}

// The tree's source files, relative to the root.
function sourceFiles() {
  const files = [];
  const walk = (relative) => {
    const file = path.join(ROOT, relative);
    if (fs.statSync(file).isDirectory()) {
      for (const entry of fs.readdirSync(file)) {
        if (entry !== 'node_modules' && entry !== 'corpus') walk(path.join(relative, entry));
      }
    } else if (SOURCE_FILE.test(file)) {
      files.push(relative.split(path.sep).join('/'));
    }
  };
  for (const entry of SOURCES) if (fs.existsSync(path.join(ROOT, entry))) walk(entry);
  return files;
}

// A path from the root, or the tail of one (`worker.hpp` in a table about its folder).
function pathExists(files, name) {
  return (
    fs.existsSync(path.join(ROOT, name)) || files.some((f) => f === name || f.endsWith(`/${name}`))
  );
}

// The source files a path of the map stands for: itself, the files under a folder, or the files
// whose path ends with it.
function filesOf(files, name) {
  const bare = name.replace(/\/$/, '');
  if (files.includes(bare)) return [bare];
  const under = files.filter((f) => f.startsWith(`${bare}/`));
  if (under.length > 0) return under;
  return files.filter((f) => f.endsWith(`/${bare}`));
}

// `a/b.cpp` is a path; `Name`, `Name::member` and `name()` are code names; anything else in
// backticks (commands, values, messages) is left alone.
function namesIn(markdown) {
  const paths = new Set();
  const names = new Set();
  for (const [, token] of markdown.matchAll(/`([^`\n]+)`/g)) {
    if (/^[\w.-]+(\/[\w.-]+)+\/?$/.test(token) || /^[\w-]+\.(md|cpp|hpp|js|sh|json)$/.test(token)) {
      paths.add(token.replace(/\/$/, ''));
    } else if (/^[A-Za-z_]\w*(::[A-Za-z_~]\w*)*(\(\))?$/.test(token)) {
      names.add(token.replace(/\(\)$/, ''));
    }
  }
  return { paths, names };
}

// The tree's files that define `name`, for a message that says where it went.
const DEFINING_FILE = /\.(cpp|hpp|h|js|mjs|cmake|txt|sh)$/;

function definersOf(files, name) {
  return files.filter((f) => DEFINING_FILE.test(f) && definesIn(ROOT, f, name));
}

function listed(items) {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} or ${items[items.length - 1]}`;
}

// One message per name the map places in the wrong file, or in no file that exists.
function misplacedNames(markdown, files) {
  const problems = [];
  for (const claim of mapClaims(markdown)) {
    const candidates = claim.files.flatMap((f) => filesOf(files, f));
    if (candidates.length === 0) {
      problems.push(`${claim.where}: ${listed(claim.files)} names no file of the tree`);
      continue;
    }
    for (const name of claim.names) {
      if (candidates.some((f) => definesIn(ROOT, f, name))) continue;
      const definers = definersOf(files, name);
      const actually =
        definers.length > 0
          ? `defined in ${definers.join(', ')}`
          : 'defined nowhere in the tree (only mentioned or called)';
      problems.push(`${claim.where}: \`${name}\` is ${actually}, not in ${listed(claim.files)}`);
    }
  }
  return problems;
}

// A lock: a mutex, a spin lock, or an Asio concurrent channel (which holds a mutex).
const LOCK_DECLARATION = new RegExp(
  '\\b(?:std::)?(mutex|shared_mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|' +
    'shared_timed_mutex|atomic_flag|pthread_mutex_t|pthread_rwlock_t|pthread_spinlock_t|' +
    'spin_lock|SpinLock|Spinlock)\\s+([A-Za-z_]\\w*)\\s*[;{=(]',
  'g',
);
const CHANNEL = /\bconcurrent_channel\s*</g;

// Every lock of the product code, by owner: the class whose member it is (`Outer::Inner` for a
// nested one), an alias's name for a channel type named at namespace scope, else the file.
function productLocks(files) {
  const locks = [];
  for (const file of productFiles(files)) {
    const analysis = analyze(ROOT, file);
    const owner = (offset, alias) => {
      const types = enclosingTypes(analysis, offset).map((t) => t.name);
      if (types.length > 0) return types.join('::');
      return alias || file;
    };
    for (const m of analysis.code.matchAll(LOCK_DECLARATION)) {
      const line = analysis.lineOf(m.index);
      locks.push({ owner: owner(m.index), file, line, what: `${m[1]} ${m[2]}` });
    }
    for (const m of analysis.code.matchAll(CHANNEL)) {
      const statement = analysis.code.slice(analysis.code.lastIndexOf(';', m.index) + 1, m.index);
      const alias = /\busing\s+([A-Za-z_]\w*)\s*=/.exec(statement);
      locks.push({
        owner: owner(m.index, alias && alias[1]),
        file,
        line: analysis.lineOf(m.index),
        what: 'concurrent_channel',
      });
    }
  }
  return locks;
}

// A lock's owner is named by its whole name, its own, or its outermost class's; a file's by its
// path or the tail of it.
function namesOwner(token, owner) {
  if (owner.includes('/')) return token === owner || owner.endsWith(`/${token}`);
  const parts = owner.split('::');
  return token === owner || token === parts[parts.length - 1] || token === parts[0];
}

// Where the product code starts or lets go of a thread.
const THREAD_START =
  /\bstd::j?thread\s*[({]|\.detach\s*\(\s*\)|\bpthread_create\s*\(|\bstd::async\s*\(/g;

function threadSites(files) {
  const sites = [];
  for (const file of productFiles(files)) {
    const analysis = analyze(ROOT, file);
    for (const m of analysis.code.matchAll(THREAD_START)) {
      sites.push({
        file,
        line: analysis.lineOf(m.index),
        what: m[0].replace(/\s+/g, '').replace(/[({]$/, ''),
        fn: enclosingFunction(analysis, m.index),
      });
    }
  }
  return sites;
}

describe('ARCHITECTURE.md', () => {
  const markdown = fs.readFileSync(path.join(ROOT, 'ARCHITECTURE.md'), 'utf8');
  const { paths, names } = namesIn(markdown);
  const files = sourceFiles();

  test('every path it names exists', () => {
    assert.ok(paths.size > 0);
    const missing = [...paths].filter((p) => !pathExists(files, p));
    assert.deepEqual(missing, []);
  });

  test('every code name it names is in the sources', () => {
    assert.ok(names.size > 0);
    const texts = files.map((f) => fs.readFileSync(path.join(ROOT, f), 'utf8'));
    // `A::b`: one file has both A and b.
    const found = (name) => {
      const words = name.split('::').map((w) => new RegExp(`\\b${w.replace(/~/, '')}\\b`));
      return texts.some((text) => words.every((w) => w.test(text)));
    };
    const missing = [...names].filter((n) => !found(n));
    assert.deepEqual(missing, []);
  });

  test('each name it places in a file is defined in that file', () => {
    const claims = mapClaims(markdown);
    assert.ok(
      claims.some((c) => c.where === 'walk step 1'),
      'the walk was not found',
    );
    assert.deepEqual(misplacedNames(markdown, files), []);
  });

  test('the Locks section lists exactly the locks of the core and the add-on', () => {
    const section = sectionText(markdown, 'Locks');
    assert.ok(section, 'no Locks section');
    const bullets = section.split('\n').filter((l) => /^\s*[-*]\s/.test(l));
    const owners = bullets.map((b) => backticked(b)[0]).filter(Boolean);
    const locks = productLocks(files);
    assert.ok(locks.length > 0);
    const problems = [];
    for (const lock of locks) {
      if (owners.some((token) => namesOwner(token, lock.owner))) continue;
      problems.push(
        `Locks: \`${lock.owner}\` holds a lock (${lock.what}, ${lock.file}:` +
          `${lock.line}) that no bullet lists: add one that starts with \`${lock.owner}\``,
      );
    }
    for (const token of owners) {
      if (locks.some((lock) => namesOwner(token, lock.owner))) continue;
      problems.push(
        `Locks: the bullet for \`${token}\` names no lock of the product code: ` +
          'drop it, or start it with the class (or file) that holds the lock',
      );
    }
    assert.deepEqual([...new Set(problems)], []);
  });

  test('the Threads section names every place that starts a thread', () => {
    const section = sectionText(markdown, 'Threads');
    assert.ok(section, 'no Threads section');
    const tokens = backticked(section);
    const sites = threadSites(files);
    assert.ok(sites.length > 0);
    const problems = [];
    for (const site of sites) {
      const fileNamed = tokens.some(
        (t) => isPath(t) && (t === site.file || site.file.endsWith(`/${t}`)),
      );
      const parts = site.fn ? site.fn.split('::') : [];
      // A constructor `A::A` is named by its class.
      const spellings = site.fn
        ? [site.fn, parts[parts.length - 1], parts.slice(-2).join('::')]
        : [];
      const fnNamed = !site.fn || tokens.some((t) => spellings.includes(t.replace(/\(\)$/, '')));
      if (fileNamed && fnNamed) continue;
      const missing = [!fnNamed && `\`${site.fn}\``, !fileNamed && `\`${site.file}\``].filter(
        Boolean,
      );
      problems.push(
        `Threads: ${site.what} in ${site.fn || 'namespace scope'} ` +
          `(${site.file}:${site.line}); the section does not name ${missing.join(' and ')}`,
      );
    }
    assert.deepEqual(problems, []);
  });
});

// The rules above, on small fixtures: a rule that took a call or a mention for a definition would
// let a moved function pass.
describe('the map check', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'map-check-'));
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const write = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text);
    return name;
  };
  const cpp = write(
    'fixture.cpp',
    `
// moved_away() { is only a comment here
#include "other.hpp"
namespace zorvane {
const char* kText = "declared_in_string() { ";
int declared_only(int x);
template <class T>
asio::awaitable<Result<T>> coroutine(std::shared_ptr<T> a,
                                     int b = f(1)) {
  called_here(a, b);
  if (called_in_condition(b)) { return g(); }
  co_return value.method_call(b);
}
class Holder : public Base<Holder> {
 public:
  explicit Holder(int x) : x_{x}, y_(x) {}
  static int inline_member() noexcept { return 1; }
  void declared_member() const;
  int field_ = 0;
  std::mutex mutex_;
  struct Inner {
    std::mutex inner_mutex;
  };
};
void Holder::declared_member() const { std::thread{[] {}}.detach(); }
Holder::~Holder() = default;
constexpr std::size_t kLimit = 64;
template <class Answer> class Decoder final : public AnswerDecoder<Answer> {};
}
`,
  );
  const js = write(
    'fixture.js',
    `
'use strict';
// function commented(x) {}
const re = /function fake(x) {/;
function plain(a) { return called(a); }
const arrow = (a) => a + 1;
class Stream extends Base {
  method(x) {
    return other(x).then(() => {});
  }
}
function tooNew(error) {
  return /version \`[A-Z]+' not found/.test(error);
}
function later() {}
module.exports = { plain, mentioned };
`,
  );

  test('takes definitions for definitions, and calls, declarations, mentions for nothing', () => {
    const cases = [
      [cpp, 'coroutine', true],
      [cpp, 'Holder', true],
      [cpp, 'Holder::inline_member', true],
      [cpp, 'Holder::declared_member', true],
      [cpp, 'Holder::field_', true],
      [cpp, 'Holder::Inner', true],
      [cpp, 'kLimit', true],
      [cpp, 'Decoder', true],
      [cpp, 'Holder::~Holder', true],
      [cpp, 'moved_away', false],
      [cpp, 'declared_in_string', false],
      [cpp, 'declared_only', false],
      [cpp, 'called_here', false],
      [cpp, 'called_in_condition', false],
      [cpp, 'method_call', false],
      [cpp, 'Answer', false],
      [cpp, 'Holder::coroutine', false],
      [cpp, 'Inner::field_', false],
      [js, 'plain', true],
      [js, 'arrow', true],
      [js, 'Stream', true],
      [js, 'Stream::method', true],
      [js, 'method', true],
      [js, 'later', true],
      [js, 'commented', false],
      [js, 'fake', false],
      [js, 'called', false],
      [js, 'other', false],
      [js, 'mentioned', false],
    ];
    const wrong = cases.filter(([file, name, expected]) => definesIn(dir, file, name) !== expected);
    assert.deepEqual(wrong, []);
  });

  test('finds the owner of a lock and the function that starts a thread', () => {
    const analysis = analyze(dir, cpp);
    const at = (word) => analysis.code.indexOf(word);
    assert.deepEqual(
      enclosingTypes(analysis, at('mutex_;')).map((t) => t.name),
      ['Holder'],
    );
    assert.deepEqual(
      enclosingTypes(analysis, at('inner_mutex')).map((t) => t.name),
      ['Holder', 'Inner'],
    );
    assert.equal(enclosingFunction(analysis, at('std::thread')), 'Holder::declared_member');
    assert.equal(enclosingFunction(analysis, at('kLimit')), null);
    assert.ok(!blankNonCode("int a = 5'000'000; f(); // g()", 'x.cpp').includes('g()'));
    assert.ok(blankNonCode("int a = 5'000'000; f(); // g()", 'x.cpp').includes('f()'));
  });

  test('reads what a paragraph or a cell says is where', () => {
    const cases = [
      ['`a`, `b` (`x/y.cpp`)', [[['a', 'b'], ['x/y.cpp']]]],
      ['by `a` (`x/y.cpp`, `z.hpp`) then', [[['a'], ['x/y.cpp', 'z.hpp']]]],
      ['parses (`read_json`, `x/read.cpp`) and', [[['read_json'], ['x/read.cpp']]]],
      ['`x/items.cpp` (`send`, `place`)', [[['send', 'place'], ['x/items.cpp']]]],
      ['`a` with text (`x/y.cpp`)', []],
      ['(`ZORVANE_X` overrides)', []],
      ['`npm test` (`scripts/test.sh`)', []],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(
        claimsIn(text).map(([n, f]) => [n, f]),
        expected,
        text,
      );
    }
  });
});

// The add-on's files include each other one way only: each can be read knowing only the ones
// below it (scripts/include-graph.js prints the graph).
test('node_bindings/src has no include cycle', () => {
  const { analyse } = require('../scripts/include-graph');
  const { ties, cycles } = analyse(path.join(ROOT, 'node_bindings', 'src'));
  assert.deepEqual({ ties, cycles }, { ties: [], cycles: [] });
});
