-- Recursive Fibonacci: the cost of script-to-script calls and returns.
local function fib(n)
    if n < 2 then return n end
    return fib(n - 1) + fib(n - 2)
end

local N = 36
local r = fib(N)
print("fib(" .. N .. ") = " .. r)
if r ~= 14930352 then error("wrong result " .. r) end
