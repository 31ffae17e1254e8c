// The game protocol as the browser speaks it: the length-prefixed framing, the field
// encodings, encrypted blocks, the client packets it sends and the server packets it reads,
// and the local account mode's cookie arithmetic. Every value is little-endian.

import { KeystreamCipher, asciiBytes, concatBytes, hex, hmacSha256, sha256 } from "./crypto.js";

export const VERSION = 2;
export const MAX_PACKET_SIZE = 32768;

export const PACKET = Object.freeze({
    PRELOGIN: 0, LOGIN: 1, ERROR: 2, ADD_CELL: 3, REMOVE_CELL: 4, UPDATE_CELLS: 5, INPUT: 6,
    ACTION: 7, ADD_PELLETS: 8, REMOVE_PELLETS: 9, GROW_PELLET: 10, CLEAR_VIEW: 11,
    LEADERBOARD: 12, CHAT: 13, SKIN_DATA: 14, KICK_PLAYER: 15, REPLAY_REQUEST: 16,
    REPLAY_CHALLENGE: 17, REPLAY_DATA: 18, SERVER_INFO_REQUEST: 19, SERVER_INFO_RESPONSE: 20,
    SERVER_RULES: 21, SERVER_RULES_CONFIRM: 22,
});

export const CELL_PLAYER = 0, CELL_VIRUS = 1, CELL_EJECTED_MASS = 2;
export const ACTION_SPLIT = 0, ACTION_EJECT_MASS = 1;
export const CHAT_GLOBAL = 0;
export const SYSTEM_TYPE = Object.freeze({
    OTHER: 0, WINDOWS: 1, LINUX: 2, MACOS: 3, HAIKU: 4, IOS: 5, ANDROID: 6, CHROMEOS: 7,
});
export const SYSTEM_FLAG_WEB = 0x01, SYSTEM_FLAG_MOBILE = 0x02;

// Largest plaintexts of the encrypted parts.
const MAX_LOGIN = 4096, MAX_LEADERBOARD = 65536, MAX_CHAT = 4096, MAX_SKIN_DATA = 16384;

export class ProtocolError extends Error {}

const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8");

// ---- Framing ----

/** The unsigned variable-length integer of packet and block prefixes, 7 bits per byte. */
export function varint(value) {
    const out = [];
    value >>>= 0;
    while (value >= 0x80) {
        out.push((value & 0x7f) | 0x80);
        value >>>= 7;
    }
    out.push(value);
    return Uint8Array.from(out);
}

export function frame(payload) {
    if (payload.length > MAX_PACKET_SIZE) throw new ProtocolError("tried to send bigger packet");
    return concatBytes(varint(payload.length), payload);
}

/** Cuts the received byte stream into packet payloads; broken input is a ProtocolError. */
export class FrameReader {
    constructor() {
        this.buf = new Uint8Array(0);
    }

