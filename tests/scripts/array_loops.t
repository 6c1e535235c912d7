// ARRAY elements in loops long enough to run as machine code: tables that
// grow while the loop writes them (negative keys among them), missing
// elements and rows read as zero, rows made on write, object elements made
// on demand, string elements, reals smoothed in place and a histogram
// scanned with a two-part condition.
define object cell
  property int32 n = 1
end define

int32 a[]
loop int32 i = 0 .. 2999
  a[i * 3 - 1500] = i
end loop
int64 sum = 0
int32 missing = 0
loop int32 k = -1500 .. 7500
  sum += a[k]
  if a[k] == 0
    missing += 1
  end if
end loop
debug("grown: " + a.length() + " " + sum + " " + missing)

int32 g[][]
loop int32 y = 0 .. 59
  loop int32 x = 0 .. 59
    if (x + y) % 3 != 0
      g[y][x] = x * y + 1
    end if
  end loop
end loop
int64 rows = 0
loop int32 k = 0 .. 6399
  rows += g[k / 80][k % 80]
end loop
debug("rows: " + g.length() + " " + rows + " " + g[70].length())

cell cells[]
int32 made = 0
loop int32 i = 0 .. 1999
  made += cells[i * 7 % 2000].n
  cells[i * 7 % 2000].n += i % 3
end loop
int32 levels = 0
loop int32 i = 0 .. 1999
  levels += cells[i].n
end loop
debug("objects: " + made + " " + levels + " " + cells.length())

string words[]
loop int32 i = 0 .. 999
  words[i] = "w" + i
end loop
int32 letters = 0
loop int32 i = 0 .. 1099
  letters += words[i].length()
end loop
debug("strings: " + letters + " " + words[999] + " [" + words[1000] + "]")

real64 wave[]
loop int32 i = 0 .. 499
  wave[i] = (i * 37) % 100
end loop
loop int32 pass = 1 .. 20
  loop int32 i = 1 .. 498
    wave[i] = (wave[i - 1] + 2 * wave[i] + wave[i + 1]) / 4
  end loop
end loop
int64 smooth = wave[250] * 1000
int64 edge = wave[498] * 1000
debug("reals: " + wave.length() + " " + smooth + " " + edge + " " + wave[0])

int64 s = 5
int32 hist[]
loop int32 n = 0 .. 9999
  s = (s * 1103515245 + 12345) % 2147483648
  hist[(s / 4096) % 64] += 1
end loop
int64 reach = 0
loop int32 b = 0 .. 63
  int32 k = b + 1
  loop k < 64 && hist[k] < hist[b]
    k += 1
  end loop
  reach += k - b
end loop
debug("histogram: " + hist.length() + " " + reach + " " + hist[0])
system.quit()
