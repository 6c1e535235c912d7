// A binary search tree of objects built from pseudo-random keys, searched,
// and torn down from the leaves up by a recursive method, eight times over:
// each node links to its two subtrees by reference properties and counts
// the searches that found it.
define object node
  property int32 key = 0
  property int32 hits = 0
  property node left
  end
  property node right
  end
end define

// Destroys the subtree below n and n itself; answers the sum of their keys and hits.
method teardown(node n) returns int64
  int64 sum = n.key + n.hits
  if n.left.is_undef() != 0
    sum += teardown(n.left)
  end if
  if n.right.is_undef() != 0
    sum += teardown(n.right)
  end if
  n.destroy()
  return sum
end method

int64 total = 0
int64 seed = 12345
loop int32 round = 1 .. 8
  node root
  root.key = 50000
  loop int32 i = 1 .. 3999
    seed = (seed * 1103515245 + 12345) & 2147483647
    int32 k = seed % 100000
    node cur = root
    int32 placed = 0
    loop placed == 0
      if k < cur.key
        if cur.left.is_undef() != 0
          cur = cur.left
        else
          node fresh
          fresh.key = k
          cur.left = fresh
          placed = 1
        end if
      else
        if cur.right.is_undef() != 0
          cur = cur.right
        else
          node fresh
          fresh.key = k
          cur.right = fresh
          placed = 1
        end if
      end if
    end loop
  end loop
  loop int32 i = 1 .. 4000
    seed = (seed * 1103515245 + 12345) & 2147483647
    int32 k = seed % 100000
    node cur = root
    int32 searching = 1
    loop searching == 1
      if cur.key == k
        cur.hits += 1
        searching = 0
      else
        node next = cur.right
        if k < cur.key
          next = cur.left
        end if
        if next.is_undef() != 0
          cur = next
        else
          searching = 0
        end if
      end if
    end loop
  end loop
  total += teardown(root)
end loop
debug("" + total)
system.quit()
