// Depth-first reach over an implicit graph (each node leads to two others
// by arithmetic), marking the nodes seen in an array with their depth:
// recursive calls that read and write one array, started again from
// several nodes with the marks cleared.
int32 n = 20000
int32 seen[]
method visit(int32 node, int32 depth) returns int32
  if node < 0 || node >= n || depth > 60
    return 0
  end if
  if seen[node] != 0
    return 0
  end if
  seen[node] = depth + 1
  return 1 + visit((node * 7 + 3) % n, depth + 1) + visit((node * 13 + 1) % n, depth + 1)
end method
int64 total = 0
int64 marks = 0
loop int32 k = 0 .. 29
  loop int32 i = 0 .. n - 1
    seen[i] = 0
  end loop
  total += visit(k * 11, 0)
  loop int32 i = 0 .. n - 1
    marks += seen[i]
  end loop
end loop
debug("" + total + " " + marks)
system.quit()
