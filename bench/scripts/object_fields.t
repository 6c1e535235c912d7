// Lines of comma-separated fields read by a reader object: each call of
// its method splits a short line into a name and two numbers, adds the
// numbers to a running total and counts the names by their length.
define object reader
  property int64 total = 0
  property int32 lines = 0
  property int32 lengths[]
  end
  method read(string line)
    string fields[] = line.split(",")
    int32 a = fields[1]
    int32 b = fields[2]
    .total += a * 3 + b
    .lines += 1
    int32 n = fields[0].length()
    .lengths[n] += 1
  end method
end define
reader r
loop int32 i = 0 .. 119999
  r.read("item" + (i % 17) + "," + (i % 100) + "," + (i % 7))
end loop
debug("" + r.total + " " + r.lines + " " + r.lengths[5] + " " + r.lengths[6])
system.quit()
