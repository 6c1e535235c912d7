// A directory of names kept in order, looked up by binary search: names of
// a common stem and a number are added in order, then asked for (present
// and absent ones alike) by halving the range each step.
string stems[] = {"anton", "berta", "caesar", "dora", "emil", "friedrich"}
string names[]
int32 count = 0
loop int32 s = 0 .. 5
  loop int32 k = 0 .. 9999
    string digits = "" + k
    loop digits.length() < 4
      digits = "0" + digits
    end loop
    names[count] = stems[s] + "." + digits
    count += 1
  end loop
end loop
int64 seed = 2024
int32 found = 0
int32 steps = 0
loop int32 q = 1 .. 100000
  seed = (seed * 1103515245 + 12345) % 2147483648
  int64 r = seed / 256
  string want = stems[r % 6] + "." + ((r / 6) % 12000)
  int32 low = 0
  int32 high = count - 1
  loop low <= high
    int32 mid = (low + high) / 2
    string probe = names[mid]
    steps += 1
    if probe == want
      found += 1
      low = high + 1
    elseif probe < want
      low = mid + 1
    else
      high = mid - 1
    end if
  end loop
end loop
debug("" + count + " " + found + " " + steps)
system.quit()
