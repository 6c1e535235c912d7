define object item
  property int32 level = 0
end define
item by_id[]
loop int32 i = 0 .. 99999
  by_id[i].level = i
end loop
loop int32 i = 0 .. 99999
  by_id[i].destroy()
end loop
item second[]
loop int32 i = 0 .. 99999
  second[i].level = i
end loop
second.destroy()
debug("" + by_id.length())
system.quit()
