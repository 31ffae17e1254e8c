// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and the keystream cipher of a game connection.
// All of it is synchronous on purpose: packets are encrypted and decrypted strictly in the
// order they travel, and the browser's own digest API is asynchronous and exists only on
// secure pages, while the game is usually opened over plain http.

const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const INITIAL_HASH = [
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
];

// One compression: w[0..15] hold the block's words on entry; w[16..63] are overwritten.
function compress(h, w) {
    for (let i = 16; i < 64; i++) {
        const x = w[i - 15], y = w[i - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (let i = 0; i < 64; i++) {
        const s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (k + s1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
        const s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        k = g; g = f; f = e; e = (d + t1) | 0;
        d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + k) | 0;
}

function loadWords(w, bytes, off) {
    for (let i = 0; i < 16; i++, off += 4) {
        w[i] = (bytes[off] << 24) | (bytes[off + 1] << 16) | (bytes[off + 2] << 8) | bytes[off + 3];
    }
}

function digestBytes(h) {
    const out = new Uint8Array(32);
    for (let i = 0; i < 8; i++) {
        out[i * 4] = h[i] >>> 24;
        out[i * 4 + 1] = h[i] >>> 16;
        out[i * 4 + 2] = h[i] >>> 8;
        out[i * 4 + 3] = h[i];
    }
    return out;
}

const schedule = new Int32Array(64);

/** The 32-byte SHA-256 digest of a Uint8Array. */
export function sha256(bytes) {
    const h = Int32Array.from(INITIAL_HASH);
    const full = bytes.length & ~63;
    for (let off = 0; off < full; off += 64) {
        loadWords(schedule, bytes, off);
        compress(h, schedule);
    }
    // The tail, the 0x80 marker and the 64-bit bit length fill one or two more blocks.
    const rest = bytes.length - full;
    const tail = new Uint8Array(rest + 9 <= 64 ? 64 : 128);
    tail.set(bytes.subarray(full));
    tail[rest] = 0x80;
    const bits = bytes.length * 8;
    const end = tail.length;
    tail[end - 5] = bits / 0x100000000;
    tail[end - 4] = bits >>> 24;
    tail[end - 3] = bits >>> 16;
    tail[end - 2] = bits >>> 8;
    tail[end - 1] = bits;
    for (let off = 0; off < end; off += 64) {
        loadWords(schedule, tail, off);
        compress(h, schedule);
    }
    return digestBytes(h);
}

export function concatBytes(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let off = 0;
    for (const p of parts) {
        out.set(p, off);
        off += p.length;
    }
    return out;
}

/** HMAC-SHA-256 of message under key (both Uint8Array). */
export function hmacSha256(key, message) {
    if (key.length > 64) key = sha256(key);
    const inner = new Uint8Array(64), outer = new Uint8Array(64);
    for (let i = 0; i < 64; i++) {
        const k = i < key.length ? key[i] : 0;
        inner[i] = k ^ 0x36;
        outer[i] = k ^ 0x5c;
    }
    return sha256(concatBytes(outer, sha256(concatBytes(inner, message))));
}

export function asciiBytes(text) {
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

export function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * The keystream of one direction of a connection. Block n of the stream is
 * SHA-256(key, four zero bytes, n as 32-bit big-endian): one compression over a 40-byte message,
 * so the padded block is laid out once and only the counter word changes.
 */
export class KeystreamCipher {
    constructor(key) {
        if (key.length !== 32) throw new Error("invalid key size");
        this.words = new Int32Array(64);
        loadWords(this.words, concatBytes(key, new Uint8Array(24)), 0);
        this.words[8] = 0;
        this.words[9] = 0;               // the block counter
        this.words[10] = 0x80000000 | 0; // the padding marker
        this.words[15] = 320;            // the message length in bits
        this.message = this.words.slice(0, 16);
        this.block = new Uint8Array(32);
        this.pos = 32;
    }

    refill() {
        if (this.message[9] === 0x7fffffff) throw new Error("keystream exhausted");
        this.words.set(this.message);
        const h = Int32Array.from(INITIAL_HASH);
        compress(h, this.words);
        this.block.set(digestBytes(h));
        this.message[9]++;
        this.pos = 0;
    }

    /** XORs bytes (a Uint8Array) in place with the next keystream bytes. */
    process(bytes) {
        for (let i = 0; i < bytes.length; i++) {
            if (this.pos === 32) this.refill();
            bytes[i] ^= this.block[this.pos++];
        }
        return bytes;
    }

    /** The next count keystream bytes. */
    take(count) {
        return this.process(new Uint8Array(count));
    }
}
