-- Arrays of one million integers: fill from a 32-bit linear congruential generator, sum, sort
-- in place with a recursive quicksort (middle pivot, recursion on the smaller part), then check
-- order and contents. Lua indexes from 1, Oriel from 0; the pivots chosen are the same.
-- LuaJIT (Lua 5.1 numbers are doubles, no integer operators): the 32-bit arithmetic is done
-- with exact double modulo, which gives the same values as ../lua/array.lua.
local N = 1000000

local function fill(a, n, seed)
    local state = seed
    for i = 1, n do
        state = (state * 1664525 % 4294967296 + 1013904223) % 4294967296
        a[i] = math.floor(state / 256)
    end
end

-- Wrapping 32-bit sum, returned as a signed value like Oriel's add32.
local function sum(a, n)
    local s = 0
    for i = 1, n do
        s = (s + a[i]) % 4294967296
    end
    if s >= 0x80000000 then s = s - 0x100000000 end
    return s
end

local function quicksort(a, lo, hi)
    while lo < hi do
        local p = a[math.floor((lo + hi) / 2)]
        local i, j = lo, hi
        while i <= j do
            while a[i] < p do i = i + 1 end
            while a[j] > p do j = j - 1 end
            if i <= j then
                local t = a[i]
                a[i] = a[j]
                a[j] = t
                i = i + 1
                j = j - 1
            end
        end
        if j - lo < hi - i then
            quicksort(a, lo, j)
            lo = i
        else
            quicksort(a, i, hi)
            hi = j
        end
    end
end

local a = {}
fill(a, N, 12345)
local before = sum(a, N)
quicksort(a, 1, N)
local after = sum(a, N)
for i = 2, N do
    if a[i - 1] > a[i] then error("not sorted at " .. i) end
end
print("array sum " .. before .. " min " .. a[1] .. " median " .. a[math.floor(N / 2) + 1] .. " max " .. a[N])
if before ~= after then error("sum changed by sorting") end
if before ~= -785961654 or a[1] ~= 20 or a[math.floor(N / 2) + 1] ~= 8387147 or a[N] ~= 16777194 then
    error("wrong result")
end
