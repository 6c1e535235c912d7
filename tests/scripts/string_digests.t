// crc32 (of the UTF-16 bytes) and md5 (of the UTF-8 bytes) against
// published vectors.

// MD5 test suite of RFC 1321, then texts that are not ASCII and lengths
// around the 64-byte block.
string md5_texts[] = {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "12345678901234567890123456789012345678901234567890123456789012345678901234567890", "héllo ☺", "😀"}
loop int32 i = 0 .. md5_texts.length() - 1
  debug("md5 '" + md5_texts[i] + "' " + md5_texts[i].md5())
end loop
int32 block_lengths[] = {55, 56, 64}
loop int32 i = 0 .. block_lengths.length() - 1
  string run = ""
  loop int32 k = 1 .. block_lengths[i]
    run += "a"
  end loop
  debug("md5 of " + run.length() + " times a " + run.md5())
end loop
string unset
debug("md5 of an unset string " + unset.md5())

// CRC-32 of ISO 3309: the UTF-16 units are the bytes, low byte first, so
// units packing two ASCII digits give the published vectors of "12345678"
// and "1234567890".
string digits8 = to_string(0x3231) + to_string(0x3433) + to_string(0x3635) + to_string(0x3837)
string digits10 = digits8 + to_string(0x3039)
debug("crc32 of the bytes 12345678 " + to_hex(digits8.crc32()) + ", of 1234567890 " + to_hex(digits10.crc32()))
string crc_texts[] = {"", "a", "abc", "hello", "héllo ☺", "😀"}
loop int32 i = 0 .. crc_texts.length() - 1
  debug("crc32 '" + crc_texts[i] + "' " + crc_texts[i].crc32() + " (" + to_hex(crc_texts[i].crc32()) + ")")
end loop
debug("crc32 of an unset string " + unset.crc32())
system.quit()
