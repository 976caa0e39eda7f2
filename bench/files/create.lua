-- create: makes arg[1] new files, each of one line, in the current folder.
local n = tonumber(arg[1])
for i = 0, n - 1 do
  local f = io.open(string.format("f%05d.txt", i), "w")
  f:write(i, "\n")
  f:close()
end
