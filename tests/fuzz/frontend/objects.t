/* objects with bodies, members and parents */
instance object scene
  instance image logo
    property string caption
      method on_set()
        .x = 5
      end
    end property
  end instance
  method on_tick() noconsume
    logo.x = logo.x + 1 at {100, 200} tween {linear, bilinear}
  end
end instance
with scene.logo as l
  l.x = color.red.r
end with
scene.logo.parent.x = 3
