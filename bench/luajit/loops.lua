-- Nested integer loops with arithmetic: the interpreter's dispatch, local slots and integer
-- operators, with no calls and no allocation. Every value stays within 32 bits. LuaJIT form:
-- bit operations through its `bit` module.
local bit = require("bit")
local N = 6000
local M = 6000

local s = 0
local t = 0
for i = 0, N - 1 do
    for j = 0, M - 1 do
        s = (s * 31 + i * j + bit.bxor(i, j)) % 1000003
        t = t + bit.band(i + j, 7) - bit.band(bit.rshift(s, 3), 3)
    end
end
print("loops " .. s .. " " .. t)
if s ~= 333857 or t ~= 71997080 then error("wrong result " .. s .. " " .. t) end
