// Edit distances between pseudo-random words over a small alphabet: the
// classic table of prefix distances filled row by row, each cell the least
// of a deletion, an insertion and a substitution.
int32 a[]
int32 b[]
int32 d[][]
int64 s = 4242
int64 total = 0
loop int32 pair = 1 .. 200
  int32 la = 150 + pair % 7
  int32 lb = 140 + pair % 11
  loop int32 i = 0 .. la - 1
    s = (s * 1103515245 + 12345) % 2147483648
    a[i] = (s / 65536) % 4
  end loop
  loop int32 j = 0 .. lb - 1
    s = (s * 1103515245 + 12345) % 2147483648
    b[j] = (s / 65536) % 4
  end loop
  loop int32 i = 0 .. la
    d[i][0] = i
  end loop
  loop int32 j = 0 .. lb
    d[0][j] = j
  end loop
  loop int32 i = 1 .. la
    loop int32 j = 1 .. lb
      int32 best = d[i - 1][j] + 1
      int32 ins = d[i][j - 1] + 1
      if ins < best
        best = ins
      end if
      int32 sub = d[i - 1][j - 1]
      if a[i - 1] != b[j - 1]
        sub += 1
      end if
      if sub < best
        best = sub
      end if
      d[i][j] = best
    end loop
  end loop
  total += d[la][lb]
end loop
debug("" + total)
system.quit()
