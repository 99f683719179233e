// SPDX-License-Identifier: MIT
// The provider's state on disk (server.mjs --state-dir), so that a restart keeps what the demo's
// person made: the folder (0700) holds three JSON files (0600), each replaced whole by a write to
// a temporary file and a rename, so a file is always the old one or the new one:
//
//   keys.json      the ID token signing key and the cookie keys (a session cookie, an ID token
//                  given as id_token_hint, stay valid across a restart)
//   oidc.json      oidc-provider's records (sessions, grants, codes, access and refresh tokens,
//                  interactions), each with its expiry; expired ones are dropped when loaded
//   passkeys.json  the registered passkeys: credential id, public key, signature counter,
//                  transports, account and user handle
//
// A file that cannot be read as this module wrote it stops the start with a message naming it;
// it is left as it is. Without --state-dir the provider keeps everything in memory.
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, open, readFile, readdir, rename, rm } from 'node:fs/promises';
import path from 'node:path';

const VERSION = 1;

export class StateError extends Error {}

// One JSON file, written whole. save() answers once the value that `snapshot()` gives at the
// start of a write is on disk; saves asked for during a write share the next one.
class JsonFile {
  #file;
  #snapshot;
  #writing = Promise.resolve();
  #next;

  constructor(file, snapshot) {
    this.#file = file;
    this.#snapshot = snapshot;
  }

