// What the map's test reads in the code: where a name is defined, which classes own a lock,
// where a thread is started. Heuristic but strict: comments and string literals are blanked
// first, so a mention is never taken for a definition.
//
// A definition is one of:
// - a function: `name(...)` or `Qual::name(...)` whose closing parenthesis is followed, past
//   qualifiers (const, noexcept, override, a trailing return type, a constructor's initializers),
//   by `{`: a call is followed by `;`, `,`, `)` or `.`, a declaration by `;` or `=`;
// - a type: `class`, `struct`, `union` or `enum` with a body, or `using Name =`;
// - a variable or constant: `constexpr`, `const`, `static`, `inline`, `thread_local` or
//   `extern` before the name, then `=`, `{` or `;`; in JS `const`, `let` or `var`;
// - a field: a type, the name, then `;`, `{` or `=`, with nothing but the type before it;
// - in JS also `name = function`, `name = (...) =>`, `name: function`, `exports.name =`;
// - in CMake `function(name` or `macro(name`; `#define name`.
// A member `A::b` is defined in a file that defines `A::b(...) {` out of line, or that holds
// A's body with `b` defined at its top level (a method, a field, a nested type). A class `A` is
// defined in a file that holds its body, its alias, or one of its members defined out of line.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const KEYWORDS = new Set([
  'if',
  'for',
  'while',
  'switch',
  'catch',
  'return',
  'sizeof',
  'alignof',
  'alignas',
  'decltype',
  'static_assert',
  'noexcept',
  'requires',
  'co_await',
  'co_return',
  'co_yield',
  'throw',
  'new',
  'delete',
  'typeid',
  'defined',
  'function',
  'else',
  'do',
  'typeof',
  'await',
  'void',
  'operator',
  'template',
  'explicit',
  '__attribute__',
  'asm',
  'with',
  'elif',
]);

// Words that start a statement, not a declaration.
const STATEMENT_WORDS =
  'return|co_return|co_await|co_yield|throw|else|case|goto|delete|new|using|typedef|namespace';

const SPECIFIERS = 'constexpr|const|static|inline|thread_local|extern';
// What makes a JS binding a function: `function`, or an arrow's parameters.
const JS_FUNCTION = '(?:function\\b|\\([^()]*\\)\\s*=>|[\\w$]+\\s*=>)';

// The words after which a JS `/` starts a regular expression, not a division.
const REGEX_AFTER = new Set([
  'return',
  'typeof',
  'case',
  'do',
  'else',
  'in',
  'of',
  'yield',
  'await',
  'void',
  'delete',
  'throw',
  'new',
]);

const CPP = /\.(cpp|hpp|h|cc)$/;
const JS = /\.(js|mjs|cjs|ts)$/;

