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

int64 seed = 12345
// The next pseudo-random key.
method next_key() returns int32
  seed = (seed * 1103515245 + 12345) & 2147483647
  int32 k = seed % 100000
  return k
end method

// The subtree of n where the key k belongs.
method toward(node n, int32 k) returns node
  if k < n.key
    return n.left
  end if
  return n.right
end method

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
loop int32 round = 1 .. 8
  node root
  root.key = 50000
  loop int32 i = 1 .. 3999
    int32 k = next_key()
    node cur = root
    node next = toward(cur, k)
    loop next.is_undef() != 0
      cur = next
      next = toward(cur, k)
    end loop
    node fresh
    fresh.key = k
    if k < cur.key
      cur.left = fresh
    else
      cur.right = fresh
    end if
  end loop
  loop int32 i = 1 .. 4000
    int32 k = next_key()
    node cur = root
    int32 searching = 1
    loop searching == 1
      if cur.key == k
        cur.hits += 1
        searching = 0
      else
        node next = toward(cur, k)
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