  get file() { return this.#file; }

  // Settles once every save asked for so far is on disk (or has failed).
  settled() { return (this.#next ?? this.#writing).catch(() => {}); }

  async read() {
    let text;
    try {
      text = await readFile(this.#file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return undefined;
      throw new StateError(`cannot read ${this.#file}: ${err.message}`);
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (err) {
      throw new StateError(`${this.#file} is not valid JSON (${err.message}); scripts/demo --reset removes it`);
    }
    if (value?.version !== VERSION) {
      throw new StateError(`${this.#file} is not a state file of this provider (version ${VERSION}); scripts/demo --reset removes it`);
    }
    return value;
  }

  save() {
    this.#next ??= this.#writing.catch(() => {}).then(() => {
      this.#next = undefined;
      this.#writing = this.#write(JSON.stringify({ version: VERSION, ...this.#snapshot() }));
      return this.#writing;
    });
    return this.#next;
  }

  async #write(text) {
    const temporary = `${this.#file}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`;
    const handle = await open(temporary, 'wx', 0o600);
    try {
      await handle.writeFile(text);
      await handle.sync();
    } finally {
      await handle.close();
    }
    try {
      await rename(temporary, this.#file);
    } catch (err) {
      await rm(temporary, { force: true });
      throw err;
    }
  }
}

const GRANTABLE = new Set(['AccessToken', 'AuthorizationCode', 'RefreshToken', 'DeviceCode',
  'BackchannelAuthenticationRequest']);

// oidc-provider's records: `${model}:${id}` -> { payload, expiresAt (ms since the epoch, or null) }.
class Records {
  #records = new Map();
  #file;

  constructor(file) {
    this.#file = new JsonFile(file, () => ({ records: this.#live() }));
  }

  async load() {
    const stored = await this.#file.read();
    if (stored === undefined) return;
    if (!Array.isArray(stored.records)) throw new StateError(`${this.#file.file} holds no records`);
    const now = Date.now();
    for (const entry of stored.records) {
      const [key, record] = Array.isArray(entry) ? entry : [];
      if (typeof key !== 'string' || typeof record?.payload !== 'object' || record.payload === null) {
        throw new StateError(`${this.#file.file} holds a record this provider did not write`);
      }
      if (record.expiresAt === null || record.expiresAt > now) this.#records.set(key, record);
    }
  }

  #live() {
    const now = Date.now();
    return [...this.#records].filter(([, r]) => r.expiresAt === null || r.expiresAt > now);
  }

  get(key) {
    const record = this.#records.get(key);
    if (!record) return undefined;
    if (record.expiresAt !== null && record.expiresAt <= Date.now()) {
      this.#records.delete(key);
      return undefined;
    }
    return record.payload;
  }

  set(key, payload, expiresIn) {
    const expiresAt = typeof expiresIn === 'number' ? Date.now() + expiresIn * 1000 : null;
    this.#records.set(key, { payload, expiresAt });
    return this.#file.save();
  }

  delete(...keys) {
    let changed = false;
    for (const key of keys) changed = this.#records.delete(key) || changed;
    return changed ? this.#file.save() : Promise.resolve();
  }

  save() { return this.#file.save(); }

  settled() { return this.#file.settled(); }

  find(predicate) {
    for (const [key, { payload }] of this.#records) {
      if (this.get(key) !== undefined && predicate(key, payload)) return [key, payload];
    }
    return undefined;
  }

  keys(predicate) {
    return [...this.#records].filter(([key, { payload }]) => predicate(key, payload)).map(([key]) => key);
  }
}

// oidc-provider's adapter interface over the records, one instance per model.
function adapterOver(records) {
  return class FileAdapter {
    constructor(model) {
      this.model = model;
    }

    key(id) { return `${this.model}:${id}`; }

    async upsert(id, payload, expiresIn) { await records.set(this.key(id), payload, expiresIn); }

    async find(id) { return records.get(this.key(id)); }

    async findByUid(uid) {
      return records.find((key, payload) => key.startsWith(`${this.model}:`) && payload.uid === uid)?.[1];
    }

    async findByUserCode(userCode) {
      return records.find((key, payload) => key.startsWith(`${this.model}:`) && payload.userCode === userCode)?.[1];
    }

    async consume(id) {
      const payload = records.get(this.key(id));
      if (!payload) return;
      payload.consumed = Math.floor(Date.now() / 1000);
      await records.save();
    }

    async destroy(id) { await records.delete(this.key(id)); }

    async revokeByGrantId(grantId) {
      await records.delete(...records.keys((key, payload) =>
        GRANTABLE.has(key.slice(0, key.indexOf(':'))) && payload.grantId === grantId));
    }
  };
}

// The passkeys as login-passkey.mjs keeps them (publicKey a Uint8Array), base64url on disk.
class PasskeyFile {
  #file;
  #passkeys = [];

  constructor(file) {
    this.#file = new JsonFile(file, () => ({
      passkeys: this.#passkeys.map((p) => ({ ...p, publicKey: Buffer.from(p.publicKey).toString('base64url') })),
    }));
  }

  async load() {
    const stored = await this.#file.read();
    if (stored === undefined) return [];
    if (!Array.isArray(stored.passkeys)) throw new StateError(`${this.#file.file} holds no passkeys`);
    return stored.passkeys.map((p) => {
      if (typeof p?.id !== 'string' || typeof p.publicKey !== 'string' || !Number.isInteger(p.counter)
        || typeof p.accountId !== 'string' || typeof p.userHandle !== 'string') {
        throw new StateError(`${this.#file.file} holds a passkey this provider did not write`);
      }
      return { ...p, publicKey: new Uint8Array(Buffer.from(p.publicKey, 'base64url')) };
    });
  }

  // Writes `passkeys` (all of them, as they are now).
  save(passkeys) {
    this.#passkeys = [...passkeys];
    return this.#file.save();
  }

  settled() { return this.#file.settled(); }
}

// Opens (making it when missing) the state folder `dir`; answers what the provider's parts use:
// `adapter` for oidc-provider, `keys()` (made and saved on the first start), and `passkeys`.
export async function openState(dir, { makeKeys }) {
  try {
    await mkdir(dir, { recursive: true, mode: 0o700 });
    await chmod(dir, 0o700);
    // A write that a stop cut short leaves its temporary file; the state file itself is whole.
    for (const name of await readdir(dir)) {
      if (name.endsWith('.tmp')) await rm(path.join(dir, name), { force: true });
    }
  } catch (err) {
    throw new StateError(`cannot use the state folder ${dir}: ${err.message}`);
  }

  const records = new Records(path.join(dir, 'oidc.json'));
  await records.load();
  const passkeys = new PasskeyFile(path.join(dir, 'passkeys.json'));
  const storedPasskeys = await passkeys.load();

  const keyFile = new JsonFile(path.join(dir, 'keys.json'), () => keyValues);
  let keyValues = await keyFile.read();
  if (keyValues !== undefined && (typeof keyValues.jwk !== 'object' || !Array.isArray(keyValues.cookieKeys))) {
    throw new StateError(`${keyFile.file} holds no keys`);
  }
  if (keyValues === undefined) {
    keyValues = await makeKeys();
    await keyFile.save();
  }

  return {
    dir,
    adapter: adapterOver(records),
    keys: { jwk: keyValues.jwk, cookieKeys: keyValues.cookieKeys },
    passkeys: { stored: storedPasskeys, save: (all) => passkeys.save(all) },
    // Settles once every write asked for so far is on disk.
    settled: () => Promise.all([records.settled(), passkeys.settled(), keyFile.settled()]),
  };
}
