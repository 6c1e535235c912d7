int32 x
method pulse()
  yield
end
x = 1 in 2 tween none
x = 5 at {1, 2, 3} tween myease
pulse() every 500
pulse() at 0x10
label again
permission allow alice, bob deny eve
  package tools
    x -= 0b101
  end package
end permission
x = resume again
