// save_as_string_from writes an object tree back as source: children first,
// then the values that differ from the defaults, strings escaped so that the
// source compiles back to the same values.
define object thing
   property string s
   end
   property int n
   end
   property real r
   end
end
instance thing top
   .s = "say \"hi\" \\ back\nslash\t\001\0012 \\\"\r\n   .n = 99\r\n"
   .n = 5
   instance thing inner
      .n = -2
      .r = 1.5
   end
end
instance object holder
end
debug(save_as_string_from(top))
holder.load_as_string_to(save_as_string_from(top))
thing copy = holder.child_first()
if copy.s == top.s && copy.n == 5
   debug("the copy has the same values")
end
system.quit()