    feed(bytes) {
        this.buf = this.buf.length ? concatBytes(this.buf, bytes) : bytes;
        const packets = [];
        let pos = 0;
        while (true) {
            let size = 0, n = 0, complete = false;
            while (pos + n < this.buf.length && n < 5) {
                const b = this.buf[pos + n];
                size += (b & 0x7f) * 2 ** (7 * n);
                n++;
                if (!(b & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete) {
                if (n === 5) throw new ProtocolError("malformed packet size");
                break;
            }
            if (size > MAX_PACKET_SIZE) {
                throw new ProtocolError(`packet size ${size} is bigger than ${MAX_PACKET_SIZE} bytes`);
            }
            if (this.buf.length - pos - n < size) break;
            packets.push(this.buf.slice(pos + n, pos + n + size));
            pos += n + size;
        }
        this.buf = this.buf.slice(pos);
        return packets;
    }
}

// ---- Fields ----

export class Writer {
    constructor() {
        this.bytes = new Uint8Array(64);
        this.view = new DataView(this.bytes.buffer);
        this.length = 0;
    }

    room(n) {
        if (this.length + n <= this.bytes.length) return;
        const bigger = new Uint8Array(Math.max(this.bytes.length * 2, this.length + n));
        bigger.set(this.bytes);
        this.bytes = bigger;
        this.view = new DataView(bigger.buffer);
    }

    u8(v) {
        if (!(v >= 0 && v <= 255)) throw new ProtocolError("value outside range");
        this.room(1);
        this.bytes[this.length++] = v;
        return this;
    }

    i32(v) {
        this.room(4);
        this.view.setInt32(this.length, v, true);
        this.length += 4;
        return this;
    }

    f32(v) {
        this.room(4);
        this.view.setFloat32(this.length, v, true);
        this.length += 4;
        return this;
    }

    str(text) {
        text = text ?? "";
        if (text.includes("\0")) throw new ProtocolError("string must not contain null characters");
        return this.raw(utf8.encode(text)).u8(0);
    }

    raw(bytes) {
        this.room(bytes.length);
        this.bytes.set(bytes, this.length);
        this.length += bytes.length;
        return this;
    }

    /** bytes after a u8 length */
    bytes8(bytes) {
        return this.u8(bytes.length).raw(bytes);
    }

    finish() {
        return this.bytes.slice(0, this.length);
    }
}

export class Reader {
    constructor(bytes) {
        this.bytes = bytes;
        this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        this.pos = 0;
    }

    need(n) {
        if (this.pos + n > this.bytes.length) throw new ProtocolError("unexpected end of stream");
        const at = this.pos;
        this.pos += n;
        return at;
    }

    u8() { return this.bytes[this.need(1)]; }
    u16() { return this.view.getUint16(this.need(2), true); }
    i32() { return this.view.getInt32(this.need(4), true); }
    u32() { return this.view.getUint32(this.need(4), true); }
    f32() { return this.view.getFloat32(this.need(4), true); }

    take(n) {
        const at = this.need(n);
        return this.bytes.subarray(at, at + n);
    }

    str() {
        const end = this.bytes.indexOf(0, this.pos);
        if (end < 0) throw new ProtocolError("unexpected end of stream");
        const text = utf8Decoder.decode(this.bytes.subarray(this.pos, end));
        this.pos = end + 1;
        return text;
    }

    /** An i32 element count that the rest of the packet must be able to hold. */
    count(elementSize) {
        const n = this.i32();
        if (n < 0 || n > (this.bytes.length - this.pos) / elementSize) {
            throw new ProtocolError("unexpected end of stream");
        }
        return n;
    }
}

// ---- Encrypted blocks ----

/**
 * One encrypted block: length prefix, ciphertext, and the HMAC-SHA-256 tag of the ciphertext
 * keyed with the 32 keystream bytes drawn just before the ciphertext's.
 */
export function sealBlock(cipher, plain, maxSize) {
    if (plain.length > maxSize) throw new ProtocolError("tried to encrypt bigger data");
    const macKey = cipher.take(32);
    const text = cipher.process(plain.slice());
    return concatBytes(varint(text.length), text, hmacSha256(macKey, text));
}

/** Reads one encrypted block from reader and returns a Reader over its plaintext. */
export function openBlock(cipher, reader, maxSize) {
    if (!cipher) throw new ProtocolError("cipher not initialized");
    let length = 0;
    for (let i = 0; i < 5; i++) {
        const b = reader.u8();
        if (i === 4 && (b & 0x80)) throw new ProtocolError("malformed size");
        length += (b & 0x7f) * 2 ** (7 * i);
        if (!(b & 0x80)) break;
    }
    if (length > maxSize) throw new ProtocolError("tried to decrypt bigger data");
    const macKey = cipher.take(32);
    const text = reader.take(length).slice();
    const tag = reader.take(32);
    const expected = hmacSha256(macKey, text);
    let diff = 0;
    for (let i = 0; i < 32; i++) diff |= tag[i] ^ expected[i];
    if (diff) throw new ProtocolError("encrypted data modified (possible man in the middle attack)");
    return new Reader(cipher.process(text));
}

/** The client's ciphers for a session secret: it decrypts with the server's key. */
export function clientCiphers(secret) {
    const clientKey = sha256(concatBytes(asciiBytes("client"), secret));
    const serverKey = sha256(concatBytes(asciiBytes("server"), secret));
    return { inCipher: new KeystreamCipher(serverKey), outCipher: new KeystreamCipher(clientKey) };
}

// ---- Local accounts ----

export function localAccountId(cookie) {
    return "guest-" + hex(sha256(cookie)).slice(0, 12);
}

export function localSessionSecret(cookie) {
    return hmacSha256(cookie, asciiBytes("blobverse local session"));
}

// ---- Client packets ----

export function encodePrelogin(cookie, version = VERSION) {
    return new Writer().u8(PACKET.PRELOGIN).u8(version).bytes8(cookie).finish();
}

export function encodeLogin(cipher, nick, systemType, systemFlags) {
    const plain = new Writer().u8(VERSION).u8(systemType).u8(systemFlags).str(nick).finish();
    return new Writer().u8(PACKET.LOGIN).raw(sealBlock(cipher, plain, MAX_LOGIN)).finish();
}

export function encodeInput(x, y) {
    return new Writer().u8(PACKET.INPUT).f32(x).f32(y).finish();
}

export function encodeAction(action) {
    return new Writer().u8(PACKET.ACTION).u8(action).finish();
}

/** The server fills in the sender's account id and nick. */
export function encodeChat(cipher, message) {
    const plain = new Writer().u8(CHAT_GLOBAL).str("").str("").str(message).i32(0).finish();
    return new Writer().u8(PACKET.CHAT).raw(sealBlock(cipher, plain, MAX_CHAT)).finish();
}

export function encodeRulesConfirm() {
    return Uint8Array.of(PACKET.SERVER_RULES_CONFIRM);
}

// ---- Server packets ----

const readers = {
    [PACKET.ERROR]: (r) => ({ reason: r.str() }),
    [PACKET.ADD_CELL]: (r) => ({
        id: r.i32(), cellType: r.u8(), x: r.f32(), y: r.f32(), size: r.f32(), color: r.u32(),
        account: r.str(), nick: r.str(), own: r.u8() !== 0,
    }),
    [PACKET.REMOVE_CELL]: (r) => ({ id: r.i32() }),
    [PACKET.UPDATE_CELLS]: (r) => {
        const n = r.count(16);
        const cells = new Array(n);
        for (let i = 0; i < n; i++) cells[i] = { id: r.i32(), x: r.f32(), y: r.f32(), size: r.f32() };
        return { cells };
    },
    [PACKET.ADD_PELLETS]: (r) => {
        const n = r.count(20);
        const pellets = new Array(n);
        for (let i = 0; i < n; i++) {
            pellets[i] = { id: r.i32(), x: r.f32(), y: r.f32(), size: r.f32(), color: r.u32() };
        }
        return { pellets };
    },
    [PACKET.REMOVE_PELLETS]: (r) => {
        const n = r.count(4);
        const ids = new Array(n);
        for (let i = 0; i < n; i++) ids[i] = r.i32();
        return { ids };
    },
    [PACKET.GROW_PELLET]: (r) => ({ id: r.i32(), size: r.f32() }),
    [PACKET.CLEAR_VIEW]: () => ({}),
    [PACKET.LEADERBOARD]: (r, version, cipher) => {
        const e = openBlock(cipher, r, MAX_LEADERBOARD);
        const entries = [];
        for (let n = e.u8(); n > 0; n--) entries.push({ nick: e.str(), style: e.i32() });
        const ownPlace = e.u16();
        return { entries, ownPlace, ownNick: version >= 2 ? e.str() : null };
    },
    [PACKET.CHAT]: (r, version, cipher) => {
        const e = openBlock(cipher, r, MAX_CHAT);
        return { kind: e.u8(), account: e.str(), nick: e.str(), message: e.str(), style: e.i32() };
    },
    [PACKET.SKIN_DATA]: (r, version, cipher) => {
        // Skins are not shown, but the block must be read to keep the keystream in step.
        const e = openBlock(cipher, r, MAX_SKIN_DATA);
        const level = e.u8();
        return { level: level & 0x7f, account: e.str(), data: e.take(e.u16()) };
    },
    [PACKET.REPLAY_CHALLENGE]: (r) => ({ data: r.take(r.u8()) }),
    [PACKET.REPLAY_DATA]: (r) => {
        const parts = [];
        for (let base = r.i32(); base !== -1; base = r.i32()) parts.push({ base, data: r.take(r.count(1)) });
        return { parts };
    },
    [PACKET.SERVER_INFO_RESPONSE]: (r) => ({ players: r.u16(), maxPlayers: r.u16(), bots: r.u16() }),
    [PACKET.SERVER_RULES]: (r) => {
        const rules = [];
        for (let n = r.u8(); n > 0; n--) rules.push(r.str());
        return { rules };
    },
};

/** One server packet from its payload; encrypted parts advance inCipher. */
export function decodeServerPacket(payload, version, inCipher) {
    const r = new Reader(payload);
    const type = r.u8();
    const read = readers[type];
    if (!read) throw new ProtocolError(`unexpected packet type (${type})`);
    const packet = read(r, version, inCipher);
    packet.type = type;
    return packet;
}
