-- String building: concatenation of literals and numbers into short lines, lines joined into
-- batches that grow to a hundred lines, and numbers turned into text and parsed back. LuaJIT
-- form: its numbers are doubles, so the parsed text needs no conversion to an integer.
local N = 1000000

local total = 0
local batches = 0
local parsed = 0
local batch = ""
for i = 0, N - 1 do
    local line = "item " .. i .. ": " .. i * 3 .. ";"
    total = total + #line
    if i % 100 == 0 then
        batches = batches + #batch
        batch = ""
    end
    batch = batch .. line
    local text = tostring(i * 7)
    parsed = (parsed + tonumber(text)) % 1000003
end
batches = batches + #batch

print("strings total " .. total .. " batches " .. batches .. " parsed " .. parsed)
if total ~= 20518516 or batches ~= total or parsed ~= 42 then error("wrong result") end
