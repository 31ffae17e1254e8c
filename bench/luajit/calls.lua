-- Dynamic calls through function references, the way scripts call virtual methods: a table of
-- operations picked by index, and objects that carry their own method. LuaJIT form: bit
-- operations through its `bit` module.
local bit = require("bit")
local N = 9000000
local MOD = 1000003

local function op_add(a, b) return (a + b) % MOD end
local function op_sub(a, b) return (a + MOD - b % MOD) % MOD end
local function op_mul(a, b) return (a * 3 + b) % MOD end
local function op_xor(a, b) return bit.bxor(a, b) % MOD end

local function shape_area(self, k) return self[2] * self[3] + k end
local function shape_perimeter(self, k) return 2 * (self[2] + self[3]) + k end

local ops = { op_add, op_sub, op_mul, op_xor }

local shapes = {}
for i = 0, 15 do
    local method = shape_area
    if i % 2 == 1 then method = shape_perimeter end
    shapes[i + 1] = { method, i + 1, i + 2 }
end

local acc = 1
local total = 0
for i = 0, N - 1 do
    local f = ops[bit.band(i, 3) + 1]
    acc = f(acc, i)
    local s = shapes[bit.band(i, 15) + 1]
    total = (total + s[1](s, bit.band(i, 255))) % MOD
end
print("calls acc " .. acc .. " total " .. total)
if acc ~= 402933 or total ~= 988648 then error("wrong result") end
