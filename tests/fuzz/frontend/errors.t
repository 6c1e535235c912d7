int32 a[2
if a == (1 +
  x = .y
end
method m()
  method n()
  end
end
else
include "missing" + ".t"
