-- Hash tables with string keys: build the keys, insert them, look every one up several times,
-- probe keys that are absent, and update values in place. LuaJIT form: bit operations through
-- its `bit` module.
local bit = require("bit")
local N = 200000
local ROUNDS = 5

local keys = {}
for i = 0, N - 1 do
    keys[i + 1] = "key" .. i
end

local h = {}
for i = 0, N - 1 do
    h[keys[i + 1]] = bit.band(i, 1023)
end

local found = 0
for r = 1, ROUNDS do
    for i = 1, N do
        found = found + h[keys[i]]
    end
end

local missing = 0
for i = 0, N - 1 do
    if h["nokey" .. i] == nil then missing = missing + 1 end
end

for i = 1, N, 2 do
    local k = keys[i]
    h[k] = h[k] + 1
end
local updated = 0
for i = 1, N do
    updated = updated + h[keys[i]]
end

print("hash found " .. found .. " missing " .. missing .. " updated " .. updated)
if found ~= 510936800 or missing ~= N or updated ~= 102287360 then error("wrong result") end
