// A binary min-heap in an array used as a priority queue: pseudo-random
// keys pushed (each sifted up), then popped in order (the last one moved to
// the root and sifted down), in rounds that keep the heap half full.
int32 heap[]
int32 size = 0
int64 s = 777
int64 check = 0
loop int32 round = 1 .. 80
  loop int32 n = 1 .. 4000
    s = (s * 1103515245 + 12345) % 2147483648
    int32 v = (s / 256) % 1000000
    int32 i = size
    size += 1
    loop i > 0 && heap[(i - 1) / 2] > v
      heap[i] = heap[(i - 1) / 2]
      i = (i - 1) / 2
    end loop
    heap[i] = v
  end loop
  loop int32 n = 1 .. 3000
    int32 top = heap[0]
    size -= 1
    int32 last = heap[size]
    int32 i = 0
    int32 going = 1
    loop going == 1
      int32 c = 2 * i + 1
      if c >= size
        going = 0
      else
        if c + 1 < size && heap[c + 1] < heap[c]
          c += 1
        end if
        if heap[c] < last
          heap[i] = heap[c]
          i = c
        else
          going = 0
        end if
      end if
    end loop
    heap[i] = last
    check = (check * 31 + top) % 1000000007
  end loop
end loop
debug("" + size + " " + heap[0] + " " + check)
system.quit()
