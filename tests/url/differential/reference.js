// The reference side of the differential test (run.py): Node's WHATWG URL (ada), same input and
// output format as url_differential.cpp.
const lines = require('fs').readFileSync(0, 'latin1').split('\n');
const out = [];
for (const line of lines) {
  if (!line) continue;
  const [hexInput, hexBase] = line.split('\t');
  const input = Buffer.from(hexInput, 'hex').toString('utf8');
  const baseText = hexBase ? Buffer.from(hexBase, 'hex').toString('utf8') : '';
  let base;
  if (baseText) {
    try { base = new URL(baseText); } catch (e) { out.push('BASEFAIL'); continue; }
  }
  try {
    const u = base ? new URL(input, base) : new URL(input);
    const beforeFragment = u.href.split('#')[0];
    out.push([u.href, u.hostname, u.pathname,
              beforeFragment.includes('?') ? '?' + u.search.slice(1) : '-',
              u.href.includes('#') ? '#' + u.hash.slice(1) : '-', u.origin].join('\t'));
  } catch (e) {
    out.push('FAIL');
  }
}
process.stdout.write(out.join('\n') + '\n');
