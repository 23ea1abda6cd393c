// The TextMate grammar, run by the tokenizer editors use: each line's tokens must get their scopes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vsctm from 'vscode-textmate';
import oniguruma from 'vscode-oniguruma';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const grammarPath = path.join(here, '..', '..', 'editors', 'lirn.tmLanguage.json');

// Stand-ins for the embedded languages' grammars: enough to show that block bodies reach them.
// Like the real ones they read strings whole, so a brace inside one does not end the block.
const embedded = {
  'source.sql': {
    scopeName: 'source.sql',
    patterns: [
      { match: '\\b(SELECT|FROM|WHERE)\\b', name: 'keyword.other.sql' },
      { begin: '"', end: '"', name: 'string.quoted.double.sql' },
    ],
  },
  'source.python': { scopeName: 'source.python', patterns: [{ match: '\\b(def|return)\\b', name: 'keyword.control.python' }] },
  'source.shell': { scopeName: 'source.shell', patterns: [{ match: '\\becho\\b', name: 'support.function.builtin.shell' }] },
};

async function loadGrammar() {
  const wasm = readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (sources) => new oniguruma.OnigScanner(sources),
      createOnigString: (text) => new oniguruma.OnigString(text),
    }),
    loadGrammar: async (scopeName) => {
      if (scopeName === 'source.lirn') return vsctm.parseRawGrammar(readFileSync(grammarPath, 'utf8'), grammarPath);
      return embedded[scopeName] ?? null;
    },
  });
  return registry.loadGrammar('source.lirn');
}

// Scopes of every token of `lines`, as [text, scopes] pairs, carrying state across lines.
function tokenize(grammar, lines) {
  let state = vsctm.INITIAL;
  const out = [];
  for (const line of lines) {
    const result = grammar.tokenizeLine(line, state);
    for (const token of result.tokens) out.push([line.slice(token.startIndex, token.endIndex), token.scopes]);
    state = result.ruleStack;
  }
  return out;
}

// Each case: source lines, then [token text, scope it must carry] pairs (the first token with that text).
const cases = [
  [['# a note'], [['# a note', 'comment.line.number-sign.lirn']]],
  [['x = 1 /* block', 'still */ y'], [['still ', 'comment.block.lirn'], ['y', 'variable.other.lirn']]],
  [['s = "a\\n{b}"'], [['\\n', 'constant.character.escape.lirn'], ['{b}', 'string.quoted.double.lirn']]],
  [["t = 'single'"], [['single', 'string.quoted.single.lirn']]],
  [['x = f"total={a + b}!"'], [
    ['f', 'storage.type.string.lirn'],
    ['total=', 'string.quoted.double.f.lirn'],
    ['{', 'punctuation.section.interpolation.begin.lirn'],
    ['a', 'meta.interpolation.lirn'],
    ['+', 'keyword.operator.arithmetic.lirn'],
    ['!', 'string.quoted.double.f.lirn'],
  ]],
  [['y = f"""many {n}', 'lines"""'], [['n', 'meta.interpolation.lirn'], ['lines', 'string.quoted.triple.f.lirn']]],
  [['z = """raw {not a hole}', '"""'], [['raw {not a hole}', 'string.quoted.triple.lirn']]],
  [['n = 42 + 3.14'], [['42', 'constant.numeric.lirn'], ['3.14', 'constant.numeric.lirn']]],
  [['agent Writer {'], [['agent', 'storage.type.declaration.lirn'], ['Writer', 'entity.name.type.lirn']]],
  [['  task Draft { }'], [['task', 'storage.type.task.lirn'], ['Draft', 'entity.name.function.task.lirn']]],
  [['func greet(name) { return name }'], [
    ['greet', 'entity.name.function.lirn'], ['return', 'keyword.control.lirn'],
  ]],
  [['  provider ollama', '  model qwen2.5:7b-q4_K'], [
    ['ollama', 'constant.other.model.lirn'], ['qwen2.5:7b-q4_K', 'constant.other.model.lirn'],
  ]],
  [['r = a >> B >> [C, D]', 'x = Writer->Draft(1)'], [
    ['>>', 'keyword.operator.pipeline.lirn'], ['->', 'keyword.operator.arrow.lirn'],
  ]],
  [['t = file->read("a")'], [['file', 'support.class.module.lirn'], ['read', 'support.function.module.lirn']]],
  [['if ok and not done { raise "x" }'], [
    ['if', 'keyword.control.lirn'], ['and', 'keyword.operator.logical.lirn'], ['done', 'constant.language.lirn'],
  ]],
  [['sql { SELECT name FROM t WHERE x = "}" }', 'after = 1'], [
    ['sql', 'keyword.other.interop.lirn'],
    ['SELECT', 'keyword.other.sql'],
    ['SELECT', 'meta.embedded.block.sql'],
    [' name ', 'meta.embedded.block.sql'],
    ['after', 'variable.other.lirn'],
  ]],
  [['python [a = 1] {', '  def f(d): return {"k": d}', '}', 'done'], [
    ['python', 'keyword.other.interop.lirn'],
    ['def', 'keyword.control.python'],
    ['def', 'meta.embedded.block.python'],
    ['done', 'constant.language.lirn'],
  ]],
  [['shell { echo hi }'], [['echo', 'meta.embedded.block.shellscript']]],
];

test('grammar scopes', async () => {
  const grammar = await loadGrammar();
  assert.ok(grammar, 'the grammar loads');
  for (const [lines, expected] of cases) {
    const tokens = tokenize(grammar, lines);
    for (const [text, scope] of expected) {
      const found = tokens.filter(([t]) => t === text);
      assert.ok(found.length > 0, `no token '${text}' in ${JSON.stringify(lines)}: ${JSON.stringify(tokens)}`);
      assert.ok(found.some(([, scopes]) => scopes.includes(scope)),
        `'${text}' in ${JSON.stringify(lines)} lacks ${scope}: ${JSON.stringify(found.map(([, s]) => s))}`);
    }
  }
});

test('the closing brace of an embedded block is the one the lexer takes', async () => {
  const grammar = await loadGrammar();
  const tokens = tokenize(grammar, ['python {', '  x = {"a": {"b": 1}}', '}', 'y = 2']);
  const y = tokens.find(([t]) => t === 'y');
  assert.ok(y && !y[1].some((s) => s.startsWith('meta.embedded')), JSON.stringify(tokens));
});
