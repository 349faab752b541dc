// Answers the text-language benchmark's items with an identifier published on npm, at its best:
// its largest database, loaded once, every line asked in the same process.
//
//   node npm-peers.mjs <eld|franc-all|tinyld|cld> <items file> [node_modules folder]
//
// The items file holds one text per line. The first line written is "languages" and, after a
// tab, the comma-separated codes (the benchmark's two-letter codes) the peer can answer; then one
// line per item: the code it answered (empty for none) and, after a tab, 1 or 0 when the peer
// says whether its answer is reliable, "-" when it says nothing. Modules are looked up in the
// node_modules folder given, else in the current folder's.
import {readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {pathToFileURL} from 'node:url';
import path from 'node:path';

const [peer, itemsFile, modulesFolder] = process.argv.slice(2);
const modules = path.resolve(modulesFolder ?? 'node_modules');
const resolveFrom = createRequire(path.join(modules, 'noop.js'));
const load = (name) => import(pathToFileURL(path.join(modules, name)).href);

// ISO 639-3 codes (franc) of the benchmark's languages; the first that franc knows counts.
const threeLetter = {
  af: ['afr'], am: ['amh'], an: ['arg'], ar: ['arb', 'ara'], as: ['asm'], ast: ['ast'],
  be: ['bel'], bg: ['bul'], bn: ['ben'], bo: ['bod'], br: ['bre'], bs: ['bos'], ca: ['cat'],
  chr: ['chr'], crh: ['crh'], cs: ['ces'], cy: ['cym'], da: ['dan'], de: ['deu'], dv: ['div'],
  el: ['ell'], en: ['eng'], eo: ['epo'], es: ['spa'], et: ['ekk', 'est'], eu: ['eus'],
  fa: ['pes', 'fas'], fi: ['fin'], fo: ['fao'], fr: ['fra'], fur: ['fur'], ga: ['gle'],
  gd: ['gla'], gl: ['glg'], gu: ['guj'], he: ['heb'], hi: ['hin'], hr: ['hrv'], hu: ['hun'],
  hy: ['hye'], id: ['ind'], it: ['ita'], ja: ['jpn'], ka: ['kat'], kk: ['kaz'], km: ['khm'],
  kn: ['kan'], ko: ['kor'], ky: ['kir'], lo: ['lao'], lt: ['lit'], lv: ['lvs', 'lav'],
  mk: ['mkd'], ml: ['mal'], mn: ['khk', 'mon'], mr: ['mar'], ms: ['zlm', 'zsm', 'msa'],
  my: ['mya'], nb: ['nob'], ne: ['npi', 'nep'], nl: ['nld'], nn: ['nno'], oc: ['oci'],
  or: ['ory', 'ori'], pa: ['pan'], pl: ['pol'], pt: ['por'], ro: ['ron'], ru: ['rus'],
  si: ['sin'], sk: ['slk'], sl: ['slv'], sq: ['als', 'sqi'], sr: ['srp'], sv: ['swe'],
  sw: ['swh', 'swa'], syr: ['syr'], ta: ['tam'], te: ['tel'], th: ['tha'], tl: ['tgl'],
  tr: ['tur'], ug: ['uig'], uk: ['ukr'], ur: ['urd'], uz: ['uzn', 'uzb'], vi: ['vie'],
  zh: ['cmn', 'zho'],
};
// Two-letter codes the peers spell otherwise.
const renamed = {no: 'nb', iw: 'he', in: 'id', fil: 'tl', 'zh-cn': 'zh', 'zh-tw': 'zh',
                 'zh-Hant': 'zh', 'zh-Hans': 'zh'};
const ours = (code) => renamed[code] ?? code;

async function peerOf(name) {
  if (name === 'eld') {
    const {eld} = await load('eld/src/entries/static.large.js');
    const languages = Object.values(eld.info().Languages).map(ours);
    return {languages, detect: (t) => {
      const r = eld.detect(t);
      return [ours(r.language), r.language ? (r.isReliable() ? '1' : '0') : '-'];
    }};
  }
  if (name === 'franc-all') {
    const {franc} = await load('franc-all/index.js');
    const {data} = await load('franc-all/data.js');
    const known = new Set(Object.values(data).flatMap((byScript) => Object.keys(byScript)));
    // franc answers some scripts without trigrams (Korean, Greek …): those count as known.
    for (const code of ['cmn', 'jpn', 'kor', 'ell', 'heb', 'tha', 'kat', 'hye', 'khm', 'lao',
                        'sin', 'tam', 'tel', 'kan', 'mal', 'guj', 'pan', 'ory', 'mya', 'bod',
                        'div', 'chr', 'syr']) {
      known.add(code);
    }
    const back = new Map();
    for (const [code, alternatives] of Object.entries(threeLetter)) {
      for (const alternative of alternatives) {
        if (!back.has(alternative)) back.set(alternative, code);
      }
    }
    const languages = Object.entries(threeLetter)
                          .filter(([, alternatives]) => alternatives.some((a) => known.has(a)))
                          .map(([code]) => code);
    return {languages, detect: (t) => {
      const answer = franc(t, {minLength: 1});
      return [back.get(answer) ?? (answer === 'und' ? '' : answer), '-'];
    }};
  }
  if (name === 'tinyld') {
    const tinyld = await load('tinyld/dist/tinyld.heavy.node.mjs');
    const languages = tinyld.supportedLanguages.map((code) => ours(tinyld.toISO2(code)));
    return {languages, detect: (t) => [ours(tinyld.detect(t)), '-']};
  }
  if (name === 'cld') {
    const cld = resolveFrom('cld');
    const languages = Object.values(cld.LANGUAGES).map(ours);
    return {languages, detect: async (t) => {
      try {
        const r = await cld.detect(t);
        return [ours(r.languages[0]?.code ?? ''), r.reliable ? '1' : '0'];
      } catch {
        return ['', '0']; // "Failed to identify language"
      }
    }};
  }
  throw new Error(`unknown peer ${name}`);
}

const p = await peerOf(peer);
const lines = readFileSync(itemsFile, 'utf8').split('\n');
if (lines.at(-1) === '') lines.pop();
const out = [`languages\t${[...new Set(p.languages)].filter(Boolean).join(',')}`];
for (const line of lines) {
  out.push((await p.detect(line)).join('\t'));
}
process.stdout.write(out.join('\n') + '\n');
