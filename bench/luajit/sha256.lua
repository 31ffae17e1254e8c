-- SHA-256 of a large byte array in plain script code, the way the game's keystream cipher is
-- written: message padding, the 64-word schedule and the compression rounds on 32-bit words.
-- LuaJIT form: its `bit` module works on 32-bit words (results are signed), sums of words are
-- exact in doubles and brought back to 32 bits with bit.tobit.
local bit = require("bit")
local band, bor, bxor, bnot = bit.band, bit.bor, bit.bxor, bit.bnot
local rshift, lshift, ror, tobit = bit.rshift, bit.lshift, bit.ror, bit.tobit
local SIZE = 4000000

local K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}
for i = 1, 64 do K[i] = tobit(K[i]) end

-- The message bytes followed by the padding: 0x80, zeros, and the bit length as 64 bits
-- (big-endian).
local function padded_message(size, seed)
    local total = math.floor((size + 9 + 63) / 64) * 64
    local m = {}
    local state = seed
    for i = 1, size do
        state = (state * 1664525 % 4294967296 + 1013904223) % 4294967296
        m[i] = math.floor(state / 16777216)
    end
    m[size + 1] = 0x80
    for i = size + 2, total do m[i] = 0 end
    local bits = size * 8   -- below 2^32: the upper four length bytes stay 0
    for i = 0, 3 do
        m[total - i] = band(rshift(bits, 8 * i), 0xFF)
    end
    return m, total
end

local function sha256(m, total)
    local h0, h1, h2, h3 = tobit(0x6a09e667), tobit(0xbb67ae85), tobit(0x3c6ef372), tobit(0xa54ff53a)
    local h4, h5, h6, h7 = tobit(0x510e527f), tobit(0x9b05688c), tobit(0x1f83d9ab), tobit(0x5be0cd19)
    local w = {}
    for p = 1, total, 64 do
        for t = 1, 16 do
            local q = p + (t - 1) * 4
            w[t] = bor(lshift(m[q], 24), lshift(m[q + 1], 16), lshift(m[q + 2], 8), m[q + 3])
        end
        for t = 17, 64 do
            local x = w[t - 15]
            local y = w[t - 2]
            local s0 = bxor(ror(x, 7), ror(x, 18), rshift(x, 3))
            local s1 = bxor(ror(y, 17), ror(y, 19), rshift(y, 10))
            w[t] = tobit(w[t - 16] + s0 + w[t - 7] + s1)
        end
        local a, b, c, d, e, f, g, h = h0, h1, h2, h3, h4, h5, h6, h7
        for t = 1, 64 do
            local s1 = bxor(ror(e, 6), ror(e, 11), ror(e, 25))
            local ch = bxor(band(e, f), band(bnot(e), g))
            local t1 = tobit(h + s1 + ch + K[t] + w[t])
            local s0 = bxor(ror(a, 2), ror(a, 13), ror(a, 22))
            local maj = bxor(band(a, b), band(a, c), band(b, c))
            local t2 = tobit(s0 + maj)
            h = g
            g = f
            f = e
            e = tobit(d + t1)
            d = c
            c = b
            b = a
            a = tobit(t1 + t2)
        end
        h0 = tobit(h0 + a)
        h1 = tobit(h1 + b)
        h2 = tobit(h2 + c)
        h3 = tobit(h3 + d)
        h4 = tobit(h4 + e)
        h5 = tobit(h5 + f)
        h6 = tobit(h6 + g)
        h7 = tobit(h7 + h)
    end
    return { h0, h1, h2, h3, h4, h5, h6, h7 }
end

local m, total = padded_message(SIZE, 12345)
local digest = sha256(m, total)
local text = ""
for i = 1, 8 do text = text .. bit.tohex(digest[i]) end
print("sha256 " .. text)
if text ~= "a20baffd108a6418875f971fcdb601faa8399ff401075b9d8f99a13629d4ca28" then error("wrong result") end
