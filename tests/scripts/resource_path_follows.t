// A script that moves system.path moves the folder names are written
// relative to: a file under the new folder is saved as system.path + name.
system.path = "/srv/demo/"
instance image_source pic
   .filename = "/srv/demo/pic.png"
end
debug(save_as_string_from(pic))
system.quit()
