// Transfers the http class refuses before any network is reached: a worker
// transfer (the object has an on_complete handler) reports through
// on_error and never completes; synchronous ones answer 0 and leave no result.
int32 ticks = 0
define http watched
  method on_complete()
    debug("on_complete must not run")
  end method
  method on_error(string words)
    debug("on_error: " + words)
    http plain
    plain.result = "old"
    plain.get("file:///etc/hostname")
    debug("get: result [" + plain.result + "]")
    debug("get_length: " + plain.get_length("ftp-x://127.0.0.1/x"))
    debug("test_file: " + plain.test_file("gopher://127.0.0.1/x", "missing.txt"))
    plain.proxy_user = "someone"
    plain.proxy_password = "not saved"
    plain.result = "body"
    string source = plain.save_as_string_from()
    debug("saved source: user " + (source.instr("someone", 0, 0) >= 0) + ", password " + (source.instr("not saved", 0, 0) >= 0) + ", result " + (source.instr("body", 0, 0) >= 0))
    system.quit()
  end method
end define
watched w
method on_tick()
  ticks += 1
  if ticks == 1
    w.result = "old"
    w.get("file:///etc/hostname")
    debug("worker started, result [" + w.result + "]")
  end if
end method
