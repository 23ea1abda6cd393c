// The VS Code extension packs with the registry's packaging tool, grammar and client included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const extension = path.join(here, '..', '..', 'editors', 'vscode');
const vsce = path.join(extension, 'node_modules', '.bin', 'vsce');

test('vsce packages the extension', { skip: !existsSync(vsce) && 'the extension\'s packages are not installed' }, () => {
  const out = mkdtempSync(path.join(tmpdir(), 'lirn-vsix-'));
  try {
    const vsix = path.join(out, 'lirn.vsix');
    execFileSync(vsce, ['package', '--out', vsix], { cwd: extension, stdio: 'pipe' });
    // Entry names sit uncompressed in a ZIP's directory.
    const names = readFileSync(vsix).toString('latin1');
    for (const name of ['extension/package.json', 'extension/extension.js', 'extension/language-configuration.json',
      'extension/syntaxes/lirn.tmLanguage.json', 'extension/node_modules/vscode-languageclient/package.json']) {
      assert.ok(names.includes(name), `${name} is missing from the package`);
    }
    const copied = readFileSync(path.join(extension, 'syntaxes', 'lirn.tmLanguage.json'), 'utf8');
    assert.equal(copied, readFileSync(path.join(here, '..', '..', 'editors', 'lirn.tmLanguage.json'), 'utf8'));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
