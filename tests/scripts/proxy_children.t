// The objects added to a proxy are listed as its children and keep their
// own parent: the proxy lends them its handlers until they are removed, and
// saving the tree or destroying the proxy's descendants reaches them through
// their own parent only.
define proxy relay
  method on_timer()
    debug("relayed on_timer for " + .nameof() + " under " + .parent.nameof())
    crate.r.remove(crate.shelf.pulse)
    debug("after remove: " + crate.r.children_count() + " children, parent " + crate.shelf.pulse.parent.nameof())
    crate.r.add(crate.shelf.pulse)
    crate.r.destroy_from()
    debug("after destroy_from: " + crate.r.children_count() + " children, " + crate.shelf.pulse.nameof() + " under " + crate.shelf.pulse.parent.nameof())
    crate.r.remove(crate.shelf.pulse)
    crate.shelf.pulse.start()
  end method
end
define timer_oneshot beat
  method on_timer()
    debug("its own on_timer once removed")
    system.quit()
  end method
end
instance object crate
   instance object shelf
      instance beat pulse
      end
   end
   instance relay r
   end
end
crate.r.add(crate.shelf.pulse)
crate.r.add(crate.shelf.pulse)
debug("children of the proxy: " + crate.r.children_count() + ", first " + crate.r.child_first().nameof())
debug("parent kept: " + crate.shelf.pulse.parent.nameof() + ", shelf children " + crate.shelf.children_count())
debug("crate descendants " + crate.descendants_count())
debug(save_as_string_from(crate))
crate.shelf.pulse.interval = 10
crate.shelf.pulse.start()