// The text with comments and string or character literals replaced by spaces (line breaks
// kept), so offsets and line numbers stay those of the file.
function blankNonCode(text, file) {
  const out = text.split('');
  const blank = (from, to) => {
    for (let i = from; i < to; i++) if (out[i] !== '\n') out[i] = ' ';
  };
  const js = JS.test(file);
  const cpp = CPP.test(file);
  if (cpp) {
    for (const m of text.matchAll(/^[ \t]*#[ \t]*include\b.*$/gm)) {
      blank(m.index, m.index + m[0].length);
    }
  }
  if (!js && !cpp) {
    // Shell and CMake: `#` comments at the start of a line.
    for (const m of text.matchAll(/^[ \t]*#.*$/gm)) {
      if (!/^[ \t]*#define\b/.test(m[0])) blank(m.index, m.index + m[0].length);
    }
    return out.join('');
  }
  let lastSignificant = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (cpp && c === 'R' && next === '"' && !/[\w]/.test(text[i - 1] || '')) {
      const open = text.indexOf('(', i + 2);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      blank(i + 1, stop);
      i = stop;
      lastSignificant = '"';
      continue;
    }
    // A C++ digit separator (5'000) is no quote.
    const separator = cpp && c === "'" && /[0-9A-Fa-f]/.test(text[i - 1] || '');
    const quote = c === '"' || c === '`' || (c === "'" && !separator);
    if (quote && (c !== '`' || js)) {
      let j = i + 1;
      while (j < text.length && text[j] !== c) {
        if (text[j] === '\\') j++;
        else if (c !== '`' && text[j] === '\n') break;
        j++;
      }
      blank(i + 1, j);
      i = j + 1;
      lastSignificant = c;
      continue;
    }
    // A JS regular expression literal, where an expression may start.
    const word = /(\w+)\s*$/.exec(text.slice(Math.max(0, i - 12), i));
    const afterKeyword = word && REGEX_AFTER.has(word[1]);
    if (
      js &&
      c === '/' &&
      (lastSignificant === '' || /[(,=:[!&|?{};]/.test(lastSignificant) || afterKeyword)
    ) {
      let j = i + 1;
      let inClass = false;
      while (j < text.length && text[j] !== '\n') {
        if (text[j] === '\\') j++;
        else if (text[j] === '[') inClass = true;
        else if (text[j] === ']') inClass = false;
        else if (text[j] === '/' && !inClass) break;
        j++;
      }
      blank(i + 1, j);
      i = j + 1;
      lastSignificant = '/';
      continue;
    }
    if (!/\s/.test(c)) lastSignificant = c;
    i++;
  }
  return out.join('');
}

// The index of the bracket that closes the one at `open`, or -1.
function closing(code, open) {
  const pairs = { '(': ')', '{': '}', '[': ']' };
  const want = pairs[code[open]];
  let depth = 0;
  for (let i = open; i < code.length; i++) {
    const c = code[i];
    if (c === code[open]) depth++;
    else if (c === want && --depth === 0) return i;
  }
  return -1;
}

// After a parameter list closing at `close`: the `{` of a body, or -1 when what follows is not
// one (a call, a declaration, an expression).
function bodyAfter(code, close) {
  let i = close + 1;
  let sawColon = false;
  while (i < code.length) {
    const c = code[i];
    if (/\s/.test(c)) {
      i++;
    } else if (c === '{') {
      return i;
    } else if (c === '=' && /^=\s*default\b/.test(code.slice(i, i + 16))) {
      return i;
    } else if (c === '(' || c === '[') {
      const end = closing(code, i);
      if (end < 0) return -1;
      i = end + 1;
    } else if (/[A-Za-z_]/.test(c)) {
      const word = /^[A-Za-z_]\w*/.exec(code.slice(i, i + 64))[0];
      if (KEYWORDS.has(word) && !['noexcept', 'requires', 'decltype'].includes(word)) return -1;
      i += word.length;
    } else if (c === '-' && code[i + 1] === '>') {
      i += 2;
    } else if (c === ':' || c === '&' || c === '*' || c === '<' || c === '>') {
      if (c === ':' && code[i + 1] !== ':') sawColon = true;
      i += c === ':' && code[i + 1] === ':' ? 2 : 1;
    } else if (c === ',' && sawColon) {
      i++;
    } else {
      return -1;
    }
  }
  return -1;
}

const analyses = new Map();

// One file's definitions: functions (name, qualifier, body span) and types (name, body span).
function analyze(root, file) {
  const key = path.join(root, file);
  if (analyses.has(key)) return analyses.get(key);
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  const code = blankNonCode(text, file);
  const lineStarts = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === '\n') lineStarts.push(i + 1);
  const lineOf = (offset) => {
    let lo = 0;
    let hi = lineStarts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (lineStarts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo + 1;
  };

  const functions = [];
  const callable = /((?:[A-Za-z_]\w*(?:<[^<>;{}()]*>)?\s*::\s*)*)(~?[A-Za-z_$][\w$]*)\s*\(/g;
  for (const m of code.matchAll(callable)) {
    const name = m[2];
    if (KEYWORDS.has(name)) continue;
    const before = code.slice(Math.max(0, m.index - 2), m.index);
    if (/\.$|->$/.test(before) || /\.\s*$/.test(code.slice(Math.max(0, m.index - 8), m.index))) {
      continue;
    }
    const open = m.index + m[0].length - 1;
    const close = closing(code, open);
    if (close < 0) continue;
    const body = bodyAfter(code, close);
    if (body < 0) continue;
    const qualifier = m[1]
      .replace(/<[^<>]*>/g, '')
      .replace(/\s+/g, '')
      .replace(/::$/, '');
    const end = code[body] === '{' ? closing(code, body) : body;
    functions.push({ name, qualifier, at: m.index + m[1].length, body, end });
  }

  const types = [];
  // The name, then only `final`, base classes or `extends ...` before the body: a template's
  // `class T>` is no type of its own.
  const typeHead = new RegExp(
    '\\b(?:class|struct|union|enum(?:\\s+class|\\s+struct)?)\\s+(?:\\[\\[[^\\]]*\\]\\]\\s*)?' +
      '((?:[A-Za-z_]\\w*::)*[A-Za-z_$][\\w$]*)\\s*(?:final\\s*)?' +
      '(?::(?!:)[^;{}]*|extends\\s[^;{}]*)?\\{',
    'g',
  );
  for (const m of code.matchAll(typeHead)) {
    const body = m.index + m[0].length - 1;
    const name = m[1].split('::').pop();
    types.push({ name, at: m.index, body, end: closing(code, body) });
  }
  const aliases = [];
  for (const m of code.matchAll(/\busing\s+([A-Za-z_]\w*)\s*=/g)) {
    aliases.push({ name: m[1], at: m.index });
  }

  const analysis = { file, text, code, lineOf, functions, types, aliases };
  analyses.set(key, analysis);
  return analysis;
}

// The type bodies that enclose `offset`, innermost last.
function enclosingTypes(analysis, offset) {
  return analysis.types
    .filter((t) => t.body < offset && offset < t.end)
    .sort((a, b) => a.body - b.body);
}

// Whether `offset` lies at the top level of `type`'s body (not inside one of its methods).
function atTopOf(analysis, type, offset) {
  let depth = 0;
  for (let i = type.body + 1; i < offset; i++) {
    const c = analysis.code[i];
    if (c === '{' || c === '(' || c === '[') depth++;
    else if (c === '}' || c === ')' || c === ']') depth--;
  }
  return depth === 0;
}

function escape(word) {
  return word.replace(/[$]/g, '\\$');
}

// Offsets where `name` is defined as a variable, constant, field, macro or JS binding.
function valueSites(analysis, name) {
  const { code, file } = analysis;
  const n = escape(name);
  const patterns = [
    new RegExp(`#define\\s+(${n})\\b`, 'g'),
    new RegExp(`\\b(?:function|macro)\\s*\\(\\s*(${n})\\b`, 'g'),
  ];
  if (JS.test(file)) {
    patterns.push(
      new RegExp(`\\b(?:const|let|var)\\s+(${n})\\s*=`, 'g'),
      new RegExp(`(?:^|[^.\\w$])(${n})\\s*=\\s*(?:async\\s+)?${JS_FUNCTION}`, 'gm'),
      new RegExp(`(?:^|[{,\\s])(${n})\\s*:\\s*(?:async\\s+)?${JS_FUNCTION}`, 'gm'),
      new RegExp(`\\bexports\\.(${n})\\s*=`, 'g'),
    );
  } else {
    patterns.push(
      new RegExp(`\\b(?:${SPECIFIERS})\\b[^;{}()=]*?[\\s*&>](${n})\\s*(?:=|\\{|;|\\[)`, 'g'),
      // A field: a type, then the name, then `;`, `{` or `=`, with nothing but a type before.
      new RegExp(
        `(?:^|[;{}])\\s*(?!(?:${STATEMENT_WORDS})\\b)(?:mutable\\s+)?` +
          `[A-Za-z_][\\w:<>,\\s*&]*[\\s*&>](${n})\\s*(?:=[^=]|\\{|;)`,
        'g',
      ),
    );
  }
  const sites = [];
  for (const pattern of patterns) {
    const withIndices = new RegExp(pattern.source, `${pattern.flags}d`);
    for (const m of code.matchAll(withIndices)) sites.push(m.indices[1][0]);
  }
  return sites;
}

// Whether `file` defines `claim` (`name`, `Type`, or `A::b`), by the rule at the top.
function definesIn(root, file, claim) {
  const analysis = analyze(root, file);
  const parts = claim.split('::');
  const name = parts[parts.length - 1];
  if (parts.length === 1) {
    if (analysis.functions.some((f) => f.name === name)) return true;
    if (analysis.types.some((t) => t.name === name)) return true;
    if (analysis.aliases.some((a) => a.name === name)) return true;
    // Members of a class defined here out of line make the class's home.
    if (analysis.functions.some((f) => f.qualifier.split('::').pop() === name)) return true;
    return valueSites(analysis, name).length > 0;
  }
  const owner = parts[parts.length - 2];
  if (analysis.functions.some((f) => f.name === name && f.qualifier.split('::').pop() === owner)) {
    return true;
  }
  for (const type of analysis.types.filter((t) => t.name === owner)) {
    const inside = (offset) =>
      type.body < offset && offset < type.end && atTopOf(analysis, type, offset);
    const member = (f) => f.name === name && f.qualifier === '' && inside(f.at);
    if (analysis.functions.some(member)) return true;
    if (analysis.types.some((t) => t.name === name && inside(t.at))) return true;
    if (analysis.aliases.some((a) => a.name === name && inside(a.at))) return true;
    if (valueSites(analysis, name).some(inside)) return true;
  }
  return false;
}

// The enclosing function of `offset`, as `Qual::name` (its own qualifier, else the classes whose
// bodies hold it), or null at namespace scope.
function enclosingFunction(analysis, offset) {
  const holding = analysis.functions
    .filter((f) => f.body < offset && offset < f.end)
    .sort((a, b) => a.body - b.body);
  const inner = holding[holding.length - 1];
  if (!inner) return null;
  if (inner.qualifier) return `${inner.qualifier}::${inner.name}`;
  const owners = enclosingTypes(analysis, inner.at).map((t) => t.name);
  return [...owners, inner.name].join('::');
}

module.exports = { blankNonCode, analyze, definesIn, enclosingTypes, enclosingFunction };

// ---- The map's side ----

const PATH =
  /^[\w.-]+(\/[\w.-]+)+\/?$|^[\w-]+(\.[\w-]+)*\.(md|cpp|hpp|h|js|mjs|ts|sh|json|cmake|txt|in)$/;
const CODE_NAME = /^~?[A-Za-z_$][\w$]*(::~?[A-Za-z_$][\w$]*)*(\(\))?$/;

function isPath(token) {
  return PATH.test(token);
}
function isCodeName(token) {
  return !isPath(token) && CODE_NAME.test(token);
}
function codeName(token) {
  return token.replace(/\(\)$/, '');
}
function backticked(text) {
  return [...text.matchAll(/`([^`\n]+)`/g)].map((m) => m[1]);
}

// The map's lines outside code fences, each with the heading it sits under.
function mapLines(markdown) {
  const lines = [];
  const headings = [];
  let fenced = false;
  markdown.split('\n').forEach((text, i) => {
    if (/^```/.test(text)) {
      fenced = !fenced;
      return;
    }
    if (fenced) return;
    const heading = /^(#+)\s+(.*)$/.exec(text);
    if (heading) {
      headings.length = heading[1].length - 1;
      headings[heading[1].length - 1] = heading[2].replace(/`/g, '');
      return;
    }
    lines.push({ line: i + 1, text, section: headings.filter(Boolean).slice(1).join(' > ') });
  });
  return lines;
}

// The text of the section under `title` (a heading's words), up to the next heading of its
// level or above.
function sectionText(markdown, title) {
  const lines = markdown.split('\n');
  const start = lines.findIndex((l) => /^#+\s/.test(l) && l.replace(/^#+\s+/, '') === title);
  if (start < 0) return null;
  const level = /^#+/.exec(lines[start])[0].length;
  let end = start + 1;
  const endsIt = (l) => /^#+\s/.test(l) && /^#+/.exec(l)[0].length <= level;
  while (end < lines.length && !endsIt(lines[end])) end++;
  return lines.slice(start + 1, end).join('\n');
}

// Claims a piece of text makes by the map's one convention: names followed by files in
// parentheses (`a`, `b` (`file`)), names and files together in parentheses ((`a`, `file`)), or
// a file followed by names in parentheses (`file` (`a`, `b`)). Each is [names, files, offset].
function claimsIn(text) {
  const claims = [];
  for (const group of text.matchAll(/\(([^()]*)\)/g)) {
    const inside = backticked(group[1]);
    const paths = inside.filter(isPath);
    const names = inside.filter(isCodeName).map(codeName);
    if (paths.length > 0 && names.length > 0) {
      claims.push([names, paths, group.index]);
      continue;
    }
    const before = text.slice(0, group.index);
    if (paths.length > 0 && inside.length === paths.length) {
      const run = /((?:`[^`\n]+`(?:\s*,\s*|\s+(?:and|or)\s+))*`[^`\n]+`)\s*$/.exec(before);
      if (!run) continue;
      const preceding = backticked(run[1]);
      if (preceding.every(isCodeName)) claims.push([preceding.map(codeName), paths, group.index]);
    } else if (names.length > 0 && inside.length === names.length) {
      const file = /`([^`\n]+)`\s*$/.exec(before);
      if (file && isPath(file[1])) claims.push([names, [file[1]], group.index]);
    }
  }
  return claims;
}

function cells(row) {
  return row
    .replace(/^\s*\|/, '')
    .replace(/\|\s*$/, '')
    .split('|')
    .map((c) => c.trim());
}

// Every claim of the map that a name is defined in a file: { where, line, names, files }. The
// walk's rows claim each function of their function column in one of their files; every table
// cell and paragraph claims what its parentheses say (claimsIn).
function mapClaims(markdown) {
  const claims = [];
  const lines = mapLines(markdown);
  let header = null;
  let paragraph = [];
  const flush = () => {
    if (paragraph.length === 0) return;
    const text = paragraph.map((l) => l.text).join(' ');
    const starts = [];
    let at = 0;
    for (const l of paragraph) {
      starts.push(at);
      at += l.text.length + 1;
    }
    for (const [names, files, offset] of claimsIn(text)) {
      let k = starts.length - 1;
      while (starts[k] > offset) k--;
      const { line, section } = paragraph[k];
      claims.push({ where: `${section}, line ${line}`, line, names, files });
    }
    paragraph = [];
  };
  for (const l of lines) {
    if (/^\s*\|/.test(l.text)) {
      flush();
      const row = cells(l.text);
      if (!header) {
        header = row;
        continue;
      }
      if (row.every((c) => /^:?-+:?$/.test(c))) continue;
      const where =
        header[0] === '#'
          ? `walk step ${row[0]}`
          : `${l.section} table, row "${row[0].replace(/`/g, '')}"`;
      const fileColumn = header.indexOf('file');
      const functionColumn = header.indexOf('function');
      if (fileColumn >= 0 && functionColumn >= 0) {
        const names = backticked(row[functionColumn]).filter(isCodeName).map(codeName);
        const files = backticked(row[fileColumn]).filter(isPath);
        if (names.length > 0) claims.push({ where, line: l.line, names, files });
      }
      row.forEach((cell, i) => {
        if (i === functionColumn || i === fileColumn) return;
        for (const [names, files] of claimsIn(cell)) {
          claims.push({ where, line: l.line, names, files });
        }
      });
      continue;
    }
    header = null;
    if (l.text.trim() === '' || /^\s*[-*]\s/.test(l.text)) flush();
    if (l.text.trim() !== '') paragraph.push(l);
  }
  flush();
  return claims;
}

module.exports.isPath = isPath;
module.exports.isCodeName = isCodeName;
module.exports.backticked = backticked;
module.exports.sectionText = sectionText;
module.exports.claimsIn = claimsIn;
module.exports.mapClaims = mapClaims;
