-- SHA-256 of a large byte array in plain script code, the way the game's keystream cipher is
-- written: message padding, the 64-word schedule and the compression rounds on 32-bit words.
-- Lua integers are 64 bits wide, so sums and left shifts are masked back to 32 bits.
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

-- The message bytes followed by the padding: 0x80, zeros, and the bit length as 64 bits
-- (big-endian).
local function padded_message(size, seed)
    local total = (size + 9 + 63) // 64 * 64
    local m = {}
    local state = seed
    for i = 1, size do
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        m[i] = state >> 24
    end
    m[size + 1] = 0x80
    for i = size + 2, total do m[i] = 0 end
    local bits = size * 8   -- below 2^32: the upper four length bytes stay 0
    for i = 0, 3 do
        m[total - i] = (bits >> (8 * i)) & 0xFF
    end
    return m, total
end

local function sha256(m, total)
    local h0, h1, h2, h3 = 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a
    local h4, h5, h6, h7 = 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
    local w = {}
    for p = 1, total, 64 do
        for t = 1, 16 do
            local q = p + (t - 1) * 4
            w[t] = (m[q] << 24) | (m[q + 1] << 16) | (m[q + 2] << 8) | m[q + 3]
        end
        for t = 17, 64 do
            local x = w[t - 15]
            local y = w[t - 2]
            local s0 = ((x >> 7) | (x << 25)) ~ ((x >> 18) | (x << 14)) ~ (x >> 3)
            local s1 = ((y >> 17) | (y << 15)) ~ ((y >> 19) | (y << 13)) ~ (y >> 10)
            w[t] = (w[t - 16] + (s0 & 0xFFFFFFFF) + w[t - 7] + (s1 & 0xFFFFFFFF)) & 0xFFFFFFFF
        end
        local a, b, c, d, e, f, g, h = h0, h1, h2, h3, h4, h5, h6, h7
        for t = 1, 64 do
            local s1 = ((e >> 6) | (e << 26)) ~ ((e >> 11) | (e << 21)) ~ ((e >> 25) | (e << 7))
            local ch = (e & f) ~ (~e & g)
            local t1 = (h + (s1 & 0xFFFFFFFF) + ch + K[t] + w[t]) & 0xFFFFFFFF
            local s0 = ((a >> 2) | (a << 30)) ~ ((a >> 13) | (a << 19)) ~ ((a >> 22) | (a << 10))
            local maj = (a & b) ~ (a & c) ~ (b & c)
            local t2 = ((s0 & 0xFFFFFFFF) + maj) & 0xFFFFFFFF
            h = g
            g = f
            f = e
            e = (d + t1) & 0xFFFFFFFF
            d = c
            c = b
            b = a
            a = (t1 + t2) & 0xFFFFFFFF
        end
        h0 = (h0 + a) & 0xFFFFFFFF
        h1 = (h1 + b) & 0xFFFFFFFF
        h2 = (h2 + c) & 0xFFFFFFFF
        h3 = (h3 + d) & 0xFFFFFFFF
        h4 = (h4 + e) & 0xFFFFFFFF
        h5 = (h5 + f) & 0xFFFFFFFF
        h6 = (h6 + g) & 0xFFFFFFFF
        h7 = (h7 + h) & 0xFFFFFFFF
    end
    return { h0, h1, h2, h3, h4, h5, h6, h7 }
end

local m, total = padded_message(SIZE, 12345)
local digest = sha256(m, total)
local text = ""
for i = 1, 8 do text = text .. string.format("%08x", digest[i]) end
print("sha256 " .. text)
if text ~= "a20baffd108a6418875f971fcdb601faa8399ff401075b9d8f99a13629d4ca28" then error("wrong result") end
