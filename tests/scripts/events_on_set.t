// An on_set handler that writes the property it watches fires once.
instance object watched
  property int32 level
    method on_set()
      debug("on_set level " + .level)
      .level = .level + 1
    end method
  end property
end instance
watched.level = 5
debug("after " + watched.level)
system.quit()
