// Sudoku by backtracking over a flat array of 81 cells: a method testing a
// digit against its row, column and box, called in a loop of a method that
// calls itself for the next cell.
int32 cells[]
int32 given[]
int64 rows[]
rows[0] = 530070000
rows[1] = 600195000
rows[2] = 098000060
rows[3] = 800060003
rows[4] = 400803001
rows[5] = 700020006
rows[6] = 060000280
rows[7] = 000419005
rows[8] = 000080079
method ok(int32 pos, int32 v) returns int32
  int32 row = pos / 9
  int32 col = pos % 9
  loop int32 i = 0 .. 8
    if cells[row * 9 + i] == v
      return 0
    end if
    if cells[i * 9 + col] == v
      return 0
    end if
  end loop
  int32 br = (row / 3) * 3
  int32 bc = (col / 3) * 3
  loop int32 r = br .. br + 2
    loop int32 c = bc .. bc + 2
      if cells[r * 9 + c] == v
        return 0
      end if
    end loop
  end loop
  return 1
end method
method solve(int32 pos) returns int32
  if pos == 81
    return 1
  end if
  if given[pos] != 0
    return solve(pos + 1)
  end if
  loop int32 v = 1 .. 9
    if ok(pos, v) != 0
      cells[pos] = v
      if solve(pos + 1) != 0
        return 1
      end if
      cells[pos] = 0
    end if
  end loop
  return 0
end method
int64 check = 0
loop int32 round = 1 .. 10
  loop int32 r = 0 .. 8
    int64 v = rows[r]
    loop int32 c = 8 .. 0 step -1
      int32 d = v % 10
      v = v / 10
      cells[r * 9 + c] = d
      given[r * 9 + c] = d
    end loop
  end loop
  solve(0)
  loop int32 i = 0 .. 80
    check += cells[i] * (i + 1)
  end loop
end loop
debug("" + check)
system.quit()
