// N-queens by recursive backtracking over global arrays.
int32 n = 10
int32 cols[]
int32 diag1[]
int32 diag2[]
loop int32 i = 0 .. 2 * n + 1
  cols[i] = 0
  diag1[i] = 0
  diag2[i] = 0
end loop
method place(int32 row, int32 size) returns int64
  if row == size
    return 1
  end if
  int64 count = 0
  loop int32 c = 0 .. size - 1
    if cols[c] == 0 && diag1[row + c] == 0 && diag2[row - c + size] == 0
      cols[c] = 1
      diag1[row + c] = 1
      diag2[row - c + size] = 1
      count += place(row + 1, size)
      cols[c] = 0
      diag1[row + c] = 0
      diag2[row - c + size] = 0
    end if
  end loop
  return count
end method
int64 total = 0
loop int32 k = 1 .. 3
  total += place(0, n)
end loop
debug("" + total)
system.quit()
