// A peer of the messaging service: stored fields and their defaults.
user peer
debug("defaults: id " + peer.id + ", blocked " + peer.blocked + ", nickname '" + peer.nickname + "'")
peer.id = 12345678901
peer.nickname = "nick"
peer.email = "nick@example.org"
peer.blocked = 1
debug("set: id " + peer.id + ", blocked " + peer.blocked + ", " + peer.nickname + " <" + peer.email + ">")
system.quit()
